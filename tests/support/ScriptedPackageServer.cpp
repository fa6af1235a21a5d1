/*
 * Gives a FakeHttpServer a callback that answers each request from a State shared through a
 * shared_ptr and guarded by its mutex. A HEAD gets a head alone, and any other request takes the
 * next Step, which picks the status, the body and how the connection ends. The test thread reads
 * answers and the current file while the server runs.
 */
#include "ScriptedPackageServer.h"

#include <QMutex>
#include <QTcpSocket>
#include <QThread>

struct ScriptedPackageServer::State
{
    QMutex mutex;
    QByteArray file;
    int version = 1;
    QList<Step> script;
    int nextStep = 0;
    QStringList answers; // "<range asked for> <status>"
    bool headAllowed = true;
    QByteArray cutRequest; // what was asked for by the last request whose answer was cut

    QByteArray etag() const { return "\"v" + QByteArray::number(version) + '"'; }

    // Past the end of the script, each call gives a default Step, which serves normally. A
    // newVersion step bumps the ETag from v1 to v2 and adds one to every byte, so the content
    // differs from what was served before.
    Step take()
    {
        Step step = nextStep < script.size() ? script.at(nextStep) : Step();
        ++nextStep;
        if (step.newVersion) {
            ++version;
            for (char &c : file)
                c = char(c + 1);
        }
        return step;
    }
};

namespace {

QByteArray head(int status, qint64 length, const QByteArray &etag, const QByteArray &range = {})
{
    // Every answer carries Connection: close, so each connection carries a single answer.
    QByteArray text = "HTTP/1.1 " + QByteArray::number(status) +
                      (status == 206  ? " Partial Content"
                       : status < 300 ? " OK"
                                      : " Error") +
                      "\r\nContent-Length: " + QByteArray::number(length) + "\r\nETag: " + etag +
                      "\r\nConnection: close\r\n";
    if (!range.isEmpty())
        text += "Content-Range: " + range + "\r\n";
    return text + "\r\n";
}

QString answer(const HttpExchange &request, int status)
{
    return QString::fromLatin1(request.headers.value("range", "-")) + QLatin1Char(' ') +
           QString::number(status);
}

// The first byte asked for, when the request asks for a range that If-Range still allows (or
// when If-Range is not looked at).
qint64 rangeStart(const HttpExchange &request, const QByteArray &etag, bool ifRangeIgnored)
{
    const QByteArray range = request.headers.value("range");
    if (!range.startsWith("bytes=") ||
        (!ifRangeIgnored && request.headers.value("if-range") != etag))
        return -1;
    // "bytes=300-" gives 300; -1 means the whole file is sent.
    return range.mid(6, range.indexOf('-') - 6).toLongLong();
}

void send(QTcpSocket &socket, const QByteArray &data)
{
    for (qsizetype at = 0; at < data.size() && socket.state() == QAbstractSocket::ConnectedState;
         at += 64 * 1024) {
        socket.write(data.mid(at, 64 * 1024));
        // Waits once per 64 KiB piece, for up to 5 s, before writing the next piece.
        socket.waitForBytesWritten(5000);
    }
}

} // namespace

ScriptedPackageServer::ScriptedPackageServer(const QByteArray &file, const QList<Step> &script,
                                             bool headAllowed)
    : state(std::make_shared<State>()),
      server([state = state](QTcpSocket &socket, const HttpExchange &request) {
          QMutexLocker locker(&state->mutex);
          // A HEAD uses no step and is not added to answers.
          if (request.method == "HEAD") {
              if (state->headAllowed)
                  socket.write(head(200, state->file.size(), state->etag()));
              else
                  socket.write(head(405, 0, state->etag()));
              socket.waitForBytesWritten(5000);
              return;
          }
          // Qt's network access sends a request once more by itself when its connection ends
          // while the answer is read; that copy is turned away without using up a step.
          const QByteArray asked =
              "?" + request.headers.value("range") + request.headers.value("if-range");
          if (state->cutRequest == asked) {
              state->cutRequest.clear();
              return;
          }
          const Step step = state->take();
          state->cutRequest = step.cutAfter >= 0 ? asked : QByteArray("-");
          const QByteArray file = state->file;
          const QByteArray etag = state->etag();
          if (step.kind == Step::Status) {
              state->answers.append(answer(request, step.status));
              locker.unlock();
              socket.write(head(step.status, 0, etag));
              socket.waitForBytesWritten(5000);
              return;
          }
          // IgnoreRange and Stall both get -1 and so send the whole file with 200; a range
          // starting at 0 also gives a plain 200.
          const qint64 from =
              step.kind == Step::Serve ? rangeStart(request, etag, step.ifRangeIgnored) : -1;
          QByteArray body = from > 0 ? file.mid(from) : file;
          const int status = from > 0 ? 206 : 200;
          state->answers.append(answer(request, status));
          locker.unlock();
          // For a 1000-byte file from 400: a 600-byte body and Content-Range bytes 400-999/1000.
          const QByteArray range = status == 206 ? "bytes " + QByteArray::number(from) + '-' +
                                                       QByteArray::number(file.size() - 1) + '/' +
                                                       QByteArray::number(file.size())
                                                 : QByteArray();
          if (step.extra > 0)
              body += QByteArray(step.extra, 'x');
          // The head is written before the truncation, so Content-Length still counts the whole
          // body and the client sees the connection end early.
          socket.write(head(status, body.size(), etag, range));
          if (step.cutAfter >= 0)
              body.truncate(step.cutAfter);
          send(socket, body);
          // The client reads the head before the connection ends; if it met the end first it
          // would send the same request again by itself, and the script would lose count.
          if (step.cutAfter >= 0)
              QThread::msleep(50);
          if (step.kind == Step::Stall) {
              // Waits up to 100 times 100 ms for the client to leave.
              for (int i = 0; i < 100 && socket.state() == QAbstractSocket::ConnectedState; ++i)
                  socket.waitForReadyRead(100);
          } else if (step.reset) {
              socket.abort();
          }
      })
{
    state->file = file;
    state->script = script;
    state->headAllowed = headAllowed;
}

QByteArray ScriptedPackageServer::current() const
{
    QMutexLocker locker(&state->mutex);
    return state->file;
}

QStringList ScriptedPackageServer::answers() const
{
    QMutexLocker locker(&state->mutex);
    return state->answers;
}
