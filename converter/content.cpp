#include "content.h"

#include "fingerprint.h"
#include "samples.h"

// The conversion's chunks and the journal's are the groups: each is
// digested while its bytes are in hand.
static_assert(group_bytes == chunk_bytes, "a chunk of the conversion is a group of the digest");

constexpr std::size_t group_units = group_bytes / unit_bytes;
constexpr std::size_t piece_bytes = 64 << 10; // what the reads here take at once

static void put64(unsigned char *p, std::uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The fingerprint of n numbers, 8 bytes each, little-endian.
static std::uint64_t numbers_print(const std::uint64_t *v, std::size_t n)
{
    std::vector<unsigned char> bytes(8 * n + 1); // never empty: data() is a real buffer
    for (std::size_t i = 0; i < n; i++)
        put64(&bytes[8 * i], v[i]);
    return fingerprint(bytes.data(), 8 * n);
}

std::uint64_t group_digest(const std::uint64_t *prints, std::size_t n)
{
    unsigned char bytes[8 * group_units];
    if (n > group_units)
        return numbers_print(prints, n); // more units than a group holds: no caller makes one
    for (std::size_t i = 0; i < n; i++)
        put64(bytes + 8 * i, prints[i]);
    return fingerprint(bytes, 8 * n);
}

std::uint64_t bytes_digest(const unsigned char *p, std::size_t n)
{
    std::uint64_t prints[group_units];
    std::size_t k = 0;
    for (std::size_t at = 0; at < n && k < group_units; at += unit_bytes)
        prints[k++] = fingerprint(p + at, n - at < unit_bytes ? n - at : unit_bytes);
    return group_digest(prints, k);
}

std::size_t sample_groups(std::int32_t lenpnt)
{
    return std::size_t((area_bytes(lenpnt) + std::int64_t(group_bytes) - 1) / std::int64_t(group_bytes));
}

namespace {

// Bytes [from, to) of h into the digest's groups; false if a read fails.
bool read_area(filehandle h, std::int64_t from, std::int64_t to, std::vector<std::uint64_t> *groups)
{
    if (from >= to)
        return true; // an empty area: no groups
    std::vector<unsigned char> buf(piece_bytes);
    std::vector<std::uint64_t> prints;
    for (std::int64_t at = from; at < to;) {
        std::size_t n = std::size_t(to - at < std::int64_t(piece_bytes) ? to - at : std::int64_t(piece_bytes));
        if (fileops->read_at(h, at, buf.data(), n) != n)
            return false;
        for (std::size_t u = 0; u < n; u += unit_bytes)
            prints.push_back(fingerprint(buf.data() + u, n - u < unit_bytes ? n - u : unit_bytes));
        at += std::int64_t(n);
        if (prints.size() == group_units || at == to) {
            groups->push_back(group_digest(prints.data(), prints.size()));
            prints.clear();
        }
    }
    return true;
}

// The hash from the parts: the header area read here unless given, the
// groups given.
bool hash_of(filehandle h, std::int64_t size, const std::vector<std::uint64_t> &samples,
             const std::vector<std::uint64_t> &tail, std::uint64_t *hash, const unsigned char *given = nullptr)
{
    unsigned char head[sample_offset];
    std::size_t n = std::size_t(size < sample_offset ? (size > 0 ? size : 0) : sample_offset);
    if (!given && fileops->read_at(h, 0, head, n) != n)
        return false;
    std::uint64_t parts[4] = {std::uint64_t(size), fingerprint(given ? given : head, n),
                              numbers_print(samples.data(), samples.size()), numbers_print(tail.data(), tail.size())};
    *hash = numbers_print(parts, 4);
    return true;
}

// Where the sample area ends by the header, and by the file.
std::int64_t samples_end(std::int32_t lenpnt) { return sample_offset + area_bytes(lenpnt); }

std::int64_t within(std::int64_t at, std::int64_t size) { return at < size ? at : size; }

} // namespace

bool content_hash(filehandle h, std::int64_t size, std::int32_t lenpnt, const std::vector<std::uint64_t> &groups,
                  std::uint64_t *hash, const unsigned char *head)
{
    std::vector<std::uint64_t> tail;
    if ((lenpnt > 0 && size < samples_end(lenpnt)) || groups.size() != sample_groups(lenpnt))
        return false; // the file ends within its samples: no file a run converted
    return read_area(h, samples_end(lenpnt), size, &tail) && hash_of(h, size, groups, tail, hash, head);
}

bool content_hash_read(filehandle h, std::int64_t size, std::int32_t lenpnt, std::uint64_t *hash)
{
    std::vector<std::uint64_t> samples, tail;
    return read_area(h, within(sample_offset, size), within(samples_end(lenpnt), size), &samples) &&
           read_area(h, samples_end(lenpnt), size, &tail) && hash_of(h, size, samples, tail, hash);
}
