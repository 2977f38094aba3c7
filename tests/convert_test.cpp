// The conversion of one file under failing file calls: every read, write,
// flush and size of a run is made to fail in turn (writes and reads also part-way),
// and after each the file must be byte for byte as it was. Also a failing
// close, a failure inside the undo, and the per-word kernel on its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "console.h"
#include "convert.h"
#include "fileloop.h"
#include "flushes.h"
#include "journal.h"
#include "output.h"
#include "recordings.h"
#include "run.h"
#include "samples.h"
#include "scratch.h"

namespace {


constexpr std::int64_t chunk_words = std::int64_t(chunk_bytes / 2);
// Two whole chunks and a tail of three words, then bytes past the samples.
constexpr std::int64_t test_words = 2 * chunk_words + 3;
constexpr std::size_t tail_bytes = 5;

// ---- recordings and what a conversion makes of them

// The original with the in-progress value in ictln: 16384 + the target.
Bytes marked(const Bytes &b)
{
    Bytes out = b;
    out[2] = 0, out[3] = b[2] == 0 && b[3] == 0 ? 0x48 : 0x40;
    return out;
}

void put_file(const std::string &path, const Bytes &b)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(b.size(), std::fwrite(b.data(), 1, b.size(), f));
    ASSERT_EQ(0, std::fclose(f));
}

Bytes get_file(const std::string &path)
{
    Bytes b;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return b;
    unsigned char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        b.insert(b.end(), buf, buf + n);
    std::fclose(f);
    return b;
}

// Index of the first differing byte, for a readable failure.
std::string first_difference(const Bytes &want, const Bytes &got)
{
    if (want == got)
        return "none";
    if (want.size() != got.size())
        return "length " + std::to_string(got.size()) + " instead of " + std::to_string(want.size());
    auto d = std::mismatch(want.begin(), want.end(), got.begin());
    return "byte " + std::to_string(d.first - want.begin());
}

// ---- a file interface that fails where it is told to

struct Call {
    char op;           // 'r'ead, 'w'rite, si'z'e, 'f'lush
    std::int64_t arg;  // bytes asked of a read or write
    bool operator==(const Call &o) const { return op == o.op && arg == o.arg; }
};

struct Injection {
    long at = -1;          // this call (counted from 0 after the open) fails,
    std::size_t moved = 0; // a read or write still moving this many bytes
    long undo_at = -1;     // a later call that fails outright
    bool close_fails = false;
    long truncate_at = -1; // before this call another program cuts the file
    std::int64_t truncate_to = 0;
    std::int64_t read_of = -1; // the first read of this many bytes moves nothing
};

Injection inj;
std::vector<Call> calls;
int opens, closes;
filehandle recording_handle = -1;   // only the recording's calls are counted and failed
std::int64_t position;              // where the last read or write went
std::int64_t undo_fault_at = -1;    // the offset the failing undo call concerned (-2: a flush)

long record(char op, std::int64_t arg)
{
    calls.push_back({op, arg});
    return long(calls.size()) - 1;
}

bool t_open(const char *path, const FileId &expect, bool follow, OpenedFile *f)
{
    bool ok = platform_fileops.open_rw(path, expect, follow, f);
    opens += ok;
    if (ok)
        recording_handle = f->handle;
    return ok;
}

std::size_t t_read(filehandle h, std::int64_t offset, void *buf, std::size_t n)
{
    if (h != recording_handle)
        return platform_fileops.read_at(h, offset, buf, n);
    position = offset;
    long k = record('r', std::int64_t(n));
    if (k == inj.truncate_at && ftruncate(int(h), off_t(inj.truncate_to)) != 0)
        ADD_FAILURE() << "cannot cut the file short";
    if (k == inj.undo_at) {
        undo_fault_at = position;
        return 0;
    }
    if (std::int64_t(n) == inj.read_of) {
        inj.read_of = -1;
        return 0;
    }
    return platform_fileops.read_at(h, offset, buf, k == inj.at ? inj.moved : n);
}

std::size_t t_write(filehandle h, std::int64_t offset, const void *buf, std::size_t n)
{
    if (h != recording_handle)
        return platform_fileops.write_at(h, offset, buf, n);
    position = offset;
    long k = record('w', std::int64_t(n));
    if (k == inj.undo_at) {
        undo_fault_at = position;
        return 0;
    }
    return platform_fileops.write_at(h, offset, buf, k == inj.at ? inj.moved : n);
}

bool t_size(filehandle h, std::int64_t *size)
{
    if (h != recording_handle)
        return platform_fileops.size(h, size);
    long k = record('z', 0);
    if (k == inj.undo_at)
        undo_fault_at = -2; // like a flush: every write went through
    return k != inj.at && k != inj.undo_at && platform_fileops.size(h, size);
}

bool t_flush(filehandle h)
{
    if (h != recording_handle)
        return platform_fileops.flush(h);
    long k = record('f', 0);
    if (k == inj.undo_at)
        undo_fault_at = -2;
    return k != inj.at && k != inj.undo_at && platform_fileops.flush(h);
}

bool t_close(filehandle h)
{
    if (h != recording_handle)
        return platform_fileops.close(h);
    closes++;
    recording_handle = -1;
    return platform_fileops.close(h) && !inj.close_fails;
}

FileOps make_faulty_ops()
{
    FileOps ops = platform_fileops;
    ops.open_rw = t_open;
    ops.read_at = t_read;
    ops.write_at = t_write;
    ops.size = t_size;
    ops.flush = t_flush;
    ops.close = t_close;
    return ops;
}

const FileOps faulty_ops = make_faulty_ops();

// The tables the conversion goes through here have every member, and a
// member left out is named (the platform's table and the simulator's also
// check themselves as they compile).
TEST(FileOpsTable, EveryMemberIsThereAndOneLeftOutIsNamed)
{
    EXPECT_STREQ(nullptr, fileops_missing(platform_fileops));
    EXPECT_STREQ(nullptr, fileops_missing(faulty_ops));
    FileOps ops = platform_fileops;
    ops.flush = nullptr;
    EXPECT_STREQ("flush", fileops_missing(ops));
    ops.open_rw = nullptr, ops.free_room = nullptr;
    EXPECT_STREQ("open_rw", fileops_missing(ops)) << "the first one missing";
    ops = platform_fileops;
    ops.free_room = nullptr;
    EXPECT_STREQ("free_room", fileops_missing(ops));
    EXPECT_STREQ("open_rw", fileops_missing(FileOps())) << "a table made empty";
}

// ---- the expected course of a conversion

// How a failing call shows.
enum class Shows {
    nothing, // the file is converted all the same
    before,  // its text alone: nothing was written
    during,  // the converting line, the figures so far, its text, the undo's
};

// One file call of a conversion and the text its failure prints.
struct Step {
    Call call;
    std::int64_t chunk; // chunks written whole before it
    std::string error;
    Shows shows;
};

// On the recording: a look at the header for the in-progress mark (its
// failure leaves nothing to recover), the header read, the header and size
// read again after the answer, the sample area read for the journal; then
// the in-progress header and its flush, per chunk its read and its write; a
// flush, the target header, a flush.
// (The header and size read again after an answer: TheHeaderIsReadAgainAfterTheAnswer.)
std::vector<Step> course(const std::string &p, std::int64_t words)
{
    // The header is read once, by the look for the mark (if that fails, the
    // file is read again); with -y and no key nothing is asked, so nothing
    // is read again.
    const std::string write_error = "\nerror writing <" + p + ">", reading = "\nerror reading <" + p + ">";
    std::vector<Step> s = {{{'r', std::int64_t(adh_size)}, 0, "", Shows::nothing}};
    std::int64_t chunks = 0;
    for (std::int64_t c = 0; c * chunk_words < words; c++, chunks++) {
        std::int64_t bytes = 2 * std::min(chunk_words, words - c * chunk_words);
        s.push_back({{'r', bytes}, 0, reading, Shows::before});
    }
    s.push_back({{'w', std::int64_t(adh_size)}, 0, "\nwrite error", Shows::during});
    s.push_back({{'f', 0}, 0, write_error, Shows::during}); // the mark, before any sample
    for (std::int64_t c = 0; c * chunk_words < words; c++) {
        std::int64_t bytes = 2 * std::min(chunk_words, words - c * chunk_words);
        s.push_back({{'r', bytes}, c, reading, Shows::during});
        s.push_back({{'w', bytes}, c, write_error, Shows::during});
    }
    s.push_back({{'f', 0}, chunks, write_error, Shows::during});
    s.push_back({{'w', std::int64_t(adh_size)}, chunks, "\nwrite error", Shows::during});
    s.push_back({{'f', 0}, chunks, write_error, Shows::during});
    return s;
}

// Index in steps of the write of the chunk-th chunk.
long chunk_write(const std::vector<Step> &steps, std::int64_t chunk)
{
    for (std::size_t k = 0; k < steps.size(); k++)
        if (steps[k].call.op == 'w' && steps[k].call.arg != std::int64_t(adh_size) && chunk-- == 0)
            return long(k);
    return -1;
}

// The names of a folder that are journals.
std::vector<std::string> journals_in(const std::string &dir)
{
    return journals_in(platform_fileops, dir);
}

std::string converting(const std::string &p, const Bytes &b)
{
    return "\nconverting <" + p + "> to " + (b[2] == 0 && b[3] == 0 ? "offset binary" : "2s complement") + "\n";
}

// The figures of the blocks in the first `chunks` chunks: l * 100 / lenpnt
// for the first word l of each block.
std::string figures(std::int64_t chunks, std::int64_t words)
{
    std::string s;
    for (std::int64_t l = 0; l < std::min(chunks * chunk_words, words); l += std::int64_t(block_words))
        s += "\r" + std::to_string(l * 100 / words) + "%";
    return s;
}

// Byte counts a failing read or write of n bytes still moves: nothing, odd
// and even few, part-way through a block, all but one.
std::vector<std::size_t> part_counts(char op, std::size_t n)
{
    std::vector<std::size_t> v = {0, n - 1};
    if (op == 'w')
        v = {0, 1, 2, 3, n / 2 + 1, n - 1};
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    v.erase(std::remove_if(v.begin(), v.end(), [n](std::size_t k) { return k >= n; }), v.end());
    return v;
}

// ---- the fixture: a scratch directory, -y, no key waiting

class Conversion : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        int nul = open("/dev/null", O_RDONLY);
        ASSERT_GE(nul, 0);
        ASSERT_EQ(0, dup2(nul, 0)); // the console: no key is ever waiting
        close(nul);
    }
    void SetUp() override
    {
        std::string tmpl = scratch_template("convert_test");
        const char *d = mkdtemp(&tmpl[0]);
        ASSERT_NE(nullptr, d);
        dir = d;
        path = dir + "/rec.adf";
        prms = PRMS{1, 0, 0, 0};
        fileops = &faulty_ops;
    }
    void TearDown() override
    {
        fileops = &platform_fileops;
        ASSERT_EQ(0, std::system(("rm -rf '" + dir + "'").c_str()));
    }

    // handle_file as a fresh run would call it, its output captured.
    std::string run(const Injection &i, FileOutcome *outcome, bool fresh = true)
    {
        for (const std::string &name : journals_in(dir)) // what an earlier case left
            std::remove((dir + "/" + name).c_str());
        inj = i;
        calls.clear();
        opens = closes = 0;
        undo_fault_at = -1;
        ::Run &r = the_run(fresh);
        return captured(outcome, [this, &r] { return handle_match(r, find_matches(path).at(0)); });
    }

    // The run the cases go through, with prms: a fresh one, or the last one
    // again (which remembers the files it converted).
    ::Run &the_run(bool fresh = true)
    {
        if (fresh || !current)
            current.reset(new ::Run);
        current->switches = prms;
        run_settle(*current);
        return *current;
    }

    // What the run of `work` prints, and in *outcome what it returns.
    template <typename Work>
    std::string captured(FileOutcome *outcome, Work work)
    {
        std::string capture = dir + "/stdout";
        output_flush();
        int saved = dup(1);
        int fd = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        dup2(fd, 1);
        close(fd);
        *outcome = work();
        output_flush();
        dup2(saved, 1);
        close(saved);
        Bytes out = get_file(capture);
        return std::string(out.begin(), out.end());
    }

    std::string dir, path;
    PRMS prms;
    std::unique_ptr<::Run> current;
};

const std::int16_t codings[] = {coding_2s, coding_offset};

TEST_F(Conversion, EveryFailingCallLeavesTheFileAsItWas)
{
    for (std::int16_t coding : codings) {
        const Bytes original = recording(coding, std::int32_t(test_words), test_words, tail_bytes);
        const std::vector<Step> steps = course(path, test_words);
        put_file(path, original);
        FileOutcome outcome;
        std::string out = run({}, &outcome);
        ASSERT_EQ(steps.size(), calls.size()) << "the clean run took other calls than expected";
        for (std::size_t k = 0; k < steps.size(); k++)
            ASSERT_TRUE(steps[k].call == calls[k]) << "call " << k << " is " << calls[k].op << calls[k].arg;
        ASSERT_EQ(converting(path, original) + figures(3, test_words) + "\r100%", out);
        ASSERT_EQ(FileOutcome::done, outcome);
        ASSERT_TRUE(converted(original) == get_file(path));

        for (std::size_t k = 0; k < steps.size(); k++) {
            const Step &s = steps[k];
            std::vector<std::size_t> moves = {0};
            if (s.call.op == 'r' || s.call.op == 'w')
                moves = part_counts(s.call.op, std::size_t(s.call.arg));
            for (std::size_t moved : moves) {
                SCOPED_TRACE("coding " + std::to_string(coding) + ", call " + std::to_string(k) + " (" +
                             s.call.op + std::to_string(s.call.arg) + ") fails, moving " +
                             std::to_string(moved) + " bytes");
                put_file(path, original);
                Injection i;
                i.at = long(k);
                i.moved = moved;
                out = run(i, &outcome);
                std::string want = s.error;
                if (s.shows == Shows::nothing)
                    want = converting(path, original) + figures(3, test_words) + "\r100%";
                else if (s.shows == Shows::during)
                    want = converting(path, original) + figures(s.chunk, test_words) + s.error + "\n<" +
                           path + "> left unchanged";
                EXPECT_EQ(want, out);
                EXPECT_EQ(s.shows == Shows::nothing ? FileOutcome::done : FileOutcome::failed, outcome);
                Bytes after = get_file(path);
                const Bytes &expected = s.shows == Shows::nothing ? converted(original) : original;
                EXPECT_TRUE(expected == after) << "differs at " << first_difference(expected, after);
                EXPECT_EQ(1, opens);
                EXPECT_EQ(1, closes);
                EXPECT_TRUE(journals_in(dir).empty()) << "a journal was left";
            }
        }
    }
}

// After the user answered, the header and size are read again: a failure
// there is a read error, a change is a change; nothing is written. Run in
// a child, whose standard input holds the answer.
TEST_F(Conversion, TheHeaderIsReadAgainAfterTheAnswer)
{
    const Bytes original = recording(coding_2s, 100, 100, 0);
    const std::string question = "\n<" + path + "> is 2s complement, convert it to offset binary? ";
    struct Case {
        const char *what;
        long at; // the failing call: after the look (0), the header (1), the size (2)
        bool change;
        std::string text;
    } cases[] = {
        {"its header cannot be read", 1, false, "\n<" + path + "> read error"},
        {"its size cannot be read", 2, false, "\n<" + path + "> read error"},
        {"another program changed it", -1, true, "\n<" + path + "> changed while waiting for an answer, not processing"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        put_file(path, original);
        int answer[2];
        ASSERT_EQ(0, pipe(answer));
        ASSERT_EQ(1, write(answer[1], "y", 1));
        close(answer[1]);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            dup2(answer[0], 0);
            console_forget();
            prms = PRMS{0, 0, 0, 0};
            Injection i;
            i.at = c.at;
            if (c.change) { // between the question and the answer
                i.truncate_at = 1;
                i.truncate_to = std::int64_t(original.size()) - 1;
            }
            FileOutcome outcome;
            run(i, &outcome);
            _exit(int(outcome));
        }
        close(answer[0]);
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(int(FileOutcome::failed), WEXITSTATUS(status));
        Bytes out = get_file(dir + "/stdout");
        Bytes want_file = original;
        if (c.change)
            want_file.pop_back();
        EXPECT_EQ(question + c.text, std::string(out.begin(), out.end()));
        EXPECT_TRUE(want_file == get_file(path)) << "the file was written";
        EXPECT_TRUE(journals_in(dir).empty());
    }
}

TEST_F(Conversion, AFailedCloseIsAFailure)
{
    const Bytes original = recording(coding_2s, std::int32_t(test_words), test_words, tail_bytes);
    const std::vector<Step> steps = course(path, test_words);
    const std::string error = "\nerror writing <" + path + ">";
    struct Case {
        const char *what;
        long at; // a failing call before the close, or -1
        std::string text;
        Bytes file;
    } cases[] = {
        {"after a whole conversion", -1,
         converting(path, original) + figures(3, test_words) + "\r100%" + error, converted(original)},
        {"after an undone one", chunk_write(steps, 0),
         converting(path, original) + error + "\n<" + path + "> left unchanged" + error, original},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        put_file(path, original);
        Injection i;
        i.at = c.at;
        i.close_fails = true;
        FileOutcome outcome;
        EXPECT_EQ(c.text, run(i, &outcome));
        EXPECT_EQ(FileOutcome::failed, outcome);
        EXPECT_TRUE(c.file == get_file(path));
        EXPECT_EQ(1, closes);
    }
}

// A write of the second chunk stops part-way; then each call of the undo
// fails in turn. The damage is reported, and every other part of the undo is
// still done: the file is as it was except where the failing call worked.
TEST_F(Conversion, AFailingUndoIsReportedAndTheRestStillUndone)
{
    const Bytes original = recording(coding_offset, std::int32_t(test_words), test_words, tail_bytes);
    const Bytes conv = converted(original);
    const std::vector<Step> steps = course(path, test_words);
    const long second_write = chunk_write(steps, 1);
    ASSERT_EQ('w', steps[second_write].call.op);
    ASSERT_EQ(1, steps[second_write].chunk);
    const std::size_t moved = 3 * 2 * block_words + 1; // three blocks and a byte
    const std::int64_t partial_at = sample_offset + 2 * chunk_words;

    std::vector<std::int64_t> parts; // the offsets the failing calls concerned
    for (long u = second_write + 1;; u++) {
        put_file(path, original);
        Injection i;
        i.at = second_write;
        i.moved = moved;
        i.undo_at = u;
        FileOutcome outcome;
        std::string out = run(i, &outcome);
        if (long(calls.size()) <= u)
            break; // the undo has fewer calls
        SCOPED_TRACE("undo call " + std::to_string(u) + " fails");
        EXPECT_EQ(converting(path, original) + figures(1, test_words) + "\nerror writing <" + path +
                      ">\n<" + path + "> could not be restored and may be damaged; the next run will try again",
                  out);
        EXPECT_EQ(FileOutcome::failed, outcome);
        EXPECT_EQ(1, closes);
        EXPECT_EQ(1u, journals_in(dir).size()) << "the journal must stay for the next run";
        // What the failing call was to put back stays as the conversion left it.
        std::size_t len;
        if (undo_fault_at == -2) // the flush: every write went through
            len = 0;
        else if (undo_fault_at == 0)
            len = adh_size;
        else if (undo_fault_at == partial_at)
            len = moved;
        else if (undo_fault_at == sample_offset)
            len = chunk_bytes;
        else {
            ADD_FAILURE() << "the failing undo call was at offset " << undo_fault_at;
            continue;
        }
        if (std::find(parts.begin(), parts.end(), undo_fault_at) == parts.end())
            parts.push_back(undo_fault_at);
        // The original header goes back only after every sample is back
        // and flushed: until then the in-progress header stays.
        bool header_back = false;
        for (long k = second_write + 1; k < long(calls.size()); k++)
            header_back = header_back || (k != u && calls[std::size_t(k)] == Call{'w', std::int64_t(adh_size)});
        Bytes want = original;
        if (len > 0 && undo_fault_at != 0)
            std::copy_n(conv.begin() + long(undo_fault_at), len, want.begin() + long(undo_fault_at));
        if (!header_back)
            std::copy_n(marked(original).begin(), adh_size, want.begin());
        Bytes after = get_file(path);
        EXPECT_TRUE(want == after) << "differs at " << first_difference(want, after);
    }
    // The part-written chunk first, then the whole chunk before it, their
    // flush, the header, its flush.
    EXPECT_EQ((std::vector<std::int64_t>{partial_at, sample_offset, -2, 0}), parts);
}

// Another program cuts the file short in the middle of a conversion: the
// undo puts back every word that still exists and the header, then says the
// file may be damaged; no journal stays, since no later run could do more.
TEST_F(Conversion, AFileCutShortMidwayIsRestoredAsFarAsItExists)
{
    const Bytes original = recording(coding_2s, std::int32_t(test_words), test_words, tail_bytes);
    const std::vector<Step> steps = course(path, test_words);
    const long second_read = chunk_write(steps, 1) - 1; // the read of the second chunk
    ASSERT_EQ('r', steps[std::size_t(second_read)].call.op);
    const std::int64_t cut = sample_offset + chunk_bytes / 2 + 7; // inside the first chunk
    put_file(path, original);
    Injection i;
    i.truncate_at = second_read;
    i.truncate_to = cut;
    FileOutcome outcome;
    EXPECT_EQ(converting(path, original) + figures(1, test_words) + "\nerror reading <" + path + ">\n<" +
                  path + "> could not be restored and may be damaged",
              run(i, &outcome));
    EXPECT_EQ(FileOutcome::failed, outcome);
    const Bytes want(original.begin(), original.begin() + cut);
    const Bytes after = get_file(path);
    EXPECT_TRUE(want == after) << "differs at " << first_difference(want, after);
    EXPECT_TRUE(journals_in(dir).empty());
}

// Once its conversion has begun, a file is not touched again in the run,
// however that conversion ended.
// A batch of two with -y: the read of the second one's samples for the
// journal fails. That is said of it, and the first is converted.
TEST_F(Conversion, AReadErrorInABatchsFingerprintsIsSaid)
{
    const Bytes a = recording(coding_2s, 300, 300, 0), b = recording(coding_2s, 500, 500, 0);
    put_file(dir + "/a.adf", a);
    put_file(dir + "/b.adf", b);
    inj = Injection();
    inj.read_of = 1000; // b's samples, read for the fingerprints
    calls.clear();
    ::Run &r = the_run();
    FileOutcome outcome;
    std::string out = captured(&outcome, [this, &r] { return handle_matches(r, find_matches(dir + "/*.adf")); });
    EXPECT_EQ(converting(dir + "/a.adf", a) + "\r0%\r100%\nerror reading <" + dir + "/b.adf>", out);
    EXPECT_EQ(FileOutcome::failed, outcome);
    EXPECT_EQ(-1, inj.read_of) << "no read of b's samples";
    EXPECT_TRUE(converted(a) == get_file(dir + "/a.adf"));
    EXPECT_TRUE(b == get_file(dir + "/b.adf"));
    EXPECT_TRUE(journals_in(dir).empty());
    std::remove((dir + "/a.adf").c_str());
    std::remove((dir + "/b.adf").c_str());
}

TEST_F(Conversion, AFileIsRememberedHoweverItsConversionEnded)
{
    const Bytes original = recording(coding_2s, 100, 100, tail_bytes);
    const long write = chunk_write(course(path, 100), 0);
    struct Case {
        const char *what;
        Injection first;
        Bytes file;
    } cases[] = {
        {"converted", {}, converted(original)},
        {"undone", {write, 1, -1, false}, original},
        {"damaged", {write, 0, write + 2, false}, marked(original)}, // the undo's header write failed
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        put_file(path, original);
        FileOutcome outcome;
        run(c.first, &outcome);
        Bytes before = get_file(path);
        EXPECT_TRUE(c.file == before);
        EXPECT_EQ("\n<" + path + "> was already converted in this run", run({}, &outcome, false));
        EXPECT_EQ(FileOutcome::done, outcome);
        EXPECT_TRUE(calls.empty()) << "the file was read or written";
        EXPECT_EQ(1, closes);
        EXPECT_TRUE(before == get_file(path));
    }
}

// ---- the platform's locks

// One open holds the file; another open of it, in this process as in any
// other, is refused without waiting; the survey's query sees the holder and
// takes nothing; the close lets go.
TEST(FileLocks, AnOpenHoldsTheFileUntilItIsClosed)
{
    std::string name = scratch_template("lock_test");
    char *tmpl = &name[0];
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    OpenedFile probe;
    ASSERT_TRUE(open_in(platform_fileops, "/tmp", tmpl + 5, &probe));
    platform_fileops.close(probe.handle);
    OpenedFile a, b;
    ASSERT_TRUE(platform_fileops.open_rw(tmpl, probe.id, false, &a));
    ASSERT_TRUE(platform_fileops.open_rw(tmpl, probe.id, false, &b));
    OpenedFile look;
    bool writable = false;
    ASSERT_TRUE(platform_fileops.open_ro(tmpl, probe.id, false, &look, &writable));
    EXPECT_TRUE(writable);
    EXPECT_EQ(LockState::free, platform_fileops.lock_query(look.handle));
    EXPECT_EQ(LockResult::locked, platform_fileops.lock(a.handle));
    EXPECT_EQ(LockResult::held, platform_fileops.lock(b.handle));
    EXPECT_EQ(LockState::held, platform_fileops.lock_query(look.handle));
    EXPECT_EQ(LockResult::held, platform_fileops.lock(b.handle)) << "the query took the lock";
    EXPECT_TRUE(platform_fileops.close(a.handle));
    EXPECT_EQ(LockState::free, platform_fileops.lock_query(look.handle));
    EXPECT_TRUE(platform_fileops.close(look.handle));
    EXPECT_EQ(LockResult::locked, platform_fileops.lock(b.handle));
    EXPECT_TRUE(platform_fileops.close(b.handle));
    unlink(tmpl);
}

// ---- a journal's name taken by another run while it is made

// Another run that takes a fresh .tmp for a leftover locks and removes it
// in the instant between its create and its lock: here, at the first create.
bool leftover_taken;

bool create_then_lost(folderhandle d, const char *name, filehandle *h, FileId *id, bool *denied)
{
    if (!platform_fileops.create_at(d, name, h, id, denied))
        return false;
    if (!leftover_taken) {
        leftover_taken = true;
        platform_fileops.remove_at(d, name);
    }
    return true;
}

TEST(JournalName, ATmpRemovedBeforeItsLockIsMadeAgainUnderAnotherName)
{
    std::string tmpl = scratch_template("journal_race");
    ASSERT_TRUE(mkdtemp(&tmpl[0]));
    FileOps ops = platform_fileops;
    ops.create_at = create_then_lost;
    ASSERT_STREQ(nullptr, fileops_missing(ops));
    fileops = &ops;
    leftover_taken = false;
    folderhandle d;
    ASSERT_TRUE(fileops->open_folder(tmpl.c_str(), &d));
    Journal j;
    ASSERT_EQ(JournalWrite::ok, journal_begin(&j, d));
    EXPECT_TRUE(leftover_taken);
    EXPECT_EQ(JournalWrite::ok, journal_commit(&j)) << "the name was taken from under it";
    EXPECT_EQ(std::vector<std::string>{j.name}, journals_in(platform_fileops, tmpl));
    EXPECT_TRUE(journal_remove(&j));
    EXPECT_TRUE(journals_in(platform_fileops, tmpl).empty());
    fileops->close_folder(d);
    fileops = &platform_fileops;
    rmdir(tmpl.c_str());
}

// ---- a journal that finds no room

// Which call of a journal's making fails, and with which error.
enum class Fails { none, create, write, flush, rename };
Fails failing = Fails::none;
int failing_errno = 0;

bool fail_with(Fails at)
{
    if (failing != at)
        return false;
    errno = failing_errno;
    return true;
}

bool room_create_at(folderhandle d, const char *name, filehandle *h, FileId *id, bool *denied)
{
    if (fail_with(Fails::create)) {
        *denied = failing_errno == EACCES;
        return false;
    }
    return platform_fileops.create_at(d, name, h, id, denied);
}

std::size_t room_write_at(filehandle h, std::int64_t offset, const void *buf, std::size_t n)
{
    return fail_with(Fails::write) ? n / 2 : platform_fileops.write_at(h, offset, buf, n);
}

bool room_flush(filehandle h) { return !fail_with(Fails::flush) && platform_fileops.flush(h); }

bool room_rename_at(folderhandle d, const char *from, const char *to)
{
    return !fail_with(Fails::rename) && platform_fileops.rename_at(d, from, to);
}

// No space and a spent quota are the disk's want of room, told apart from
// a folder that refuses the file and from any other failure, at every
// step; none leaves a journal behind.
TEST(JournalRoom, NoSpaceOrQuotaAtAnyStepIsFullAndLeavesNoJournal)
{
    std::string dir = scratch_template("journal_room");
    ASSERT_TRUE(mkdtemp(&dir[0]));
    const std::string path = dir + "/r.adf";
    put_file(path, recording(0, 1000, 1000, 0));
    FileOps ops = platform_fileops;
    ops.create_at = room_create_at, ops.write_at = room_write_at, ops.flush = room_flush;
    ops.rename_at = room_rename_at;
    ASSERT_STREQ(nullptr, fileops_missing(ops));
    struct Case {
        Fails at;
        int error;
        JournalWrite want;
    } cases[] = {
        {Fails::none, 0, JournalWrite::ok},           {Fails::create, ENOSPC, JournalWrite::full},
        {Fails::create, EDQUOT, JournalWrite::full},  {Fails::create, EACCES, JournalWrite::denied},
        {Fails::create, EIO, JournalWrite::failed},   {Fails::write, ENOSPC, JournalWrite::full},
        {Fails::write, EDQUOT, JournalWrite::full},   {Fails::write, EIO, JournalWrite::failed},
        {Fails::flush, ENOSPC, JournalWrite::full},   {Fails::flush, EIO, JournalWrite::failed},
        {Fails::rename, ENOSPC, JournalWrite::full},  {Fails::rename, EXDEV, JournalWrite::failed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("step " + std::to_string(int(c.at)) + ", errno " + std::to_string(c.error));
        failing = c.at, failing_errno = c.error;
        fileops = &ops;
        folderhandle d;
        OpenedFile f;
        ASSERT_TRUE(fileops->open_folder(dir.c_str(), &d));
        ASSERT_TRUE(open_in(platform_fileops, dir, "r.adf", &f));
        unsigned char raw[adh_size];
        ASSERT_EQ(adh_size, platform_fileops.read_at(f.handle, 0, raw, adh_size));
        Journal j;
        EXPECT_EQ(c.want, journal_write(&j, d, f.handle, f.id, "r.adf", raw, f.size, f.mode));
        failing = Fails::none;
        if (c.want == JournalWrite::ok) {
            EXPECT_TRUE(journal_remove(&j));
        }
        EXPECT_TRUE(journals_in(platform_fileops, dir).empty());
        platform_fileops.close(f.handle);
        fileops->close_folder(d);
        fileops = &platform_fileops;
    }
    unlink(path.c_str());
    rmdir(dir.c_str());
}

// ---- the per-word kernel

std::vector<unsigned char> le(std::initializer_list<unsigned> words)
{
    std::vector<unsigned char> b;
    for (unsigned w : words)
        b.push_back(static_cast<unsigned char>(w)), b.push_back(static_cast<unsigned char>(w >> 8));
    return b;
}

TEST(AddWords, WrapsAroundInLittleEndianWords)
{
    const std::uint16_t minus = std::uint16_t(-2048);
    struct Case {
        std::uint16_t delta;
        std::initializer_list<unsigned> in, out;
    } cases[] = {
        {2048, {0x0000, 0x1234, 0x77FF, 0x7800, 0x7FFF, 0x8000, 0xF7FF, 0xF800, 0xFFFF},
         {0x0800, 0x1A34, 0x7FFF, 0x8000, 0x87FF, 0x8800, 0xFFFF, 0x0000, 0x07FF}},
        {minus, {0x0000, 0x07FF, 0x0800, 0x8000, 0x87FF, 0xFFFF, 0x1A34},
         {0xF800, 0xFFFF, 0x0000, 0x7800, 0x7FFF, 0xF7FF, 0x1234}},
        {0, {0x0000, 0xABCD}, {0x0000, 0xABCD}},
    };
    for (const Case &c : cases) {
        std::vector<unsigned char> b = le(c.in);
        add_words(b.data(), c.in.size(), c.delta);
        EXPECT_EQ(le(c.out), b) << "delta " << c.delta;
    }
}

// Every count from 0 to past a vector's width, at every alignment: exactly
// the n words change, not a byte before or after them.
TEST(AddWords, TouchesExactlyItsWordsAtAnyCountAndAlignment)
{
    for (std::size_t align = 0; align < 8; align++)
        for (std::size_t n = 0; n <= 70; n++) {
            std::vector<unsigned char> b(2 * n + 32);
            for (std::size_t i = 0; i < b.size(); i++)
                b[i] = static_cast<unsigned char>(i * 29 + 0xF1);
            std::vector<unsigned char> want = b;
            for (std::size_t w = 0; w < n; w++) { // the high byte alone carries 2048
                std::size_t hi = 16 + align + 2 * w + 1;
                want[hi] = static_cast<unsigned char>(want[hi] + 8);
            }
            add_words(b.data() + 16 + align, n, 2048);
            ASSERT_EQ(want, b) << n << " words at alignment " << align;
        }
}

TEST(AddWords, InverseDeltaRestoresEveryValue)
{
    std::vector<unsigned char> all(2 * 65536), b;
    for (unsigned v = 0; v < 65536; v++)
        all[2 * v] = static_cast<unsigned char>(v), all[2 * v + 1] = static_cast<unsigned char>(v >> 8);
    for (unsigned delta : {2048u, 1u, 0x8000u, 0xFFFFu}) {
        b = all;
        add_words(b.data(), 65536, std::uint16_t(delta));
        ASSERT_TRUE(all != b);
        add_words(b.data(), 65536, std::uint16_t(65536 - delta));
        ASSERT_TRUE(all == b) << "delta " << delta;
    }
}

// ---- files made durable together

// What the flushes of flush_together did: each sync_fs and flush, by handle.
struct FlushLog {
    std::vector<filehandle> syncs, flushes;
    std::vector<filehandle> sync_fails, flush_fails; // these calls fail
};
FlushLog flush_log;

bool log_sync_fs(filehandle h)
{
    flush_log.syncs.push_back(h);
    return std::find(flush_log.sync_fails.begin(), flush_log.sync_fails.end(), h) == flush_log.sync_fails.end();
}

bool log_flush(filehandle h)
{
    flush_log.flushes.push_back(h);
    return std::find(flush_log.flush_fails.begin(), flush_log.flush_fails.end(), h) == flush_log.flush_fails.end();
}

// Six files on three file systems (volumes 1, 1, 2, 3, 3, 3; file k has
// handle 10 + k): one sync_fs for each volume of more than one file, the
// file's own flush for the file alone on its volume and for each file of a
// volume whose sync_fs fails; a file is on stable storage only by a flush
// that reached its own volume.
TEST(FlushTogether, OneFlushOfEachFileSystemNeverOneForAnother)
{
    const std::uint64_t volumes[] = {1, 1, 2, 3, 3, 3};
    std::vector<ToFlush> files;
    for (std::size_t k = 0; k < std::size(volumes); k++)
        files.push_back({filehandle(10 + k), FileId{volumes[k], 100 + k}});
    struct Case {
        const char *what;
        std::vector<filehandle> sync_fails, flush_fails;
        std::vector<filehandle> syncs, flushes; // the calls made, in their order
        std::vector<char> ok;
    } cases[] = {
        {"every flush works", {}, {}, {10, 13}, {12}, {1, 1, 1, 1, 1, 1}},
        {"the sync_fs of volume 3 fails", {13}, {}, {10, 13}, {12, 13, 14, 15}, {1, 1, 1, 1, 1, 1}},
        {"every sync_fs fails, one flush too", {10, 13}, {14}, {10, 13}, {10, 11, 12, 13, 14, 15}, {1, 1, 1, 1, 0, 1}},
        {"the lone file's flush fails", {}, {12}, {10, 13}, {12}, {1, 1, 0, 1, 1, 1}},
    };
    FileOps ops = platform_fileops;
    ops.sync_fs = log_sync_fs;
    ops.flush = log_flush;
    ASSERT_STREQ(nullptr, fileops_missing(ops));
    fileops = &ops;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        flush_log = FlushLog();
        flush_log.sync_fails = c.sync_fails, flush_log.flush_fails = c.flush_fails;
        std::vector<char> ok = flush_together(files);
        EXPECT_EQ(c.syncs, flush_log.syncs);
        EXPECT_EQ(c.flushes, flush_log.flushes);
        EXPECT_EQ(c.ok, ok);
    }
    fileops = &platform_fileops;
    EXPECT_TRUE(flush_together({}).empty());
}

} // namespace

// ---- held signals

// A hold inside a hold (a recovery inside a batch that is under way): its
// release lets nothing through; the outer release delivers what came.
TEST(HeldSignals, OnlyTheOutermostReleaseLetsThemThrough)
{
    int p[2];
    ASSERT_EQ(0, pipe(p));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(p[0]);
        char name[] = "convert_test";
        char *args[] = {name, nullptr};
        int argc = 1;
        char **argv = args;
        console_start(argc, argv); // its handlers and the signals it holds
        hold_signals();
        hold_signals();
        raise(SIGTERM);
        release_signals();
        char said = stop_requested() ? 'y' : 'n';
        if (write(p[1], &said, 1) != 1)
            _exit(3);
        release_signals();
        _exit(0); // not reached: the outer release delivers SIGTERM
    }
    close(p[1]);
    char said = 0;
    EXPECT_EQ(1, read(p[0], &said, 1));
    close(p[0]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_EQ('y', said) << "the inner release let the signal through or lost it";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}
