// The command line of a run read: its switches, its record's and its
// undo's logs, its patterns; what is wrong with it said.
#include "command.h"

#include <cstdint>
#include <cstring>

#include "filename.h"
#include "messages.h"
#include "output.h"
#include "turn.h"

static const int most_jobs = 64;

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
static bool take_number_switch(PRMS &prms, const char *arg, bool *said)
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
// would otherwise search for a file named 4. A constant table.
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

// Reads one switch into c; prints the error and returns false if bad.
static bool take_switch(Command &c, const char *arg)
{
    PRMS &prms = c.switches;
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
        c.log_name = arg + 6;
        return true;
    }
    if (arg[1] == '-' && arg[2] != '\0') {
        bool said = false;
        if (take_number_switch(prms, arg, &said))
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
static int undo_request(Command &c, int argc, char **argv)
{
    int undo = 0;
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; i++)
        undo = undo || std::strncmp(argv[i], "--undo=", 7) == 0;
    if (!undo)
        return 0;
    bool list = false;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (std::strncmp(a, "--undo=", 7) == 0 && !c.undo_name)
            c.undo_name = a + 7;
        else if (std::strncmp(a, "--log=", 6) == 0 && !c.log_name)
            c.log_name = a + 6;
        else if (std::strcmp(a, "--list") == 0 && !list)
            list = true;
        else
            return -1;
    }
    c.switches.list = list;
    c.switches.yes = 1; // as a -y run
    return 1;
}

int read_command(int argc, char **argv, Command *c)
{
    if (argc < 2)
        return usage();
    int info = info_request(argc, argv);
    if (info >= 0)
        return info;
    int undo = undo_request(*c, argc, argv);
    if (undo < 0)
        return usage();
    if (undo)
        return -1;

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
        if (!take_switch(*c, argv[first]))
            return 1;
        first++;
    }
    c->patterns.assign(1, argv[first]);
    for (int i = first + 1; i < argc; i++) {
        if (!ended && std::strcmp(argv[i], "--") == 0) {
            ended = true;
            continue;
        }
        if (!ended && argv[i][0] == '-') {
            say(MSG_INVALID_SWITCH, printable(argv[i]).c_str());
            return usage();
        }
        c->patterns.push_back(argv[i]);
    }
    // A file reached twice (two patterns, a link) may fall into two shards:
    // with a direction a second run leaves it alone, without one it would
    // convert it back.
    const PRMS &prms = c->switches;
    if (prms.shards && !prms.list && !prms._2s2offset && !prms.offset22s) {
        say(MSG_SHARD_NEEDS_DIRECTION);
        return usage();
    }
    return -1;
}
