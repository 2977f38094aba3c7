// The hash of a recording's whole content: what the record keeps of each
// file a run converted (as the run left it), and what an undo checks
// before it converts the file back, whatever its modification time says.
//
// All numbers are 8 bytes, little-endian, and every fingerprint is the
// journal's (fingerprint.h). A file of `size` bytes whose header gives
// lenpnt words has three parts: the header area, its first min(size, 512)
// bytes (the 98 header bytes and bytes 98-511); the sample area, bytes 512
// to 512 + 2 lenpnt (as far as the file goes); the tail, every byte after
// that. The digest of an area is the fingerprint of its groups' digests in
// order, a group being 2048 units of 512 bytes (1 MiB) from the area's
// start, the last one perhaps shorter, and a group's digest the
// fingerprint of its units' fingerprints in order (the last unit perhaps
// shorter: exactly the journal's prints). The hash is the fingerprint of
// four numbers: the size, the fingerprint of the header area, the digest of
// the sample area and the digest of the tail.
//
// A conversion's workers take the digest of each group as they write it
// (convert.h), an undo's journal from the prints it makes anyway
// (journal.h): the header area and the tail alone are read once more.
#ifndef CONTENT_H
#define CONTENT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fileio.h"

constexpr std::size_t group_bytes = 2048 * 512; // a group of the digest: the journal's chunk of prints

// The digest of a group from its units' fingerprints.
std::uint64_t group_digest(const std::uint64_t *prints, std::size_t n);

// The digest of a group from its bytes (at most group_bytes).
std::uint64_t bytes_digest(const unsigned char *p, std::size_t n);

// The groups of the sample area of lenpnt words.
std::size_t sample_groups(std::int32_t lenpnt);

// The hash of file h of `size` bytes with lenpnt words, the digests of its
// sample area's groups given (one for each, in order): its header area
// (unless head gives it: its first min(size, 512) bytes) and its tail read
// here. False if a read fails or the groups do not fit.
bool content_hash(filehandle h, std::int64_t size, std::int32_t lenpnt, const std::vector<std::uint64_t> &groups,
                  std::uint64_t *hash, const unsigned char *head = nullptr);

// The same, every byte read here (on this thread, a piece at a time).
bool content_hash_read(filehandle h, std::int64_t size, std::int32_t lenpnt, std::uint64_t *hash);

#endif
