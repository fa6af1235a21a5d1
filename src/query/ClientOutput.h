#pragma once

#include <QByteArray>

// The client's update query mode prints the query document between "<s>" and "</s>",
// possibly among other output.
class ClientOutput
{
public:
    // The marked document as it goes to the update server (UTF-8), or empty when the
    // output holds no usable markers.
    static QByteArray queryDocument(const QByteArray &output);
};
