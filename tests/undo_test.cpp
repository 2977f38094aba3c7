// The log reader of --undo=: which runs of a log an undo takes, and their
// conversions in order, on logs made of the record's own lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "report.h"
#include "runlog.h"
#include "undo.h"

namespace {

const std::string cwd = "/data";

std::string run_line(const std::string &id, const std::vector<std::string> &args, const std::string &folder = cwd)
{
    return runlog_run_line(id, args, folder) + "\n";
}

// A conversion of path by run id; mtime tells two recordings of one path apart.
std::string converted(const std::string &id, const std::string &path, std::int64_t mtime = 1)
{
    EntryReport r;
    r.kind = EntryKind::converted;
    r.path = path;
    r.abs = cwd + "/" + path;
    r.after = true;
    r.id = FileId{1, 2};
    r.size = 612;
    r.mtime = mtime;
    return runlog_entry_line(id, r) + "\n";
}

std::string skipped(const std::string &id, const std::string &path)
{
    EntryReport r;
    r.path = path;
    r.abs = cwd + "/" + path;
    r.text = "\n<" + path + "> is already offset binary";
    return runlog_entry_line(id, r) + "\n";
}

std::string end_line(const std::string &id) { return "{\"run\":\"" + id + "\",\"end\":0}\n"; }

std::vector<std::string> shard(int k, int n = 4)
{
    return {"-y", "-2", "--shard=" + std::to_string(k) + "/" + std::to_string(n), "lab/**/*.adf"};
}

// The paths (with their mtimes) an undo of the log takes, or {"no log"}.
std::vector<std::string> taken(const std::string &log)
{
    LoggedRun run;
    if (!parse_log(log.data(), log.size(), &run))
        return {"no log"};
    std::vector<std::string> out;
    for (const LoggedFile &f : run.converted)
        out.push_back(f.path + "@" + std::to_string(f.mtime));
    return out;
}

TEST(UndoLog, ShardsWrittenAtOnceAreTakenTogetherInTheOrderOfTheirLines)
{
    std::string log = run_line("s1", shard(1)) + run_line("s2", shard(2)) + converted("s2", "b") +
                      converted("s1", "a") + run_line("s3", shard(3)) + skipped("s1", "c") + converted("s3", "d") +
                      end_line("s2") + converted("s1", "e") + end_line("s1") + end_line("s3");
    EXPECT_EQ((std::vector<std::string>{"b@1", "a@1", "d@1", "e@1"}), taken(log));
    LoggedRun run;
    ASSERT_TRUE(parse_log(log.data(), log.size(), &run));
    EXPECT_EQ("s3", run.id);
    EXPECT_EQ(cwd, run.cwd);
}

TEST(UndoLog, ARetriedShardIsTakenWithItsFirstAttemptAndATwiceConvertedFileTwice)
{
    // The first attempt of shard 2 was killed: no end line.
    std::string log = run_line("s1", shard(1)) + converted("s1", "a") + end_line("s1") + run_line("s2", shard(2)) +
                      converted("s2", "b", 5) + run_line("s2b", shard(2)) + skipped("s2b", "b") +
                      converted("s2b", "new") + end_line("s2b") + run_line("s2c", shard(2)) +
                      converted("s2c", "b", 9) + end_line("s2c");
    // Every recording, in order: the undo keeps the last of each path.
    EXPECT_EQ((std::vector<std::string>{"a@1", "b@5", "new@1", "b@9"}), taken(log));
}

TEST(UndoLog, OnlyTheRunsOfTheLastShardedCommandBackToAnotherRun)
{
    const std::string a = converted("a", "a"), b = converted("b", "b"), c = converted("c", "c");
    const std::vector<std::string> other = {"-y", "-2", "more/*.adf"};
    const struct {
        const char *what;
        std::vector<std::string> first, second; // the args of runs b and c
        std::string second_cwd;
        std::vector<std::string> taken;
    } cases[] = {
        {"shards all three", shard(2), shard(3), cwd, {"a@1", "b@1", "c@1"}},
        {"the last without a shard", shard(2), {"-y", "-2", "lab/**/*.adf"}, cwd, {"c@1"}},
        {"another run between", other, shard(3), cwd, {"c@1"}},
        {"the last from another folder", shard(2), shard(3), "/elsewhere", {"c@1"}},
        {"the last with another switch", shard(2), {"-y", "-2", "--jobs=2", "--shard=3/4", "lab/**/*.adf"}, cwd,
         {"c@1"}},
        {"the last with another pattern", shard(2), {"-y", "-2", "--shard=3/4", "lab/*.adf"}, cwd, {"c@1"}},
        {"the last with its switches in another order", shard(2), {"-2", "-y", "--shard=3/4", "lab/**/*.adf"}, cwd,
         {"c@1"}},
        {"shards of another count", shard(2), shard(1, 2), cwd, {"a@1", "b@1", "c@1"}},
        {"a shard switch twice", shard(2), {"-y", "-2", "--shard=3/4", "--shard=3/4", "lab/**/*.adf"}, cwd,
         {"c@1"}},
        // Not switches: after "--", or the last argument alone.
        {"after a double dash", {"-y", "-2", "--", "--shard=1/2"}, {"-y", "-2", "--", "--shard=2/2"}, cwd, {"c@1"}},
        {"the last argument", {"--shard=1/2"}, {"--shard=2/2"}, cwd, {"c@1"}},
    };
    for (const auto &k : cases) {
        std::string log = run_line("a", {"-y", "-2", "--shard=1/4", "lab/**/*.adf"}) + a + end_line("a") +
                          run_line("b", k.first) + b + end_line("b") + run_line("c", k.second, k.second_cwd) + c +
                          end_line("c");
        EXPECT_EQ(k.taken, taken(log)) << k.what;
    }
}

TEST(UndoLog, ShardsAreOneCommandByTheBytesOfTheirArguments)
{
    // "d\\x01" (a backslash and "x01") and "d" 0x01 both show as d\x01.
    std::vector<std::string> typed = shard(1), control = shard(2);
    typed.back() = "d\\x01/*.adf";
    control.back() = "d\x01/*.adf";
    std::string la = runlog_run_line("a", typed, cwd), lb = runlog_run_line("b", control, cwd);
    auto shown = [](const std::string &l) { // the pattern as the line shows it
        std::size_t at = l.find("\"d");
        return l.substr(at, l.find(']', at) - at);
    };
    EXPECT_EQ(shown(la), shown(lb));
    EXPECT_EQ(std::string::npos, la.find("args_hex"));
    EXPECT_NE(std::string::npos, lb.find("\"args_hex\":[null,null,null,\"" + to_hex(control.back()) + "\"]")) << lb;
    std::string log = la + "\n" + converted("a", "a") + lb + "\n" + converted("b", "b");
    EXPECT_EQ((std::vector<std::string>{"b@1"}), taken(log));
    LoggedRun run;
    ASSERT_TRUE(parse_log(log.data(), log.size(), &run));
    EXPECT_EQ(control, run.args);
    // The same command with its bytes alike: one command.
    std::string again = run_line("a", control) + converted("a", "a") + run_line("b", control) + converted("b", "b");
    EXPECT_EQ((std::vector<std::string>{"a@1", "b@1"}), taken(again));
}

TEST(UndoLog, ALineWithoutArgsHexHasItsArgumentsAsShown)
{
    // An older record: no args_hex, so two runs shown alike are one
    // command, whatever their bytes were.
    std::string a = "{\"run\":\"a\",\"args\":[\"-y\",\"-2\",\"--shard=1/2\",\"d\\\\x01/*.adf\"],\"version\":\"1.01\","
                    "\"cwd\":\"/data\"}\n";
    std::string b = a;
    b.replace(b.find("\"a\""), 3, "\"b\"");
    b.replace(b.find("1/2"), 3, "2/2");
    EXPECT_EQ((std::vector<std::string>{"a@1", "b@1"}), taken(a + converted("a", "a") + b + converted("b", "b")));
    LoggedRun run;
    std::string log = a + converted("a", "a");
    ASSERT_TRUE(parse_log(log.data(), log.size(), &run));
    EXPECT_EQ((std::vector<std::string>{"-y", "-2", "--shard=1/2", "d\\x01/*.adf"}), run.args);
}

TEST(UndoLog, ArgsHexThatIsNotOneForEachArgumentIsNoLog)
{
    const std::string head = "{\"run\":\"a\",\"args\":[\"-y\",\"d\\\\x01\"],\"version\":\"1.01\",\"args_hex\":";
    const struct {
        const char *hex;
        bool log;
    } cases[] = {
        {"[null,\"6401\"]", true}, {"[null,null]", true},   {"[null]", false},         {"[null,\"6401\",null]", false},
        {"[null,\"64x1\"]", false}, {"[null,\"641\"]", false}, {"[null,6401]", false}, {"{}", false},
        {"\"6401\"", false},
    };
    for (const auto &k : cases) {
        std::string log = head + k.hex + "}\n";
        LoggedRun run;
        EXPECT_EQ(k.log, parse_log(log.data(), log.size(), &run)) << k.hex;
    }
}

TEST(UndoLog, TheOrderOfTheRunLinesCountsNotThatOfTheirEntries)
{
    // Run x began before the shards and wrote on while they ran: it is not
    // one of them, and neither are the shards before it.
    std::string log = run_line("s0", shard(4)) + run_line("x", {"-y", "-o", "old/*.adf"}) + run_line("s1", shard(1)) +
                      converted("x", "x1") + converted("s0", "z") + converted("s1", "a") + run_line("s2", shard(2)) +
                      converted("x", "x2") + converted("s2", "b");
    EXPECT_EQ((std::vector<std::string>{"a@1", "b@1"}), taken(log));
}

// A conversion as this build records it: its time before the run and the
// hash of its content, each read back as written; a line without them (an
// earlier build's) has neither.
TEST(UndoLog, TheTimeBeforeTheRunAndTheHashAreReadBackAsWritten)
{
    EntryReport r;
    r.kind = EntryKind::converted;
    r.path = "a.adf";
    r.abs = cwd + "/a.adf";
    r.after = true;
    r.id = FileId{1, 2};
    r.size = 612;
    r.mtime = 1700000000123456789;
    std::string earlier = runlog_entry_line("a", r);
    r.before_known = true, r.mtime_before = -1; // before 1970, as a FAT time may read
    r.hashed = true, r.hash = 0x00f0e1d2c3b4a596;
    std::string now = runlog_entry_line("a", r);
    EXPECT_NE(std::string::npos, now.find(",\"mtime_before\":-1,\"hash\":\"00f0e1d2c3b4a596\"}")) << now;
    std::string log = run_line("a", {"-y", "a.adf"}) + earlier + "\n" + now + "\n";
    LoggedRun run;
    ASSERT_TRUE(parse_log(log.data(), log.size(), &run));
    ASSERT_EQ(2u, run.converted.size());
    EXPECT_FALSE(run.converted[0].before_known);
    EXPECT_FALSE(run.converted[0].hashed);
    EXPECT_TRUE(run.converted[1].before_known);
    EXPECT_EQ(-1, run.converted[1].mtime_before);
    EXPECT_TRUE(run.converted[1].hashed);
    EXPECT_EQ(0x00f0e1d2c3b4a596u, run.converted[1].hash);
    EXPECT_EQ(r.mtime, run.converted[1].mtime);
}

TEST(UndoLog, AHashOrATimeThatIsNotAsTheRecordWritesItIsNoLog)
{
    EntryReport r;
    r.kind = EntryKind::converted;
    r.path = "a.adf";
    r.abs = cwd + "/a.adf";
    r.after = true;
    r.hashed = true, r.hash = 0xabcdef0123456789;
    r.before_known = true, r.mtime_before = 5;
    const std::string good = runlog_entry_line("a", r), hash = "\"hash\":\"abcdef0123456789\"";
    const struct {
        const char *what, *from, *to;
        bool log;
    } cases[] = {
        {"as written", "", "", true},
        {"capitals", "abcdef0123456789", "ABCDEF0123456789", false},
        {"15 digits", "abcdef0123456789", "abcdef012345678", false},
        {"17 digits", "abcdef0123456789", "abcdef01234567890", false},
        {"not hexadecimal", "abcdef0123456789", "abcdefg123456789", false},
        {"a number", "\"abcdef0123456789\"", "12379813738877118345", false},
        {"null", "\"abcdef0123456789\"", "null", false},
        {"a time that is text", "\"mtime_before\":5", "\"mtime_before\":\"5\"", false},
        {"a time with a fraction", "\"mtime_before\":5", "\"mtime_before\":5.5", false},
    };
    for (const auto &k : cases) {
        std::string line = good;
        if (*k.from)
            line.replace(line.find(k.from), std::strlen(k.from), k.to);
        std::string log = run_line("a", {"-y", "a.adf"}) + line + "\n";
        LoggedRun run;
        EXPECT_EQ(k.log, parse_log(log.data(), log.size(), &run)) << k.what << ": " << line;
    }
    EXPECT_NE(std::string::npos, good.find(hash));
    std::uint64_t back;
    EXPECT_TRUE(hash_from_hex(hash_hex(0x0000000000000001), &back));
    EXPECT_EQ(1u, back);
    EXPECT_EQ("0000000000000001", hash_hex(1));
}

} // namespace
