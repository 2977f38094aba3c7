// libFuzzer target: any bytes, written as a recording, go through the
// per-file judgement and conversion as a fresh run with -y would take them.
// Whatever they hold, the file must keep its length and end either exactly
// as it was or exactly converted: ictln toggled between 0 and 2048, each of
// the lenpnt sample words plus or minus 2048, every other byte kept; and
// its journal must be gone. With --check (every other input) it is converted
// only if every sample word fits its header's coding; with --keep-time (every
// other input again) it ends with the modification time it began with. And a
// conversion of it cut off part-way, its journal written, must be put back
// byte for byte by the next run.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "convert.h"
#include "fileloop.h"
#include "journal.h"
#include "run.h"
#include "scratch.h"

namespace {

std::string dir, path;
PRMS prms; // the switches of the next run

// A fresh run with prms over the recording.
FileOutcome run_once()
{
    Run run;
    run.switches = prms;
    run_settle(run);
    return handle_match(run, find_matches(path).at(0));
}

void remove_scratch()
{
    unlink(path.c_str());
    rmdir(dir.c_str());
}

void violated(const char *what, std::size_t size)
{
    std::fprintf(stderr, "fuzz_convert: %s (input of %zu bytes)\n", what, size);
    remove_scratch(); // libFuzzer keeps the input as a crash file
    std::abort();
}

std::vector<unsigned char> contents()
{
    std::vector<unsigned char> b;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return b;
    unsigned char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        b.insert(b.end(), buf, buf + n);
    close(fd);
    return b;
}

// The scratch folder holds the recording alone: every journal is gone.
bool only_the_recording()
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    bool only = true;
    while (const struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        only = only && (n == "." || n == ".." || n == "rec.adf");
    }
    closedir(d);
    return only;
}

// The bytes a complete conversion makes of b, or false if b is nothing
// this tool converts (too short, packed, another coding, samples missing).
bool conversion_of(const std::vector<unsigned char> &b, std::vector<unsigned char> &out)
{
    if (b.size() < 98 || b[1] != 'N' || b[2] != 0 || (b[3] != 0 && b[3] != 0x08))
        return false; // ictln (bytes 2 and 3) is 0 or 2048 only
    bool to_offset = b[3] == 0;
    std::int32_t lenpnt = std::int32_t(b[16] | b[17] << 8 | b[18] << 16 | std::uint32_t(b[19]) << 24);
    std::int64_t words = lenpnt > 0 ? lenpnt : 0;
    if (512 + 2 * words > std::int64_t(b.size()) && words > 0)
        return false;
    out = b;
    out[3] = to_offset ? 0x08 : 0;
    for (std::int64_t w = 0; w < words; w++) {
        std::size_t at = std::size_t(512 + 2 * w);
        unsigned v = (b[at] | b[at + 1] << 8) + (to_offset ? 2048u : 65536u - 2048u);
        out[at] = static_cast<unsigned char>(v);
        out[at + 1] = static_cast<unsigned char>(v >> 8);
    }
    return true;
}

void put(const std::vector<unsigned char> &b, std::size_t at, std::size_t n)
{
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0 || pwrite(fd, b.data() + at, n, off_t(at)) != ssize_t(n) || close(fd) != 0)
        violated("cannot write the recording", b.size());
}

// A conversion cut off: the journal written, the in-progress mark in the
// header, the first units converted (as many as the input's last byte says)
// and the rest not. A run that declines the question must first put every
// byte back and remove the journal.
void interrupted(const std::vector<unsigned char> &before, const std::vector<unsigned char> &conv)
{
    put(before, 0, before.size());
    OpenedFile f;
    Journal j;
    folderhandle d;
    if (!platform_fileops.open_folder(dir.c_str(), &d) || !platform_fileops.open_at(d, "rec.adf", false, &f, nullptr))
        violated("cannot open the recording", before.size());
    JournalWrite w = journal_write(&j, d, f.handle, f.id, "rec.adf", before.data(), f.size);
    platform_fileops.close(f.handle);
    platform_fileops.close_folder(d);
    if (w != JournalWrite::ok)
        violated("the journal could not be written", before.size());
    std::vector<unsigned char> mixed = conv;
    mixed[3] = static_cast<unsigned char>(conv[3] | 0x40); // 16384 + the target
    std::int32_t lenpnt = std::int32_t(conv[16] | conv[17] << 8 | conv[18] << 16 | std::uint32_t(conv[19]) << 24);
    std::size_t area = 2 * std::size_t(lenpnt); // converted, so 0 <= lenpnt and it fits
    std::size_t units = (area + 511) / 512, cut = before.back() % (units + 1);
    std::size_t end = 512 + cut * 512 < before.size() ? 512 + cut * 512 : before.size();
    std::copy(before.begin() + long(end), before.end(), mixed.begin() + long(end));
    put(mixed, 0, mixed.size());
    prms = PRMS{0, 0, 0, 0}; // the question comes, and no key answers it
    run_once();
    prms = PRMS{1, 0, 0, 0};
    if (contents() != before)
        violated("an interrupted conversion was not put back", before.size());
    if (!only_the_recording())
        violated("the journal of an interrupted conversion stayed", before.size());
}

// Whether every sample word of a recording lies in its header's coding's
// 12-bit range: -2048..2047 signed, or 0..4095 unsigned.
bool samples_fit(const std::vector<unsigned char> &b)
{
    bool offset = b[2] == 0 && b[3] == 0x08;
    std::int32_t lenpnt = std::int32_t(b[16] | b[17] << 8 | b[18] << 16 | std::uint32_t(b[19]) << 24);
    for (std::int32_t w = 0; w < lenpnt; w++) {
        unsigned v = b[std::size_t(512 + 2 * w)] | b[std::size_t(512 + 2 * w + 1)] << 8;
        if (offset ? v > 4095 : (v > 2047 && v < 0xF800))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // No key is ever waiting, and the program's texts go nowhere (libFuzzer
    // reports on standard error).
    int nul = open("/dev/null", O_RDWR);
    if (nul < 0 || dup2(nul, 0) < 0 || dup2(nul, 1) < 0)
        violated("cannot put /dev/null on standard input and output", 0);
    close(nul);
    std::string tmpl = scratch_template("fuzz_convert");
    const char *d = mkdtemp(&tmpl[0]);
    if (!d)
        violated("cannot make a scratch directory", 0);
    dir = d;
    path = dir + "/rec.adf";
    std::atexit(remove_scratch);
    prms = PRMS{1, 0, 0, 0};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::vector<unsigned char> before(data, data + size);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, data, size) != ssize_t(size) || close(fd) != 0)
        violated("cannot write the recording", size);

    // Every other input with --check: then only a file whose every word
    // fits its header's coding may be converted; and every other one with
    // --keep-time, from a time long ago.
    prms.check = size > 0 && (data[size - 1] & 0x80);
    prms.keep_time = size > 0 && (data[size - 1] & 0x40);
    const struct timespec long_ago[2] = {{981173106, 123456789}, {981173106, 123456789}};
    if (utimensat(AT_FDCWD, path.c_str(), long_ago, 0) != 0)
        violated("cannot give the recording a time", size);
    FileOutcome outcome = run_once();
    const bool checked = prms.check, kept = prms.keep_time;
    prms.check = prms.keep_time = 0;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        violated("the recording is gone", size);
    if (kept && (st.st_mtim.tv_sec != long_ago[1].tv_sec || st.st_mtim.tv_nsec != long_ago[1].tv_nsec))
        violated("with --keep-time the file's time changed", size);

    if (!only_the_recording())
        violated("a journal or another file was left beside the recording", size);
    const std::vector<unsigned char> after = contents();
    std::vector<unsigned char> conv;
    if (after.size() != size)
        violated("the file's length changed", size);
    if (after == before)
        return 0;
    if (!conversion_of(before, conv))
        violated("a file this tool does not convert was changed", size);
    if (after != conv)
        violated("the file is neither as it was nor exactly converted", size);
    if (outcome != FileOutcome::done)
        violated("a converted file was reported as not done", size);
    if (checked && !samples_fit(before))
        violated("with --check a file whose samples do not fit its coding was converted", size);
    interrupted(before, conv);
    return 0;
}
