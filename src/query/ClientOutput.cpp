#include "ClientOutput.h"

#include <QString>

QByteArray ClientOutput::queryDocument(const QByteArray &output)
{
    // The client's output is taken as Latin-1 text up to its first NUL byte.
    const QByteArray text(output.constData(), qstrnlen(output.constData(), output.size()));
    const QByteArray open("<s>");
    const QByteArray close("</s>");
    const qsizetype first = text.indexOf(open);
    const qsizetype last = text.lastIndexOf(close);
    if (first < 0 || last <= 0)
        return QByteArray();
    const qsizetype bodyStart = first + open.size();
    const QByteArray body =
        last >= bodyStart ? text.mid(bodyStart, last - bodyStart) : text.mid(bodyStart);
    return QString::fromLatin1(open + body + close).toUtf8();
}
