/*
 * Finds the first "<s>", cuts the output at the first NUL after it, then takes the last "</s>"
 * before that cut and rebuilds the document between those markers.
 */
#include "query/ClientOutput.h"

QByteArray ClientOutput::queryDocument(const QByteArray &output)
{
    const QByteArray open("<s>");
    const QByteArray close("</s>");
    const qsizetype first = output.indexOf(open);
    if (first < 0)
        return QByteArray();
    const qsizetype nul = output.indexOf('\0', first);
    const QByteArray text = nul < 0 ? output : output.left(nul);
    const qsizetype last = text.lastIndexOf(close);
    if (last <= 0)
        return QByteArray();
    const qsizetype bodyStart = first + open.size();
    // When the last "</s>" lies before the body, e.g. "a</s><s>x", the body runs to the cut's end,
    // giving "<s>x</s>".
    const QByteArray body =
        last >= bodyStart ? text.mid(bodyStart, last - bodyStart) : text.mid(bodyStart);
    return open + body + close;
}
