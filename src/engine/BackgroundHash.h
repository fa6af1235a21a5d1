#pragma once

#include <QByteArray>

#include <memory>

// The BLAKE2b-512 hash of a stream of bytes, taken on a pooled thread while the bytes keep
// arriving on the caller's, so that hashing a download and receiving it overlap. The pieces are
// hashed in the order they were added; at most 2 MiB wait at a time (add() waits when more
// would).
class BackgroundHash
{
public:
    BackgroundHash();
    ~BackgroundHash();
    BackgroundHash(const BackgroundHash &) = delete;
    BackgroundHash &operator=(const BackgroundHash &) = delete;

    void add(const QByteArray &data);
    // Forgets everything added so far.
    void reset();
    // The hash of everything added, once it is all hashed; the object starts over afterwards.
    QByteArray result();

private:
    struct Shared;
    std::shared_ptr<Shared> shared;
};
