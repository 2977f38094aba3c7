/*
 * Assigns matches to shards by a hash of the relative path alone, so separate runs agree without
 * communicating; n must not be 0.
 */
#include "shard.h"

std::uint64_t fnv1a64(std::string_view text)
{
    std::uint64_t h = 14695981039346656037ull;
    for (char c : text) {
        // Without the cast, bytes above 0x7F would sign-extend where char is signed.
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h;
}

std::uint64_t path_hash(std::string_view text)
{
    std::uint64_t h = fnv1a64(text);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

std::uint64_t shard_of(std::string_view rel, std::uint64_t n) { return 1 + path_hash(rel) % n; }

bool in_shard(const Match &m, std::uint64_t k, std::uint64_t n)
{
    if (m.kind == MatchKind::none || m.kind == MatchKind::unsearchable)
        return k == 1;
    return shard_of(m.rel, n) == k;
}
