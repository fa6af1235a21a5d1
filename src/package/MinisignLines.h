#pragma once

#include <QByteArray>
#include <QList>

// The text layer of minisign's key and signature files: a fixed number of lines, some of which
// hold one binary structure in base64. Reading is strict, because a signature file comes from the
// network: anything minisign itself would not write is refused.
class MinisignLines
{
public:
    static constexpr char UntrustedPrefix[] = "untrusted comment: ";
    static constexpr char TrustedPrefix[] = "trusted comment: ";

    // Exactly count lines, each ended by "\n" (the last may end the file instead); a "\r" before
    // a "\n" is dropped, as minisign drops it. False for more or fewer lines, and for a NUL or a
    // "\r" inside a line, which minisign would read as the end of the line.
    static bool split(const QByteArray &file, int count, QList<QByteArray> &lines);

    // The text after prefix when line begins with it.
    static bool stripPrefix(const QByteArray &line, const char *prefix, QByteArray &rest);

    // Base64 with padding and nothing else, exactly size bytes once decoded.
    static bool decode(const QByteArray &line, int size, QByteArray &bytes);
    static QByteArray encode(const QByteArray &bytes);
};
