// Runs one after another in one process, each as the program runs it
// (run_command), say, return and leave what the same runs leave as fresh
// processes of the built program: nothing of one run reaches the next.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "command.h"
#include "recordings.h"
#include "scratch.h"

namespace {

// The built signflip: SIGNFLIP_CMD, else the one built beside this test.
std::string program()
{
    const char *cmd = std::getenv("SIGNFLIP_CMD");
    return cmd && *cmd ? cmd : SIGNFLIP_PROGRAM;
}

// A recording whose every sample word lies in its coding's 12-bit range
// (offset binary 0 to 4095, 2s complement -2048 to 2047), but where
// `odd`: then every second word is 0x8000, in neither.
Bytes fitting(std::int16_t ictln, std::int32_t words, bool odd = false)
{
    Bytes b = recording(ictln, words, words, 7);
    for (std::int32_t w = 0; w < words; w++) {
        unsigned v = unsigned(w * 37) % 4096;
        if (ictln == coding_2s)
            v = (v + 65536 - 2048) % 65536;
        if (odd && w % 2)
            v = 0x8000;
        b[std::size_t(sample_offset + 2 * w)] = static_cast<unsigned char>(v);
        b[std::size_t(sample_offset + 2 * w + 1)] = static_cast<unsigned char>(v >> 8);
    }
    return b;
}

Bytes get(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put(const std::string &path, const Bytes &b)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

// Every file under root (its path below root), with its bytes.
void files_of(const std::string &root, const std::string &below, std::map<std::string, Bytes> *out)
{
    DIR *d = opendir((root + "/" + below).c_str());
    ASSERT_NE(nullptr, d) << below;
    for (dirent *e; (e = readdir(d));) {
        std::string name = e->d_name, rel = below.empty() ? name : below + "/" + name;
        struct stat st;
        if (name == "." || name == ".." || lstat((root + "/" + rel).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            files_of(root, rel, out);
        else
            (*out)[rel] = get(root + "/" + rel);
    }
    closedir(d);
}

// A record's lines with what names the tree or the moment of the run
// masked: the run's id, the working folder, absolute paths, identities
// and times of the files as the run left them.
std::string masked(const Bytes &log)
{
    static const char *const varying[] = {"run", "cwd", "abs", "volume", "index", "mtime"};
    std::string in(log.begin(), log.end()), out;
    std::size_t at = 0;
    while (at < in.size()) {
        bool hit = false;
        for (const char *key : varying) {
            std::string head = std::string("\"") + key + "\":";
            if (in.compare(at, head.size(), head) != 0)
                continue;
            std::size_t end = at + head.size();
            if (end < in.size() && in[end] == '"') { // a string value
                std::size_t close = in.find('"', end + 1);
                end = close == std::string::npos ? in.size() : close + 1;
            } else { // a number, perhaps negative
                if (end < in.size() && in[end] == '-')
                    ++end;
                while (end < in.size() && in[end] >= '0' && in[end] <= '9')
                    ++end;
            }
            out += head + "*";
            at = end;
            hit = true;
            break;
        }
        if (!hit)
            out += in[at++];
    }
    return out;
}

// What a run said and returned.
struct Ran {
    std::string out;
    int status = -1;
};

// The run of args (after the program's name) in folder `in`, in this process.
Ran in_process(const std::string &in, const std::vector<std::string> &args)
{
    std::vector<std::string> words = {"signflip"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    char here[4096];
    Ran r;
    EXPECT_NE(nullptr, getcwd(here, sizeof here));
    EXPECT_EQ(0, chdir(in.c_str()));
    r.status = run_command(int(words.size()), argv.data(), &r.out);
    EXPECT_EQ(0, chdir(here));
    return r;
}

// The same run as a fresh process of the built program, its output to a
// file, no key ever waiting.
Ran fresh_process(const std::string &in, const std::vector<std::string> &args, const std::string &scratch)
{
    std::string prog = program(), out = scratch + "/out";
    std::vector<std::string> words = {prog};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    Ran r;
    pid_t child = fork();
    if (child == 0) {
        int nul = open("/dev/null", O_RDONLY), fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (nul < 0 || fd < 0 || dup2(nul, 0) < 0 || dup2(fd, 1) < 0 || chdir(in.c_str()) != 0)
            _exit(120);
        execv(prog.c_str(), argv.data());
        _exit(121);
    }
    int status = 0;
    EXPECT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    r.status = WEXITSTATUS(status);
    Bytes b = get(out);
    r.out.assign(b.begin(), b.end());
    std::remove(out.c_str());
    return r;
}

class InProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        int nul = open("/dev/null", O_RDONLY);
        ASSERT_GE(nul, 0);
        ASSERT_EQ(0, dup2(nul, 0)); // no key is ever waiting
        close(nul);
        process_start(); // as main does, once
    }
    void SetUp() override
    {
        std::string tmpl = scratch_template("runs_test");
        ASSERT_NE(nullptr, mkdtemp(&tmpl[0]));
        scratch = tmpl;
        for (const char *tree : {"/here", "/fresh"})
            for (const char *sub : {"", "/conv", "/list"})
                ASSERT_EQ(0, mkdir((scratch + tree + sub).c_str(), 0700));
    }
    void TearDown() override { ASSERT_EQ(0, std::system(("rm -rf '" + scratch + "'").c_str())); }

    // The same recording in both trees, with the same time.
    void both(const std::string &rel, const Bytes &b)
    {
        for (const char *tree : {"/here", "/fresh"}) {
            std::string path = scratch + tree + "/" + rel;
            put(path, b);
            const struct timespec long_ago[2] = {{981173106, 123456789}, {981173106, 123456789}};
            ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), long_ago, 0));
        }
    }

    std::string scratch;
};

// A -y conversion that keeps a record, a survey with --check of another
// folder, the undo of the first, and a survey of the first folder, one
// after another: each says what a fresh process says, returns its status,
// and leaves the same files (the record alike but for what names the tree
// or the time).
TEST_F(InProcess, EachRunInOneProcessIsTheRunOfAFreshProcess)
{
    both("conv/a.adf", fitting(coding_2s, 300));
    both("conv/b.adf", fitting(coding_offset, 700000)); // more than a chunk
    Bytes packed = fitting(coding_2s, 10);
    packed[1] = 'P'; // left alone, said
    both("conv/c.adf", packed);
    both("list/d.adf", fitting(coding_2s, 500));
    both("list/e.adf", fitting(coding_offset, 400, true)); // at odds with its header
    both("list/f.adf", fitting(coding_offset, 0));
    const std::vector<std::vector<std::string>> runs = {
        {"-y", "--log=run.log", "conv/*.adf"},
        {"--list", "--check", "list/*.adf", "conv/a.adf"},
        {"--undo=run.log"},
        {"--list", "conv/*.adf"}, // conv/a.adf was listed by the second run: listed again
    };
    const int statuses[] = {0, 3, 0, 0};
    const Bytes conv_before = get(scratch + "/here/conv/b.adf");
    for (std::size_t k = 0; k < runs.size(); k++) {
        SCOPED_TRACE("run " + std::to_string(k + 1));
        Ran here = in_process(scratch + "/here", runs[k]);
        Ran fresh = fresh_process(scratch + "/fresh", runs[k], scratch);
        EXPECT_EQ(fresh.out, here.out);
        EXPECT_EQ(statuses[k], fresh.status) << fresh.out;
        EXPECT_EQ(fresh.status, here.status);
        std::map<std::string, Bytes> left_here, left_fresh;
        files_of(scratch + "/here", "", &left_here);
        files_of(scratch + "/fresh", "", &left_fresh);
        ASSERT_EQ(left_fresh.size(), left_here.size());
        for (const auto &f : left_fresh) {
            ASSERT_TRUE(left_here.count(f.first)) << f.first;
            if (f.first == "run.log")
                EXPECT_EQ(masked(f.second), masked(left_here[f.first]));
            else
                EXPECT_TRUE(f.second == left_here[f.first]) << f.first << " differs";
        }
    }
    // The runs did what they say: the conversion undone, the survey wrote nothing.
    EXPECT_TRUE(conv_before == get(scratch + "/here/conv/b.adf"));
    for (const char *tree : {"/here", "/fresh"}) {
        struct stat st;
        ASSERT_EQ(0, stat((scratch + tree + "/conv/a.adf").c_str(), &st));
        EXPECT_EQ(981173106, st.st_mtim.tv_sec) << tree << ": the undo gave back its time";
    }
}

} // namespace
