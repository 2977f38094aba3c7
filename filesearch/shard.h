// Shards: a fixed split of a pattern's matches into N parts, so that N runs
// (on as many machines) take disjoint sets whose union is every match.
#ifndef SHARD_H
#define SHARD_H

#include <cstdint>
#include <string_view>

#include "filename.h"

// FNV-1a, 64 bits, over the bytes of text: h = 14695981039346656037; for
// each byte b: h = (h xor b) * 1099511628211 modulo 2^64.
std::uint64_t fnv1a64(std::string_view text);

// fnv1a64(text) mixed so that every bit of it counts in each bit of the
// result (FNV's low bits depend only on the bytes' low bits, which would
// make the shards of N = 2, 4, 8 follow the last bits of the names): with
// x >> s a shift and * modulo 2^64,
//   h ^= h >> 33; h *= 0xff51afd7ed558ccd; h ^= h >> 33;
//   h *= 0xc4ceb9fe1a85ec53; h ^= h >> 33.
std::uint64_t path_hash(std::string_view text);

// The shard (1 to n) of a match whose Match::rel is rel: 1 + path_hash(rel) mod n.
std::uint64_t shard_of(std::string_view rel, std::uint64_t n);

// True if shard k of n takes m. What a pattern says of itself (it matches
// nothing, a folder cannot be searched) belongs to shard 1; every other
// entry to the shard of its rel.
bool in_shard(const Match &m, std::uint64_t k, std::uint64_t n);

#endif
