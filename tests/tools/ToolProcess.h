#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Runs one of the built tools to its end, as a publisher would from a script: in a session of
// its own (no terminal to ask a password on), with the key password given here or none.
class ToolProcess
{
public:
    struct Result
    {
        int exitCode = -1; // -1 when the tool crashed or did not end
        QByteArray output;
        QByteArray errors;
    };

    // Deriving a key with minisign's scrypt limits takes seconds and a GiB of memory.
    static constexpr int Patience = 180000;

    static Result run(const QString &program, const QStringList &arguments,
                      const QByteArray *password = nullptr, const QByteArray &input = {});
};
