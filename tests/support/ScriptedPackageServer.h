#pragma once

#include "FakeHttpServer.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <atomic>
#include <memory>

// A package server that misbehaves on cue: each GET is answered by the next step of a script
// (the steps after the last serve the file as a good server does). A good answer honours Range
// with If-Range and its ETag, as nginx does. Runs on port 80 of a loopback address.
class ScriptedPackageServer
{
public:
    struct Step
    {
        enum Kind {
            Serve,       // the file, or the requested range of it
            IgnoreRange, // the whole file with 200, whatever was asked
            Status,      // only an error status
            Stall,       // the head and some bytes, then silence until the client goes
        };
        Kind kind = Serve;
        int status = 200;
        qint64 cutAfter = -1;    // the connection ends after this many bytes of the body
        bool reset = false;      // ... abruptly, instead of closing in order
        qint64 extra = 0;        // bytes beyond the range or the file, counted in Content-Length
        bool newVersion = false; // the file changes (new content, new ETag) before this answer
        bool ifRangeIgnored = false; // a range asked for is served whatever If-Range says
    };

    static Step serve() { return {}; }
    static Step cutAfter(qint64 bytes, bool reset = true)
    {
        Step step;
        step.cutAfter = bytes;
        step.reset = reset;
        return step;
    }
    static Step status(int code)
    {
        Step step;
        step.kind = Step::Status;
        step.status = code;
        return step;
    }
    // A server or proxy that honours Range but not If-Range: a 206 whatever the file is now.
    static Step rangeWithoutIfRange()
    {
        Step step;
        step.ifRangeIgnored = true;
        return step;
    }
    static Step stall(qint64 after)
    {
        Step step;
        step.kind = Step::Stall;
        step.cutAfter = after;
        return step;
    }

    ScriptedPackageServer(const QByteArray &file, const QList<Step> &script,
                          bool headAllowed = true);

    bool start() { return server.start(); }
    QList<HttpExchange> requests() const { return server.requests(); }
    // The file as it is served now.
    QByteArray current() const;
    // Every GET answered, in order: "<Range asked for, or -> <status>".
    QStringList answers() const;

private:
    struct State;
    std::shared_ptr<State> state;
    FakeHttpServer server;
};
