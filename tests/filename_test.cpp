/*
 * Checks how file-name patterns are matched and listed, how names are cut, escaped for showing and
 * recognised as journals, and how matches are dealt out to shards. Tests on the Files fixture work
 * inside a fresh directory that is the current one, so they create entries by relative name and
 * compare whole listings, order included. Listings come either from filenames(), which is stepped
 * by a start flag and keeps its search between calls, or from find_matches(), whose records carry
 * a path, a kind and a rel. The shard tests hash that same rel, so the rel values and the pinned
 * hashes together settle which shard a file belongs to.
 */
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
#include "shard.h"

namespace {

// A scratch directory, entered for the test and removed after it.
class Files : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = scratch_template("filename_test");
        // mkdtemp overwrites the end of the template in place, so it needs the string's own
        // writable buffer, and root is taken only once the final name is there.
        ASSERT_NE(nullptr, mkdtemp(&tmpl[0]));
        root = tmpl;
        char cwd[4096];
        // Saved before the chdir below, because TearDown has to find its way back from wherever
        // the test ends up.
        ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
        old_cwd = cwd;
        ASSERT_EQ(0, chdir(root.c_str()));
    }
    void TearDown() override
    {
        // A test may have moved deeper, as the one on directory parts does, so this goes back by
        // the saved path rather than by "..". It comes before the removal so that the process is
        // not left in a deleted directory.
        ASSERT_EQ(0, chdir(old_cwd.c_str()));
        ASSERT_EQ(0, std::system(("rm -rf '" + root + "'").c_str()));
    }
    static void touch(const std::string &path) { std::ofstream(path) << "x"; }
    static std::vector<std::string> all(const std::string &pattern)
    {
        std::vector<std::string> out;
        // Starts the search with 1 and continues it with 0 until null. Each name is copied into
        // the vector before the next call, so nothing here depends on how long a returned pointer
        // stays good.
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
    // Matching ignores case but sorting goes by byte: 'U' (0x55) comes before 'u' (0x75), which
    // puts RUN1.ADF ahead of Run10.Adf, and '.' (0x2E) puts r.adf ahead of run2.adf.
    EXPECT_EQ((V{"RUN1.ADF", "Run10.Adf", "r.adf", "run2.adf"}), all("*.adf"));
    EXPECT_EQ((V{"RUN1.ADF", "run2.adf"}), all("run?.adf"));
    // The last star takes ".adf_old" as readily as ".ADF"; run2.adf drops out for want of a 1.
    EXPECT_EQ((V{"RUN1.ADF", "Run10.Adf", "run1.adf_old"}), all("R*1*"));
    EXPECT_EQ((V{"RUN1.ADF"}), all("run1.ADF")); // no exact file: matched by the rule
    EXPECT_EQ((V{}), all("*.dat"));
}

TEST_F(Files, QuestionMarkTakesOneUtf8Character)
{
    touch("m\xC3\xA9su.adf"); // "mésu.adf"
    // The accented letter is the two bytes C3 A9, and one '?' takes both. The pattern with two '?'
    // therefore lacks a character, though the byte count would fit.
    EXPECT_EQ((V{"m\xC3\xA9su.adf"}), all("m?su.adf"));
    EXPECT_EQ((V{}), all("m??su.adf"));
    EXPECT_EQ((V{"m\xC3\xA9su.adf"}), all("*?su.adf"));
}

TEST_F(Files, ExactNameIsThatFileAlone)
{
    touch("a*b.adf");
    touch("axb.adf");
    touch("RUN1.ADF");
    // Needs a file system that tells case apart; otherwise this would reopen RUN1.ADF and the
    // listing would hold one name fewer.
    touch("run1.adf");
    // As a wildcard pattern this would also give axb.adf. An entry with exactly the typed name
    // ends the matter before wildcards or case folding are considered.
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
    // The typed folder part is put in front of each name unchanged, doubled slash included, so
    // callers get paths in the form the user wrote.
    EXPECT_EQ((V{"data//B.ADF", "data//a.adf"}), all("data//*.adf"));
    ASSERT_EQ(0, chdir("data/sub"));
    EXPECT_EQ((V{"../B.ADF", "../a.adf"}), all("../*.ADF"));
    // The current directory is now data/sub, so this works only with an absolute root.
    EXPECT_EQ((V{root + "/data/sub/c.adf"}), all(root + "/data/sub/*"));
    EXPECT_EQ((V{"../sub/c.adf"}), all("../*/c.adf")); // wildcards count in folders too
    // Nothing follows the last slash, so there is no name to match and the folder itself is not
    // given.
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
    // Links are judged by what they lead to: the one to a plain file is listed, while those to a
    // folder or to nothing are left out, like the folder and the FIFO themselves.
    EXPECT_EQ((V{"link.adf", "plain.adf"}), all("*.adf"));
    // A name with a leading dot is matched only when the pattern spells that dot; "*.adf" above
    // passed it over.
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
    // Here the folder part exists but is an ordinary file. It gives an empty list, just as the
    // missing folder does.
    EXPECT_EQ((V{}), all("file/*"));
}

TEST_F(Files, SearchEndsAndStartsAgain)
{
    touch("one.adf");
    // The calls from here on act on one continuing search, so their order is part of the test.
    EXPECT_STREQ("one.adf", filenames(1, "*.adf"));
    EXPECT_EQ(nullptr, filenames(0, "*.adf"));
    EXPECT_EQ(nullptr, filenames(0, "*.adf")); // stays ended
    EXPECT_STREQ("one.adf", filenames(1, "*.adf"));
    EXPECT_STREQ("one.adf", filenames(1, "one.adf")); // init restarts mid-search
    EXPECT_EQ(nullptr, filenames(0, "one.adf"));
}

TEST_F(Files, LongPatternsAndNames)
{
    // With ".adf" the file name is 254 bytes, just under the usual limit of 255 for one component,
    // and the whole relative path comes to 656.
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
    // The cut falls at the first dot, blank, tab or carriage return, so "a.b.c" with an empty
    // extension leaves "a", not "a.b". With no delimiter the extension is simply appended. The
    // string is changed in place and the returned reference is that same string.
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
    // A pattern must cover the whole name, hence no match for "x.adfx". Square brackets are
    // ordinary characters: "[a]" matches "[A]" by case folding but not a bare "a".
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
        // These are std::string so that a case can hold a NUL; its explicit length of 5 keeps the
        // "x" after it. Some literals are split because a hex escape would swallow a following
        // 'd', 'e' or 'a' as further digits.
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
    // Escaping is per byte, so an invalid sequence shows each of its bytes. Overlong forms,
    // surrogates and values past U+10FFFF count as invalid, and the C1 controls C2 80 to C2 9F are
    // escaped though well formed. A backslash passes unchanged.
    for (const auto &c : cases)
        EXPECT_EQ(c.shown, printable(c.raw)) << c.raw;
}

TEST_F(Files, JournalsAreNeverMatched)
{
    touch("a.adf");
    touch(".signflip-journal.0123456789abcdef");
    touch(".signflip-journal.0123456789abcdef.tmp");
    touch(".signflip-journalist");
    // Only the exact names are journals: anything else is an ordinary entry.
    touch(".SIGNFLIP-JOURNAL.take1.adf");
    // Upper-case digits make this an ordinary name; a journal has exactly 16 lower-case hex
    // digits, then nothing or ".tmp".
    touch(".signflip-journal.0123456789ABCDEF");
    for (const char *pattern : {"*", ".*", ".signflip-journal.*", "*.tmp", "*.adf"})
        for (const std::string &p : all(pattern))
            EXPECT_FALSE(is_journal_name(p)) << pattern << " gave " << p;
    // The pattern fits all five dotted names regardless of case, and the two journals are dropped
    // from the result. '.' sorts before 'i', which puts the upper-case-digit name ahead of the
    // "journalist" one.
    EXPECT_EQ((V{".SIGNFLIP-JOURNAL.take1.adf", ".signflip-journal.0123456789ABCDEF", ".signflip-journalist"}),
              all(".signflip-j*"));
    EXPECT_EQ((V{".SIGNFLIP-JOURNAL.take1.adf"}), all(".*.adf"));
    // Folders in front of the name do not matter, but the name itself is compared with case and to
    // its very end.
    struct {
        const char *name;
        bool journal;
    } names[] = {
        {"dir/.signflip-journal.0123456789abcdef", true},
        {".signflip-journal.0123456789abcdef.tmp", true},
        {".signflip-journal./x", false},
        {".signflip-journal.0123456789abcde", false},    // 15 digits
        {".signflip-journal.0123456789abcdef0", false},  // 17
        {".signflip-journal.0123456789abcdeg", false},
        {".signflip-journal.0123456789abcdef.TMP", false},
        {".signflip-journal.0123456789abcdef.tmp.adf", false},
    };
    for (const auto &n : names)
        EXPECT_EQ(n.journal, is_journal_name(n.name)) << n.name;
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
    // Unlike filenames(), find_matches() reports a folder that was named, with its kind, instead
    // of passing over it.
    EXPECT_EQ((K{{"dir", MatchKind::not_regular}}), kinds("dir"));
    // A pattern without matches still yields one record, carrying the pattern itself as its path.
    EXPECT_EQ((K{{"nothing*", MatchKind::none}}), kinds("nothing*"));
    EXPECT_EQ((K{{"gone/*.adf", MatchKind::none}}), kinds("gone/*.adf"));
    EXPECT_EQ((K{{"dir/a.adf", MatchKind::file}}), kinds("d?r/*"));
    // A 300-byte component is longer than common file systems allow, so the lookup fails for a
    // reason other than absence. The path reported is the folder that could not be searched, not
    // the full pattern.
    EXPECT_EQ((K{{std::string(300, 'x'), MatchKind::unsearchable}}), kinds(std::string(300, 'x') + "/*"));
}

// The part of each match below the folders taken as typed, '/' between
// its components whatever separators were typed.
TEST_F(Files, RelativePartOfEachMatch)
{
    for (const char *d : {"lab", "lab/run1", "lab/run1/raw", "lab/run2", "lab/run2/deep", "lab/run2/deep/er"})
        ASSERT_EQ(0, mkdir(d, 0755));
    for (const char *f : {"lab/top.adf", "lab/run1/a.adf", "lab/run1/raw/b.adf", "lab/run2/deep/er/c.adf"})
        touch(f);
    // A link's target is resolved from the folder holding the link, so this leads to
    // lab/run1/a.adf.
    ASSERT_EQ(0, symlink("run1/a.adf", "lab/link.adf"));
    auto rels = [](const std::string &pattern) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const Match &m : find_matches(pattern))
            out.emplace_back(m.path, m.rel);
        return out;
    };
    using R = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string pattern;
        R want;
    };
    const Case cases[] = {
        // No wildcard at all: the last component.
        {"lab/run1/a.adf", {{"lab/run1/a.adf", "a.adf"}}},
        {"lab/run1/A.ADF", {{"lab/run1/a.adf", "a.adf"}}}, // found by the rule, as listed
        {"lab//run1//a.adf", {{"lab//run1//a.adf", "a.adf"}}},
        {"lab/*.adf", {{"lab/link.adf", "link.adf"}, {"lab/top.adf", "top.adf"}}},
        {"lab//*.adf", {{"lab//link.adf", "link.adf"}, {"lab//top.adf", "top.adf"}}},
        // Folders with a wildcard, and a folder taken as typed after one.
        {"lab/*/*.adf", {{"lab/run1/a.adf", "run1/a.adf"}}},
        {"lab/r*//raw/*.adf", {{"lab/run1//raw/b.adf", "run1/raw/b.adf"}}},
        {"l?b/run1/raw/*.adf", {{"lab/run1/raw/b.adf", "lab/run1/raw/b.adf"}}},
        // "**": zero or more folders.
        {"lab/**/*.adf",
         {{"lab/link.adf", "link.adf"},
          {"lab/run1/a.adf", "run1/a.adf"},
          {"lab/run1/raw/b.adf", "run1/raw/b.adf"},
          {"lab/run2/deep/er/c.adf", "run2/deep/er/c.adf"},
          {"lab/top.adf", "top.adf"}}},
        {"lab/run2/**//*.adf", {{"lab/run2/deep//er//c.adf", "deep/er/c.adf"}}},
        // The mount point, so to speak, does not count.
        {root + "/lab/run1/**/b.adf", {{root + "/lab/run1/raw/b.adf", "raw/b.adf"}}},
        {"lab/run1/*", {{"lab/run1/a.adf", "a.adf"}}}, // a folder among the matches passed over
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, rels(c.pattern)) << c.pattern;
    // Named exactly although it holds a wildcard: below the folders before it.
    ASSERT_EQ(0, mkdir("lab/w*", 0755));
    touch("lab/w*/x.adf");
    // The folder is found by its exact name, yet its '*' still marks where the rel begins; counted
    // as typed text it would leave only "x.adf".
    EXPECT_EQ((R{{"lab/w*/x.adf", "w*/x.adf"}}), rels("lab/w*/x.adf"));
    // The record for a pattern without matches has an empty rel.
    EXPECT_EQ((R{{"gone/*.adf", ""}}), rels("gone/*.adf"));
}

// Published FNV-1a 64 values; the mixed hash pinned, as the manual gives
// it, so that no build or platform drifts; every rel in exactly one shard.
TEST(Shard, FixedHashAndAPartition)
{
    // A zero in either hash column means that value is not checked for the row.
    const struct {
        const char *text;
        std::uint64_t fnv, mixed;
    } known[] = {
        {"", 0xcbf29ce484222325ull, 0xefd01f60ba992926ull},
        {"a", 0xaf63dc4c8601ec8cull, 0x82a2a958a9bece5bull},
        {"foobar", 0x85944171f73967e8ull, 0},
        {"run1/a.adf", 0, 0x3fc1d7f58c1264d0ull},
        {"M\xC3\xA9sure/rec00.adf", 0, 0x35eb277634c9c3d5ull},
    };
    for (const auto &k : known) {
        if (k.fnv) {
            EXPECT_EQ(k.fnv, fnv1a64(k.text)) << k.text;
        }
        if (k.mixed) {
            EXPECT_EQ(k.mixed, path_hash(k.text)) << k.text;
        }
    }
    // Bytes, not characters: a byte above 0x7F counts as itself.
    EXPECT_EQ((0xcbf29ce484222325ull ^ 0xE9u) * 1099511628211ull, fnv1a64("\xE9"));
    for (const char *rel : {"", "a", "foobar", "run1/a.adf", "m\xC3\xA9su.adf"}) {
        EXPECT_EQ(1u, shard_of(rel, 1)) << rel;
        // Shards are numbered from 1, hence the 1 added to the remainder.
        EXPECT_EQ(1 + path_hash(rel) % 7, shard_of(rel, 7)) << rel;
        // A count this large shows up a hash cut to 32 bits before the remainder is taken.
        EXPECT_EQ(1 + path_hash(rel) % 0xFFFFFFFFull, shard_of(rel, 0xFFFFFFFFull)) << rel;
    }
    // 2,000 names over 1 to 9 shards: each in one shard, every shard given
    // at least half its share, powers of two too.
    for (std::uint64_t n = 1; n <= 9; n++) {
        // Indexed by shard number, so slot 0 stays unused.
        std::vector<int> count(n + 1, 0);
        for (int i = 0; i < 2000; i++) {
            // The path is "x" throughout and only the rel differs, so the spread can come from
            // nothing but the rel.
            Match m{"x", MatchKind::file, {}, false, "run" + std::to_string(i % 37) + "/f" + std::to_string(i) + ".adf"};
            int in = 0;
            for (std::uint64_t k = 1; k <= n; k++)
                if (in_shard(m, k, n)) {
                    in++;
                    count[k]++;
                }
            EXPECT_EQ(1, in) << m.rel << " of " << n;
        }
        // Integer division sets the floor: for 9 shards 2000 / 9 is 222, half of that is 111, and
        // each shard must hold more than 111.
        for (std::uint64_t k = 1; k <= n; k++)
            EXPECT_GT(count[k], 2000 / int(n) / 2) << "shard " << k << " of " << n;
    }
}

// What a pattern says of itself comes from shard 1; other entries go by their rel.
TEST(Shard, APatternsOwnTextsComeFromShardOne)
{
    // These kinds describe the pattern, not an entry found. Tying them to shard 1 whatever the rel
    // says means that runs over all shards report such a pattern once, not n times or not at all.
    const MatchKind own[] = {MatchKind::none, MatchKind::unsearchable};
    for (MatchKind kind : own)
        for (std::uint64_t n = 1; n <= 5; n++)
            for (std::uint64_t k = 1; k <= n; k++)
                EXPECT_EQ(k == 1, in_shard(Match{"p/*", kind, {}, false, "whatever"}, k, n));
    // These kinds stand for actual entries, so even ones that are not plain files are dealt out by
    // the hash of their rel.
    const MatchKind others[] = {MatchKind::file, MatchKind::not_regular, MatchKind::foreign_link};
    for (MatchKind kind : others)
        for (const char *rel : {"a.adf", "d/b.adf", "e/f/g.adf"})
            for (std::uint64_t k = 1; k <= 5; k++)
                EXPECT_EQ(shard_of(rel, 5) == k, in_shard(Match{"p", kind, {}, false, rel}, k, 5)) << rel;
}

} // namespace

