/*
 * Parses the input as a ZIP archive with ZipImage::read, makes one to three entry-level changes,
 * and writes the result back with ZipImage::write. libFuzzer's byte mutation is used instead for
 * one seed in four, for input that does not read as an archive, and for results larger than
 * maxSize. One std::minstd_rand, seeded from libFuzzer's seed, makes every choice, so a seed
 * always gives the same mutation.
 */
#include "ArchiveMutator.h"

#include "ZipImage.h"

#include <cstring>
#include <random>

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t maxSize)
    __attribute__((weak));

namespace {

// Grows the buffer to at least room bytes, so LLVMFuzzerMutate can lengthen the content up to that
// capacity, then cuts it to the length it returns. For example, a 20-byte name with room 320 is
// mutated as 20 bytes inside a 320-byte buffer.
void mutateBytes(QByteArray &bytes, int room)
{
    // Taken before the resize, so the mutator treats only the real content as its input.
    const size_t size = size_t(bytes.size());
    bytes.resize(qMax(bytes.size(), qsizetype(room)));
    bytes.truncate(qsizetype(
        LLVMFuzzerMutate(reinterpret_cast<uint8_t *>(bytes.data()), size, size_t(bytes.size()))));
}

void mutateEntries(QList<ZipImage::Entry> &entries, std::minstd_rand &random)
{
    // Names reach past the 255 bytes an entry name may have.
    constexpr int NameRoom = 320;
    // Keeps the modulo below away from zero: an empty archive gets one empty entry to grow from.
    if (entries.isEmpty())
        entries.append({"core.xml", {}, false});
    // i and j are drawn independently and may be equal.
    const qsizetype i = qsizetype(random() % entries.size());
    const qsizetype j = qsizetype(random() % entries.size());
    // Eight outcomes, with name and data edits weighted twice as often as the rest.
    switch (random() % 8) {
    case 0:
    case 1:
        mutateBytes(entries[i].name, NameRoom);
        break;
    case 2:
    case 3:
        mutateBytes(entries[i].data, int(entries.at(i).data.size()) + 256);
        break;
    case 4: {
        // The copy is taken before the insert because insert may reallocate the list under a
        // reference.
        const ZipImage::Entry copy = entries.at(i);
        entries.insert(j, copy);
        break;
    }
    case 5:
        entries.removeAt(i);
        break;
    case 6:
        entries.swapItemsAt(i, j);
        break;
    case 7:
        entries[i].utf8Name = !entries.at(i).utf8Name;
        break;
    }
}

} // namespace

size_t ArchiveMutator::mutate(uint8_t *data, size_t size, size_t maxSize, unsigned int seed)
{
    std::minstd_rand random(seed);
    const QByteArray archive(reinterpret_cast<const char *>(data), qsizetype(size));
    QList<ZipImage::Entry> entries;
    // int(maxSize) caps inflated entry contents while reading.
    if (random() % 4 == 0 || !ZipImage::read(archive, entries, int(maxSize)))
        return LLVMFuzzerMutate(data, size, maxSize);
    for (auto changes = 1 + random() % 3; changes > 0; --changes)
        mutateEntries(entries, random);
    const QByteArray mutated = ZipImage::write(entries);
    // Headers and stored, uncompressed data can make the rewrite larger than the input buffer
    // allows.
    if (size_t(mutated.size()) > maxSize)
        return LLVMFuzzerMutate(data, size, maxSize);
    std::memcpy(data, mutated.constData(), size_t(mutated.size()));
    return size_t(mutated.size());
}
