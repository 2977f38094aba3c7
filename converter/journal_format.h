// The journal's format, shared by its writer (journal.cpp) and its reader
// (journal_read.cpp), for those two alone.
#ifndef JOURNAL_FORMAT_H
#define JOURNAL_FORMAT_H

#include <cstddef>
#include <cstdint>

// ---- the format (all numbers little-endian)
//
// head, 64 bytes: magic (its second byte is not 'N', so no reader takes it
//   for a recording), version, head size, tag, creation time in ns, flags
//   (4 bytes: 1, written by an undo), zeros, and at 56 the fingerprint of
//   bytes 0-55;
// then records: type, payload length (4 bytes each), the tag (8), the
//   payload, and the fingerprint of all before it in the record (8).
//   file:   number, unit size, volume, index, size, lenpnt, delta, name
//           length, the original 98 header bytes, 6 zeros, the name;
//   prints: file number, count, first unit, then count fingerprints;
//   end:    number of files;
//   cancel: a file number whose records are void (its samples could not be
//           read, a held signal came, or they do not fit its coding);
//   times:  file number, 4 zeros, the file's modification time as the
//           conversion found it and the time it is given once converted
//           (8 bytes each, signed, in the platform's units: mtime in
//           fileio.h). Only right after its file record, and only from a
//           run that gives times back (--keep-time, an undo): a journal of
//           any other run is as before it.
//   A reader takes what follows this format and no other record type.

constexpr unsigned char magic[8] = {0x89, 'S', 'F', 'J', 'R', 'N', 'L', '\n'};
constexpr std::uint32_t version = 1;
constexpr std::size_t head_bytes = 64;
constexpr std::size_t record_head = 16;
constexpr std::uint32_t rec_file = 1, rec_prints = 2, rec_end = 3, rec_cancel = 4, rec_times = 5;
constexpr std::size_t times_len = 24;
constexpr std::size_t file_fixed = 144;
constexpr std::size_t max_name = 4096;    // longer than any name a platform allows
constexpr std::size_t max_record = 1u << 20; // more than any record the writer makes
constexpr std::int64_t allowance_base = 4096;
constexpr std::int64_t allowance_per_file = 512; // a file's records beyond its prints
constexpr std::uint32_t head_undo = 1; // a flag of the head

inline void put16(unsigned char *p, std::uint16_t v) { p[0] = v & 0xFF, p[1] = v >> 8; }
inline void put32(unsigned char *p, std::uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put64(unsigned char *p, std::uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline std::uint16_t get16(const unsigned char *p) { return std::uint16_t(p[0] | p[1] << 8); }
inline std::uint32_t get32(const unsigned char *p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline std::uint64_t get64(const unsigned char *p) { return get32(p) | std::uint64_t(get32(p + 4)) << 32; }

#endif
