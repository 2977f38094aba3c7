#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "filename.h"
#include "scratch.h"

namespace {

// A scratch directory, entered for the test and removed after it.
class Files : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = scratch_template("filename_test");
        ASSERT_NE(nullptr, mkdtemp(&tmpl[0]));
        root = tmpl;
        char cwd[4096];
        ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
        old_cwd = cwd;
        ASSERT_EQ(0, chdir(root.c_str()));
    }
    void TearDown() override
    {
        ASSERT_EQ(0, chdir(old_cwd.c_str()));
        ASSERT_EQ(0, std::system(("rm -rf '" + root + "'").c_str()));
    }
    static void touch(const std::string &path) { std::ofstream(path) << "x"; }
    static std::vector<std::string> all(const std::string &pattern)
    {
        std::vector<std::string> out;
        for (const char *p = filenames(1, pattern.c_str()); p; p = filenames(0, pattern.c_str()))
            out.emplace_back(p);
        return out;
    }
    std::string root, old_cwd;
};

using V = std::vector<std::string>;

TEST_F(Files, MatchesWildcardsWithoutRegardToCaseInNameOrder)
{
    for (const char *n : {"RUN1.ADF", "run2.adf", "Run10.Adf", "run1.adf_old", "notes.txt", "r.adf"})
        touch(n);
    EXPECT_EQ((V{"RUN1.ADF", "Run10.Adf", "r.adf", "run2.adf"}), all("*.adf"));
    EXPECT_EQ((V{"RUN1.ADF", "run2.adf"}), all("run?.adf"));
    EXPECT_EQ((V{"RUN1.ADF", "Run10.Adf", "run1.adf_old"}), all("R*1*"));
    EXPECT_EQ((V{"RUN1.ADF"}), all("run1.ADF")); // no exact file: matched by the rule
    EXPECT_EQ((V{}), all("*.dat"));
}

TEST_F(Files, QuestionMarkTakesOneUtf8Character)
{
    touch("m\xC3\xA9su.adf"); // "mésu.adf"
    EXPECT_EQ((V{"m\xC3\xA9su.adf"}), all("m?su.adf"));
    EXPECT_EQ((V{}), all("m??su.adf"));
    EXPECT_EQ((V{"m\xC3\xA9su.adf"}), all("*?su.adf"));
}

TEST_F(Files, ExactNameIsThatFileAlone)
{
    touch("a*b.adf");
    touch("axb.adf");
    touch("RUN1.ADF");
    touch("run1.adf");
    EXPECT_EQ((V{"a*b.adf"}), all("a*b.adf"));
    EXPECT_EQ((V{"run1.adf"}), all("run1.adf"));
    EXPECT_EQ((V{"./RUN1.ADF"}), all("./RUN1.ADF"));
}

TEST_F(Files, DirectoryPartKeptAsTyped)
{
    ASSERT_EQ(0, mkdir("data", 0755));
    ASSERT_EQ(0, mkdir("data/sub", 0755));
    touch("data/B.ADF");
    touch("data/a.adf");
    touch("data/sub/c.adf");
    EXPECT_EQ((V{"data/B.ADF", "data/a.adf"}), all("data/*.adf"));
    EXPECT_EQ((V{"data//B.ADF", "data//a.adf"}), all("data//*.adf"));
    ASSERT_EQ(0, chdir("data/sub"));
    EXPECT_EQ((V{"../B.ADF", "../a.adf"}), all("../*.ADF"));
    EXPECT_EQ((V{root + "/data/sub/c.adf"}), all(root + "/data/sub/*"));
    EXPECT_EQ((V{"../sub/c.adf"}), all("../*/c.adf")); // wildcards count in folders too
    EXPECT_EQ((V{}), all("../"));
}

TEST_F(Files, OnlyOrdinaryFilesAndNoHiddenOnesUnlessAskedFor)
{
    touch("plain.adf");
    touch(".hidden.adf");
    ASSERT_EQ(0, mkdir("dir.adf", 0755));
    ASSERT_EQ(0, mkfifo("fifo.adf", 0644));
    ASSERT_EQ(0, symlink("plain.adf", "link.adf"));
    ASSERT_EQ(0, symlink("dir.adf", "dirlink.adf"));
    ASSERT_EQ(0, symlink("nowhere", "dangling.adf"));
    EXPECT_EQ((V{"link.adf", "plain.adf"}), all("*.adf"));
    EXPECT_EQ((V{".hidden.adf"}), all(".*.adf"));
    EXPECT_EQ((V{".hidden.adf"}), all(".hidden.adf"));
    EXPECT_EQ((V{}), all("dir.adf"));
    EXPECT_EQ((V{}), all("fifo.adf"));
    EXPECT_EQ((V{}), all("dirlink.adf"));
}

TEST_F(Files, UnsearchableDirectoryPartMatchesNothing)
{
    touch("file");
    EXPECT_EQ((V{}), all("missing/*.adf"));
    EXPECT_EQ((V{}), all("file/*"));
}

TEST_F(Files, SearchEndsAndStartsAgain)
{
    touch("one.adf");
    EXPECT_STREQ("one.adf", filenames(1, "*.adf"));
    EXPECT_EQ(nullptr, filenames(0, "*.adf"));
    EXPECT_EQ(nullptr, filenames(0, "*.adf")); // stays ended
    EXPECT_STREQ("one.adf", filenames(1, "*.adf"));
    EXPECT_STREQ("one.adf", filenames(1, "one.adf")); // init restarts mid-search
    EXPECT_EQ(nullptr, filenames(0, "one.adf"));
}

TEST_F(Files, LongPatternsAndNames)
{
    std::string dir(200, 'd'), name(250, 'n');
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir + "/" + dir).c_str(), 0755));
    touch(dir + "/" + dir + "/" + name + ".adf");
    EXPECT_EQ((V{dir + "/" + dir + "/" + name + ".adf"}), all(dir + "/" + dir + "/*.adf"));
}

TEST(Extension, CutsAtTheFirstDelimiter)
{
    const struct {
        const char *in, *ext, *out;
    } cases[] = {
        {"RUN1.OLD", ".ADF", "RUN1.ADF"},
        {"RUN1", ".ADF", "RUN1.ADF"},
        {"RUN1 X", ".ADF", "RUN1.ADF"},
        {"A\tB", ".X", "A.X"},
        {"A\r\n", ".X", "A.X"},
        {"", ".X", ".X"},
        {"a.b.c", "", "a"},
    };
    for (const auto &c : cases) {
        std::string s = c.in;
        std::string &r = extension(s, c.ext);
        EXPECT_EQ(c.out, s) << c.in;
        EXPECT_EQ(&s, &r);
    }
    std::string longname(5000, 'x');
    EXPECT_EQ(std::string(5000, 'x') + ".ADF", extension(longname, ".ADF"));
}

TEST(NameMatch, Table)
{
    const struct {
        const char *pat, *name;
        bool match;
    } cases[] = {
        {"*", "", true},       {"?", "", false},        {"*a", "bba", true},
        {"*a*b", "xaxxb", true}, {"*a*b", "xaxxc", false}, {"a**b", "ab", true},
        {"abc", "ABC", true},  {"\xC3\xA9", "\xC3\x89", false}, // only ASCII folds
        {"*.adf", "x.adfx", false}, {"[a]", "a", false}, {"[a]", "[A]", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.match, namematch(c.pat, c.name)) << c.pat << " / " << c.name;
}

TEST(Printable, ControlCharactersAndBadUtf8AreEscapedEverythingElseKept)
{
    const struct {
        std::string raw, shown;
    } cases[] = {
        {"plain/name.adf", "plain/name.adf"},
        {"back\\slash", "back\\slash"},
        {"m\xC3\xA9sure \xE6\x97\xA5\xF0\x9F\x98\x80", "m\xC3\xA9sure \xE6\x97\xA5\xF0\x9F\x98\x80"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"lf\ncr\rtab\tesc\x1B" "del\x7F", "lf\\x0Acr\\x0Dtab\\x09esc\\x1Bdel\\x7F"},
        {"c1 \xC2\x80 \xC2\x9F nbsp \xC2\xA0", "c1 \\xC2\\x80 \\xC2\\x9F nbsp \xC2\xA0"},
        {"stray \x80 \xFF \xC0\xAF", "stray \\x80 \\xFF \\xC0\\xAF"},
        {"surrogate \xED\xA0\x80 max \xF4\x8F\xBF\xBF over \xF4\x90\x80\x80",
         "surrogate \\xED\\xA0\\x80 max \xF4\x8F\xBF\xBF over \\xF4\\x90\\x80\\x80"},
        {"cut \xE6\x97", "cut \\xE6\\x97"},
        {"\xE6\x97" "a", "\\xE6\\x97a"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.shown, printable(c.raw)) << c.raw;
}

TEST_F(Files, JournalsAreNeverMatched)
{
    touch("a.adf");
    touch(".signflip-journal.0123456789abcdef");
    touch(".SIGNFLIP-JOURNAL.0123456789abcdef.tmp");
    touch(".signflip-journalist");
    for (const char *pattern : {"*", ".*", ".signflip-journal.*", "*.tmp", "*.adf"})
        for (const std::string &p : all(pattern))
            EXPECT_FALSE(is_journal_name(p)) << pattern << " gave " << p;
    EXPECT_EQ((V{".signflip-journalist"}), all(".signflip-j*"));
    EXPECT_TRUE(is_journal_name("dir/.signflip-journal.0123456789abcdef"));
    EXPECT_FALSE(is_journal_name(".signflip-journal./x"));
}

TEST_F(Files, WhatAPatternReachesBesideFiles)
{
    ASSERT_EQ(0, mkdir("dir", 0755));
    touch("dir/a.adf");
    auto kinds = [](const std::string &pattern) {
        std::vector<std::pair<std::string, MatchKind>> out;
        for (const Match &m : find_matches(pattern))
            out.emplace_back(m.path, m.kind);
        return out;
    };
    using K = std::vector<std::pair<std::string, MatchKind>>;
    EXPECT_EQ((K{{"dir", MatchKind::not_regular}}), kinds("dir"));
    EXPECT_EQ((K{{"nothing*", MatchKind::none}}), kinds("nothing*"));
    EXPECT_EQ((K{{"gone/*.adf", MatchKind::none}}), kinds("gone/*.adf"));
    EXPECT_EQ((K{{"dir/a.adf", MatchKind::file}}), kinds("d?r/*"));
    EXPECT_EQ((K{{std::string(300, 'x'), MatchKind::unsearchable}}), kinds(std::string(300, 'x') + "/*"));
}

} // namespace

