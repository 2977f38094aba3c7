// signflip: changes the sample coding of ADF recordings in place, from two's
// complement to offset binary or back.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "account.h"
#include "batch.h"
#include "console.h"
#include "cpus.h"
#include "fileio.h"
#include "filename.h"
#include "fileloop.h"
#include "messages.h"
#include "output.h"
#include "pool.h"
#include "recovery.h"
#include "runlog.h"
#include "shard.h"
#include "status.h"
#include "survey.h"
#include "undo.h"

static const int most_jobs = 64;
static const char *log_name;  // --log=FILE
static const char *undo_name; // --undo=FILE
static bool stopped;          // the user chose to abort

static int usage()
{
    say(MSG_USAGE);
    return 1;
}

// --help or --version among the arguments before a "--": the first wins.
// Returns 0 if the run is to stop with status 0 after it, -1 otherwise.
static int info_request(int argc, char **argv)
{
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; i++) {
        if (std::strcmp(argv[i], "--help") == 0) {
            say(MSG_USAGE);
            say(MSG_LONG_OPTIONS);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0)
            return 0;
    }
    return -1;
}

// A decimal number of digits only, 1 to most, read up to *end (the end of
// the text or the first character that is no digit); 0 if there is none
// or it is out of range.
static std::uint32_t count(const char *text, std::uint32_t most, const char **end)
{
    std::uint64_t v = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + std::uint64_t(*p - '0');
        if (v > most)
            return 0;
    }
    *end = p;
    return p == text ? 0 : std::uint32_t(v);
}

// --jobs=N and --shard=K/N; false if arg is neither or out of range
// (said for --jobs=, left to the caller otherwise).
static bool take_number_switch(const char *arg, bool *said)
{
    const char *end = nullptr;
    if (std::strncmp(arg, "--jobs=", 7) == 0) {
        std::uint32_t n = count(arg + 7, most_jobs, &end);
        if (n == 0 || *end != '\0') {
            say(MSG_JOBS_RANGE);
            *said = true;
            return false;
        }
        prms.jobs = int(n);
        return true;
    }
    if (std::strncmp(arg, "--shard=", 8) == 0) {
        std::uint32_t k = count(arg + 8, UINT32_MAX, &end);
        if (k == 0 || *end != '/')
            return false;
        std::uint32_t n = count(end + 1, UINT32_MAX, &end);
        if (n == 0 || *end != '\0' || k > n)
            return false;
        prms.shard = k;
        prms.shards = n;
        return true;
    }
    return false;
}

// One of the letters of -2, -o and -y, in either case.
static bool switch_letter(char c)
{
    char l = char(lower_ascii(static_cast<unsigned char>(c)));
    return l == '2' || l == 'o' || l == 'y';
}

// The long options that take a value, and how that is written: "--jobs 4"
// would otherwise search for a file named 4.
static const char *const valued_options[][2] = {
    {"--jobs", "--jobs=N"}, {"--log", "--log=FILE"}, {"--undo", "--undo=FILE"}, {"--shard", "--shard=K/N"}};

// An invalid long option among the switches, said with its right form
// where it is one of those without its "=".
static void say_invalid_long(const char *arg)
{
    for (const auto &o : valued_options)
        if (std::strcmp(arg, o[0]) == 0) {
            say(MSG_NEEDS_EQUALS, arg, o[1]);
            return;
        }
    say(MSG_INVALID_SWITCH, printable(arg).c_str());
}

// Reads one switch into prms; prints the error and returns false if bad.
static bool take_switch(const char *arg)
{
    if (std::strcmp(arg, "--list") == 0) {
        prms.list = 1;
        return true;
    }
    if (std::strcmp(arg, "--check") == 0) {
        prms.check = 1;
        return true;
    }
    if (std::strcmp(arg, "--keep-time") == 0) {
        prms.keep_time = 1;
        return true;
    }
    if (std::strncmp(arg, "--log=", 6) == 0) {
        log_name = arg + 6;
        return true;
    }
    if (arg[1] == '-' && arg[2] != '\0') {
        bool said = false;
        if (take_number_switch(arg, &said))
            return true;
        if (!said)
            say_invalid_long(arg);
        usage();
        return false;
    }
    // A group of switch letters (-y2, -oy) sets each of them; any other
    // argument counts by its first letter alone (-yes is -y, -2x is -2).
    std::size_t n = std::strlen(arg + 1);
    bool group = n > 0;
    for (std::size_t i = 1; i <= n; i++)
        group = group && switch_letter(arg[i]);
    std::size_t letters = group ? n : 1; // "-" alone is invalid below
    for (std::size_t i = 1; i <= letters; i++) {
        switch (lower_ascii(static_cast<unsigned char>(arg[i]))) {
        case '2':
            prms._2s2offset = 1;
            break;
        case 'o':
            prms.offset22s = 1;
            break;
        case 'y':
            prms.yes = 1;
            break;
        default:
            say(MSG_INVALID_SWITCH, printable(arg).c_str());
            usage();
            return false;
        }
    }
    if (prms._2s2offset && prms.offset22s) {
        say(MSG_BOTH_SWITCHES);
        return false;
    }
    return true;
}

// An --undo=FILE before any "--" makes the command line an undo's: every
// argument --undo=, --log= or --list, each once. Returns 0 for no undo,
// 1 for an undo, -1 for a bad undo command line.
static int undo_request(int argc, char **argv)
{
    int undo = 0;
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; i++)
        undo = undo || std::strncmp(argv[i], "--undo=", 7) == 0;
    if (!undo)
        return 0;
    bool list = false;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (std::strncmp(a, "--undo=", 7) == 0 && !undo_name)
            undo_name = a + 7;
        else if (std::strncmp(a, "--log=", 6) == 0 && !log_name)
            log_name = a + 6;
        else if (std::strcmp(a, "--list") == 0 && !list)
            list = true;
        else
            return -1;
    }
    prms.list = list;
    prms.yes = 1; // as a -y run
    return 1;
}

// Every entry of one search (or of the undo), as the run was asked;
// false once the user has chosen to abort.
static bool handle_all(std::vector<Match> matches, int *status)
{
    if (prms.shards) {
        std::vector<Match> mine;
        for (Match &m : matches)
            if (in_shard(m, prms.shard, prms.shards))
                mine.push_back(std::move(m));
        matches.swap(mine);
    }
    FileOutcome outcome = prms.list ? survey_matches(matches) : handle_matches(matches);
    if (outcome == FileOutcome::aborted) {
        stopped = true;
        *status = 1;
        return false;
    }
    if (outcome == FileOutcome::failed)
        *status = 2;
    return true;
}

// The record, once the command line is read; false, said, if it cannot be had.
static bool open_record(int argc, char **argv)
{
    if (log_name && !runlog_open(log_name, argc, argv)) {
        say(MSG_CANNOT_OPEN_LOG, printable(log_name).c_str());
        return false;
    }
    account_start(prms.list, prms.check, !prms._2s2offset && !prms.offset22s && !undo_name);
    status_start(prms.yes && !prms.list);
    return true;
}

// The undo: the logged files converted back, as a -y run over them.
static int run_undo(int argc, char **argv)
{
    std::vector<Match> matches;
    UndoStart start = undo_begin(undo_name, &matches);
    if (start == UndoStart::cannot_open) {
        say(MSG_CANNOT_OPEN_LOG, printable(undo_name).c_str());
        return 1;
    }
    if (start == UndoStart::not_a_log || start == UndoStart::others) {
        say(MSG_NOT_A_LOG, printable(undo_name).c_str());
        if (start == UndoStart::others)
            say(MSG_LOG_OTHERS, printable(undo_name).c_str());
        return 2;
    }
    if (!open_record(argc, argv))
        return 1;
    int status = 0;
    if (handle_all(matches, &status) && !prms.list)
        recovery_finish();
    return status;
}

// The whole run but its start and its end; returns the exit status.
static int run(int argc, char **argv)
{
    say(MSG_BANNER1);
    say(MSG_BANNER2);
    if (argc < 2)
        return usage();
    int info = info_request(argc, argv);
    if (info >= 0)
        return info;
    int undo = undo_request(argc, argv);
    if (undo < 0)
        return usage();
    reserve_open_files(batch_open_files()); // while this is the only thread
    search_share(pool_run); // a large folder's files are looked up on the pool
    if (undo) {
        pool_set_threads(default_jobs());
        return run_undo(argc, argv);
    }

    // Switches run up to the first argument without a leading '-', or up to
    // a "--"; the last argument is a pattern even so. After the first
    // pattern no switch may stand, but for a "--", which ends them there:
    // a switch out of place would otherwise be searched for as a name once
    // the patterns before it were converted.
    int first = 1;
    bool ended = false; // a "--" was met
    while (first < argc - 1 && argv[first][0] == '-') {
        if (std::strcmp(argv[first], "--") == 0) {
            first++;
            ended = true;
            break;
        }
        if (!take_switch(argv[first]))
            return 1;
        first++;
    }
    std::vector<const char *> patterns{argv[first]};
    for (int i = first + 1; i < argc; i++) {
        if (!ended && std::strcmp(argv[i], "--") == 0) {
            ended = true;
            continue;
        }
        if (!ended && argv[i][0] == '-') {
            say(MSG_INVALID_SWITCH, printable(argv[i]).c_str());
            return usage();
        }
        patterns.push_back(argv[i]);
    }
    // A file reached twice (two patterns, a link) may fall into two shards:
    // with a direction a second run leaves it alone, without one it would
    // convert it back.
    if (prms.shards && !prms.list && !prms._2s2offset && !prms.offset22s) {
        say(MSG_SHARD_NEEDS_DIRECTION);
        return usage();
    }
    if (prms.jobs == 0)
        prms.jobs = default_jobs();
    pool_set_threads(prms.jobs);
    if (!open_record(argc, argv))
        return 1;

    int status = 0;
    for (std::size_t i = 0; i < patterns.size() && handle_all(find_matches(patterns[i]), &status); i++) {
    }
    return status;
}

int main(int argc, char **argv)
{
    console_start(argc, argv);
    int status = run(argc, argv);
    // A file whose samples do not fit its header's coding (--check) makes
    // the status 3 where nothing else made it 1 or 2.
    if (status == 0 && account_at_odds() > 0)
        status = 3;
    if (!runlog_end(status) && (status == 0 || status == 3))
        status = 2;
    status_end();
    account_end(stopped);
    return output_finish(status);
}
