#pragma once

#include <QByteArray>

// The client's update query mode prints the query document between "<s>" and "</s>",
// possibly among other output.
class ClientOutput
{
public:
    // The marked document, its bytes as the client printed them (UTF-8), or empty when the
    // output holds no usable markers. A NUL byte ends the document; output before the
    // document may hold anything.
    static QByteArray queryDocument(const QByteArray &output);
};
