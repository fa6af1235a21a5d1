#pragma once

#include <QList>
#include <QMutex>

// A list that a server thread appends to while the test thread reads it.
template <class T> class SharedList
{
public:
    void append(const T &item)
    {
        QMutexLocker locker(&mutex);
        items.append(item);
    }

    QList<T> all() const
    {
        QMutexLocker locker(&mutex);
        return items;
    }

private:
    mutable QMutex mutex;
    QList<T> items;
};
