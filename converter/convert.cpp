#include "convert.h"

#include <cstdio>

#include "console.h"
#include "messages.h"
#include "output.h"
#include "journal.h"
#include "samples.h"

const FileOps *fileops = &platform_fileops;

// Page-aligned, as the kernel copies to and from such a buffer fastest.
alignas(4096) static unsigned char buffer[chunk_bytes]; // the one sample buffer of the run

// How far a conversion got, which is all the undo needs to know.
struct Progress {
    bool header_touched;      // bytes of the new header may have reached the file
    std::int64_t words_done;  // words [0, words_done) are rewritten in full
    std::size_t partial;      // bytes of the next chunk that reached the file
    bool stopped;             // a held signal asked for an end
};

static std::int64_t word_offset(std::int64_t word) { return sample_offset + 2 * word; }

// Re-reads n converted words at word and converts them back; of a file cut
// short meanwhile, the words that still exist.
static bool unconvert_words(filehandle h, std::int64_t word, std::size_t n, std::uint16_t back)
{
    std::size_t bytes = 2 * n;
    std::size_t got = fileops->read_at(h, word_offset(word), buffer, bytes) / 2 * 2;
    add_words(buffer, got / 2, back);
    return got > 0 && fileops->write_at(h, word_offset(word), buffer, got) == got && got == bytes;
}

// Puts back what a failed conversion changed. buffer still holds the
// converted words of the chunk at words_done, of which `partial` bytes were
// written; they go back first, before buffer is reused. Every sample part
// is tried even after one fails; the original header only once they all
// are back on stable storage.
static bool undo(filehandle h, const Progress &p, std::uint16_t delta, const unsigned char *raw)
{
    bool ok = true;
    std::uint16_t back = static_cast<std::uint16_t>(-delta);
    if (p.partial > 0) {
        add_words(buffer, (p.partial + 1) / 2, back);
        ok = fileops->write_at(h, word_offset(p.words_done), buffer, p.partial) == p.partial;
    }
    const std::int64_t chunk_words = chunk_bytes / 2;
    for (std::int64_t w = 0; w < p.words_done; w += chunk_words) {
        std::int64_t n = p.words_done - w < chunk_words ? p.words_done - w : chunk_words;
        ok = unconvert_words(h, w, std::size_t(n), back) && ok;
    }
    // The samples on stable storage before the original header: a file
    // without the mark must be whole, whatever a crash keeps.
    ok = fileops->flush(h) && ok;
    if (p.header_touched && ok)
        ok = fileops->write_at(h, 0, raw, adh_size) == adh_size && fileops->flush(h);
    return ok; // on stable storage before the journal goes
}

// The progress figures of the blocks of one chunk, printed in one go.
static void print_progress(std::int64_t first, std::int64_t n, std::int64_t lenpnt)
{
    char text[chunk_blocks * 16];
    std::size_t len = 0;
    for (std::int64_t l = first; l < first + n; l += std::int64_t(block_words))
        len += std::size_t(std::snprintf(text + len, sizeof text - len, MSG_PROGRESS,
                                         long(l * 100 / lenpnt)));
    say_bytes(text, len);
}

// Rewrites the sample words chunk by chunk; on failure prints its text
// and leaves p saying how far it got. A held signal stops it at the next
// chunk when fewer words lie behind than ahead (p.stopped), else the rest
// is done.
static bool convert_samples(filehandle h, const char *fname, std::int64_t lenpnt,
                            std::uint16_t delta, Progress &p)
{
    const std::int64_t chunk_words = chunk_bytes / 2;
    bool finishing = false;
    while (p.words_done < lenpnt) {
        if (!finishing && stop_requested()) {
            if (p.words_done <= lenpnt - p.words_done) {
                p.stopped = true;
                return false;
            }
            finishing = true;
        }
        std::int64_t left = lenpnt - p.words_done;
        std::size_t n = std::size_t(left < chunk_words ? left : chunk_words);
        std::size_t bytes = 2 * n;
        std::int64_t offset = word_offset(p.words_done);
        if (fileops->read_at(h, offset, buffer, bytes) != bytes) {
            say(MSG_READING, fname);
            return false;
        }
        add_words(buffer, n, delta);
        p.partial = fileops->write_at(h, offset, buffer, bytes);
        if (p.partial != bytes) {
            say(MSG_WRITING, fname);
            return false;
        }
        p.partial = 0;
        fileops->start_writeback(h, offset, std::int64_t(bytes));
        print_progress(p.words_done, std::int64_t(n), lenpnt);
        p.words_done += std::int64_t(n);
    }
    return true;
}

// Writes ictln = value into the header bytes of adh.
static bool write_header(filehandle h, ADH adh, std::int16_t value)
{
    unsigned char header[adh_size];
    adh.ictln = value;
    adh_encode(&adh, header);
    return fileops->write_at(h, 0, header, adh_size) == adh_size;
}

// The header says the in-progress value from the first write until the
// samples are on stable storage; then the target, flushed too.
bool finish_header(filehandle h, const ADH &adh) { return write_header(h, adh, adh.ictln); }

static std::int16_t toward(std::int16_t coding) { return coding == coding_2s ? coding_offset : coding_2s; }

bool write_mark(filehandle h, const ADH &adh)
{
    return write_header(h, adh, std::int16_t(coding_mark + toward(adh.ictln)));
}


ConvertResult convert(filehandle h, const char *fname, const unsigned char *raw, ADH *adh, std::int64_t size,
                      bool finish, bool marked)
{
    say(MSG_CONVERTING, fname, other_coding_name(adh->ictln));
    bool mark_ok = marked || write_mark(h, *adh);
    adh->ictln = toward(adh->ictln);
    std::uint16_t delta = adh->ictln == coding_offset ? 2048 : std::uint16_t(-2048);

    Progress p = {};
    bool ok = false;
    p.header_touched = true;
    if (!mark_ok) {
        say(MSG_HEADER_WRITE);
    } else if (!marked && !fileops->flush(h)) { // the mark on stable storage before any sample changes
        say(MSG_WRITING, fname);
        adh_decode(raw, adh);
        return ConvertResult::unflushed;
    } else {
        ok = convert_samples(h, fname, adh->lenpnt, delta, p);
    }
    if (ok && !finish) {
        say(MSG_DONE);
        return ConvertResult::converted;
    }
    if (ok && !fileops->flush(h)) {
        say(MSG_WRITING, fname);
        return ConvertResult::unflushed;
    }
    if (ok && !write_header(h, *adh, adh->ictln))
        say(MSG_HEADER_WRITE), ok = false;
    if (ok && !fileops->flush(h)) {
        say(MSG_WRITING, fname);
        return ConvertResult::unflushed;
    }
    if (ok) {
        say(MSG_DONE);
        return ConvertResult::converted;
    }
    adh_decode(raw, adh);
    bool undone = undo(h, p, delta, raw);
    std::int64_t now;
    if (!fileops->size(h, &now)) // whether it is whole cannot be told
        undone = false;
    else if (now < size) { // every word that still exists is back: the header too
        if (!undone && fileops->write_at(h, 0, raw, adh_size) == adh_size)
            fileops->flush(h);
        return ConvertResult::shortened;
    }
    if (undone) {
        say(MSG_RESTORED, fname);
        return ConvertResult::restored;
    }
    return ConvertResult::damaged;
}
