// signflip: changes the sample coding of ADF recordings in place, from two's
// complement to offset binary or back.
#include <cstdio>
#include <cstring>

#include "console.h"
#include "filename.h"
#include "fileloop.h"
#include "messages.h"
#include "output.h"
#include "survey.h"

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

// Reads one switch into prms; prints the error and returns false if bad.
static bool take_switch(const char *arg)
{
    if (std::strcmp(arg, "--list") == 0) {
        prms.list = 1;
        return true;
    }
    switch (lower_ascii(static_cast<unsigned char>(arg[1]))) {
    case '2':
        prms._2s2offset = 1;
        break;
    case 'o':
        prms.offset22s = 1;
        break;
    case 'y':
        prms.yes = 1;
        return true;
    default:
        say(MSG_INVALID_SWITCH, printable(arg).c_str());
        usage();
        return false;
    }
    if (prms._2s2offset && prms.offset22s) {
        say(MSG_BOTH_SWITCHES);
        return false;
    }
    return true;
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

    // The last argument is always a pattern; before it, switches run up to
    // the first argument without a leading '-', or up to a "--".
    int first = 1;
    while (first < argc - 1 && argv[first][0] == '-') {
        if (std::strcmp(argv[first], "--") == 0) {
            first++;
            break;
        }
        if (!take_switch(argv[first]))
            return 1;
        first++;
    }

    int status = 0;
    for (int i = first; i < argc; i++) {
        std::vector<Match> matches = find_matches(argv[i]);
        FileOutcome outcome = prms.list ? survey_matches(matches) : handle_matches(matches);
        if (outcome == FileOutcome::aborted)
            return 1;
        if (outcome == FileOutcome::failed)
            status = 2;
    }
    return status;
}

int main(int argc, char **argv)
{
    console_start(argc, argv);
    return output_finish(run(argc, argv));
}
