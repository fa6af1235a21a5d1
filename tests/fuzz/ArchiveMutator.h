#pragma once

#include <cstddef>
#include <cstdint>

// The structure-aware half of the mutations for fuzz targets whose input is a package archive:
// names, contents and order of the entries, written back as an archive whose checksums hold
// (raw mutations of the bytes almost never get past the checksum of an entry). One input in
// four, and any that is not such an archive, gets libFuzzer's own mutation instead.
class ArchiveMutator
{
public:
    // What LLVMFuzzerCustomMutator does for such a target.
    static size_t mutate(uint8_t *data, size_t size, size_t maxSize, unsigned int seed);
};
