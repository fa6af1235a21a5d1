#pragma once

#include <QCoreApplication>
#include <QString>

// A text of the updater's catalogue (context "translation"). Where a text stands in the code it
// is marked with QT_TRANSLATE_NOOP("translation", ...), so that lupdate finds it; it is looked up
// here with the comment "nc", which finds the catalogue's entry without a comment.
class Translation
{
public:
    static QString of(const char *source, const char *comment = "nc")
    {
        return QCoreApplication::translate("translation", source, comment);
    }
};
