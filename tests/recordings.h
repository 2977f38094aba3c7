// Recordings for the in-process tests, and what a complete conversion makes
// of them, computed word by word apart from the converter's own kernel.
#ifndef RECORDINGS_H
#define RECORDINGS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "adfils.h"
#include "fileio.h"

using Bytes = std::vector<unsigned char>;

// The header's fields, `words` sample words and `tail` bytes after them;
// every byte value occurs, high bytes near the wrap included.
inline Bytes recording(std::int16_t ictln, std::int32_t lenpnt, std::int64_t words, std::size_t tail)
{
    Bytes b(std::size_t(sample_offset + 2 * words) + tail);
    for (std::size_t i = 0; i < b.size(); i++)
        b[i] = static_cast<unsigned char>(i * 37 + (i >> 8) * 101 + 3);
    b[1] = 'N';
    b[2] = static_cast<unsigned char>(ictln), b[3] = static_cast<unsigned char>(ictln >> 8);
    for (int i = 0; i < 4; i++)
        b[16 + i] = static_cast<unsigned char>(std::uint32_t(lenpnt) >> (8 * i));
    return b;
}

// ictln toggled, each of the lenpnt words plus or minus 2048, all else kept.
inline Bytes converted(const Bytes &b)
{
    Bytes out = b;
    bool to_offset = b[2] == 0 && b[3] == 0;
    out[2] = 0, out[3] = to_offset ? 0x08 : 0;
    std::int32_t lenpnt = std::int32_t(b[16] | b[17] << 8 | b[18] << 16 | std::uint32_t(b[19]) << 24);
    for (std::int64_t w = 0; w < lenpnt; w++) {
        std::size_t at = std::size_t(sample_offset + 2 * w);
        unsigned v = (b[at] | b[at + 1] << 8) + (to_offset ? 2048u : 65536u - 2048u);
        out[at] = static_cast<unsigned char>(v), out[at + 1] = static_cast<unsigned char>(v >> 8);
    }
    return out;
}

// The regular file at folder/name through ops, read only, as the
// converter's own folder operations reach it.
inline bool open_in(const FileOps &ops, const std::string &folder, const std::string &name, OpenedFile *f)
{
    folderhandle d;
    if (!ops.open_folder(folder.c_str(), &d))
        return false;
    bool ok = ops.open_at(d, name.c_str(), false, f, nullptr);
    ops.close_folder(d);
    return ok;
}

// The names of a folder that are journals.
inline std::vector<std::string> journals_in(const FileOps &ops, const std::string &folder)
{
    std::vector<std::string> names;
    folderhandle d;
    if (ops.open_folder(folder.c_str(), &d)) {
        ops.list_journals(d, &names);
        ops.close_folder(d);
    }
    return names;
}

#endif
