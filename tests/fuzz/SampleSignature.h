#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The package, trusted key and trusted comment that the signature target verifies against, and
// the signature and key files its seeds start from, good and damaged.
class SampleSignature
{
public:
    static QByteArray package();
    static QString comment();
    static QByteArray publicKeyFile();
    // A signature of package() with comment() by the trusted key.
    static QByteArray signatureFile();
    static QList<QByteArray> seeds();
};
