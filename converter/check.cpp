#include "check.h"

#include <algorithm>
#include <mutex>

#include "console.h"
#include "header.h"
#include "messages.h"
#include "output.h"
#include "pool.h"
#include "samples.h"

// ---- reading the samples on the pool

namespace {

// One chunk of a file: a task of a window.
struct CheckChunk {
    std::size_t file;
    std::int64_t at;    // where in the file
    std::size_t bytes;  // at most chunk_bytes
};

struct CheckRound {
    std::vector<CheckFile> *files;
    std::vector<CheckChunk> chunks;
    std::vector<char> failed; // per file: a read came short
    std::mutex lock;          // the files' tallies
};

} // namespace

static void check_task(void *ctx, std::size_t i, int worker)
{
    CheckRound &r = *static_cast<CheckRound *>(ctx);
    const CheckChunk &c = r.chunks[i];
    CheckFile &f = (*r.files)[c.file];
    unsigned char *buf = pool_buffer(worker, chunk_bytes);
    bool ok = fileops->read_at(f.h, c.at, buf, c.bytes) == c.bytes;
    SampleTally part;
    if (ok)
        tally_words(buf, c.bytes / 2, f.coding, f.count, &part);
    std::lock_guard<std::mutex> hold(r.lock);
    if (!ok)
        r.failed[c.file] = 1;
    else
        tally_merge(&f.tally, part);
}

void check_files(std::vector<CheckFile> &files, void (*took)(void *ctx, std::size_t done), void *ctx)
{
    // As many bytes a window as 32 chunks a thread, at most 4096 chunks:
    // the threads wait for each other only at a window's end, and a window
    // costs a few words a chunk.
    const std::int64_t window = 32 * std::int64_t(pool_threads()) * std::int64_t(chunk_bytes);
    const std::size_t most_chunks = 4096;
    CheckRound r;
    r.files = &files;
    r.failed.assign(files.size(), 0);
    for (CheckFile &f : files)
        f.read = false, f.stopped = false, f.tally = SampleTally();
    std::size_t k = 0;      // the file whose chunks come next
    std::int64_t next = 0;  // ... from this byte of its samples
    std::size_t done = 0;   // files before this one are whole
    while (k < files.size()) {
        r.chunks.clear();
        std::int64_t bytes = 0;
        for (; k < files.size() && bytes < window && r.chunks.size() < most_chunks; k++, next = 0) {
            std::int64_t area = area_bytes(files[k].lenpnt);
            for (; next < area && bytes < window && r.chunks.size() < most_chunks; next += std::int64_t(chunk_bytes)) {
                std::size_t n = std::size_t(std::min<std::int64_t>(area - next, std::int64_t(chunk_bytes)));
                r.chunks.push_back({k, sample_offset + next, n});
                bytes += std::int64_t(n);
            }
            if (next < area)
                break; // the rest of this file in the next window
        }
        pool_run(r.chunks.size(), check_task, &r);
        for (; done < k; done++)
            files[done].read = !r.failed[done];
        if (took)
            took(ctx, done);
        if (k < files.size() && stop_requested()) {
            for (std::size_t rest = done; rest < files.size(); rest++)
                files[rest].stopped = true;
            return;
        }
    }
}

// ---- what is said of them

Verdict verdict_of(const SampleTally &t, std::int16_t coding)
{
    std::int16_t other = other_coding(coding);
    if (tally_fits(t, coding, coding))
        return Verdict::fits;
    return tally_fits(t, coding, other) ? Verdict::other : Verdict::neither;
}

void note_listed(std::string &said, const char *path, std::int16_t coding, std::int32_t lenpnt,
                 const SampleTally *checked)
{
    if (!checked || checked->words == 0) {
        note(said, MSG_LISTED, path, coding_name(coding), long(lenpnt));
        return;
    }
    note(said, MSG_LISTED_RANGE, path, coding_name(coding), long(lenpnt), long(checked->min), long(checked->max));
    switch (verdict_of(*checked, coding)) {
    case Verdict::fits:
        break;
    case Verdict::other:
        note(said, MSG_FIT_OTHER, other_coding_name(coding), coding_name(coding));
        break;
    case Verdict::neither:
        note(said, MSG_FIT_NEITHER);
        break;
    }
}

void note_at_odds(std::string &said, const char *path, std::int16_t coding, Verdict v)
{
    if (v == Verdict::other)
        note(said, MSG_AT_ODDS, path, other_coding_name(coding), coding_name(coding));
    else if (v == Verdict::neither)
        note(said, MSG_AT_ODDS_NEITHER, path);
}

void note_already_at_odds(std::string &said, std::int16_t coding, Verdict v)
{
    if (v == Verdict::other)
        note(said, MSG_ALREADY_FIT, other_coding_name(coding));
    else if (v == Verdict::neither)
        note(said, MSG_ALREADY_NEITHER);
}

std::string histogram_text(const SampleTally &t)
{
    const SampleCounts &n = tally_counts(t);
    // A cell's height in eighths of the fullest cell, rounded up: any word
    // shows. U+2581 to U+2588, lower one eighth block to full block.
    std::uint64_t most = 0;
    for (std::uint64_t c : n.cells)
        most = std::max(most, c);
    std::string out = " ";
    if (n.below > 0)
        out += '<';
    out += '|';
    for (std::uint64_t c : n.cells) {
        if (c == 0) {
            out += ' ';
            continue;
        }
        std::uint64_t eighths = (8 * c + most - 1) / most; // 1 to 8
        out += "\xE2\x96";
        out += char(0x80 + eighths);
    }
    out += '|';
    if (n.above > 0)
        out += '>';
    return out;
}
