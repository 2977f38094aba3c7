// The open takes only the file the search judged: whatever the name has
// become since (a FIFO, another file, a link), nothing else is opened for
// reading or writing. A folder is opened however long its path, and a
// journal goes only where the path still leads to the file it speaks of.
#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "fileio.h"
#include "filename.h"
#include "fileloop.h"
#include "output.h"
#include "recordings.h"
#include "recovery.h"
#include "run.h"
#include "scratch.h"
#include "survey.h"

namespace {

class Swap : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = scratch_template("open_test");
        ASSERT_NE(nullptr, mkdtemp(&tmpl[0]));
        dir = tmpl;
        path = dir + "/r.adf";
        std::ofstream(path) << "recording";
        std::vector<Match> m = find_matches(dir + "/*.adf");
        ASSERT_EQ(1u, m.size());
        ASSERT_EQ(MatchKind::file, m[0].kind);
        judged = m[0];
    }
    void TearDown() override { ASSERT_EQ(0, std::system(("rm -rf '" + dir + "'").c_str())); }

    // Puts what make creates at a side name in place of the judged file.
    void swap_in(void (*make)(const std::string &side))
    {
        std::string side = dir + "/side";
        make(side);
        ASSERT_EQ(0, std::rename(side.c_str(), path.c_str()));
    }

    bool opens(bool follow)
    {
        OpenedFile f;
        if (!platform_fileops.open_rw(judged.path.c_str(), judged.id, follow, &f))
            return false;
        EXPECT_TRUE(platform_fileops.close(f.handle));
        return true;
    }

    std::string dir, path;
    Match judged;
};

TEST_F(Swap, TheJudgedFileItselfOpens)
{
    EXPECT_TRUE(opens(false));
    EXPECT_TRUE(opens(true));
}

TEST_F(Swap, AnotherFileOrALinkInItsPlaceIsRefused)
{
    swap_in([](const std::string &side) { std::ofstream(side) << "another"; });
    EXPECT_FALSE(opens(true));
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ("another", text);
}

TEST_F(Swap, ALinkToTheJudgedFileIsFollowedOnlyWhenAllowed)
{
    ASSERT_EQ(0, std::rename(path.c_str(), (dir + "/real").c_str()));
    ASSERT_EQ(0, symlink("real", path.c_str()));
    EXPECT_FALSE(opens(false));
    EXPECT_TRUE(opens(true));
}

// A reader blocked in opening the FIFO wakes up as soon as anybody opens it
// for writing: it must stay blocked.
TEST_F(Swap, AFifoInItsPlaceIsNeverOpened)
{
    swap_in([](const std::string &side) { ASSERT_EQ(0, mkfifo(side.c_str(), 0600)); });
    std::atomic<bool> woke{false};
    std::thread reader([&] {
        int fd = open(path.c_str(), O_RDONLY);
        woke = true;
        if (fd >= 0)
            close(fd);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(opens(true));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(woke);
    int unblock = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    reader.join();
    if (unblock >= 0)
        close(unblock);
}

TEST_F(Swap, ADeviceBehindALinkIsRefused)
{
    swap_in([](const std::string &side) { ASSERT_EQ(0, symlink("/dev/null", side.c_str())); });
    EXPECT_FALSE(opens(true));
}

// ---- a folder's path longer than the system takes at once

// 22 folders of 200-byte names below the working folder: 4,421 bytes of
// relative path, which only a walk one component at a time can open.
TEST(OpenFolder, ARelativePathLongerThanTheSystemTakesOpensTheDeepestFolder)
{
    std::string tmpl = scratch_template("open_test");
    ASSERT_NE(nullptr, mkdtemp(&tmpl[0]));
    int fd = open(tmpl.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    const std::string name(200, 'd');
    std::string rel;
    for (int k = 0; k < 22; k++) {
        ASSERT_EQ(0, mkdirat(fd, name.c_str(), 0700));
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(next, 0);
        close(fd);
        fd = next;
        rel += (rel.empty() ? "" : "/") + name;
    }
    ASSERT_EQ(4421u, rel.size());
    ASSERT_GT(rel.size(), std::size_t(PATH_MAX));
    struct stat deepest;
    ASSERT_EQ(0, fstat(fd, &deepest));
    close(fd);
    int here = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(here, 0);
    ASSERT_EQ(0, chdir(tmpl.c_str()));
    folderhandle d;
    bool opened = platform_fileops.open_folder(rel.c_str(), &d);
    FileId id = {};
    EXPECT_TRUE(opened && platform_fileops.folder_id(d, &id));
    if (opened)
        platform_fileops.close_folder(d);
    ASSERT_EQ(0, fchdir(here));
    close(here);
    EXPECT_EQ(std::uint64_t(deepest.st_dev), id.volume);
    EXPECT_EQ(std::uint64_t(deepest.st_ino), id.index) << "another folder on the way was opened";
    ASSERT_EQ(0, std::system(("rm -rf '" + tmpl + "'").c_str()));
}

// ---- a batch's files, looked at ahead of their turns

// The looks of a -y batch, and of a survey, are taken together ahead of
// the turns. Between them, as the first file's folder is searched for
// journals, the folder of the second is swapped for another, or the link
// that leads to it re-pointed: the second is refused, and no file but the
// first is written.
std::function<void()> at_first_listing;

bool list_then_change(folderhandle d, std::vector<std::string> *names)
{
    if (at_first_listing) {
        std::function<void()> change = std::move(at_first_listing);
        at_first_listing = nullptr;
        change();
    }
    return platform_fileops.list_journals(d, names);
}

const Bytes first = recording(coding_2s, 300, 300, 0), second = recording(coding_2s, 500, 500, 1),
            other = recording(coding_2s, 700, 700, 2);

class Changed : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = scratch_template("open_test");
        ASSERT_NE(nullptr, mkdtemp(&tmpl[0]));
        dir = tmpl;
        ops = platform_fileops;
        ops.list_journals = list_then_change;
        ASSERT_STREQ(nullptr, fileops_missing(ops));
        fileops = &ops;
        prms = PRMS{1, 0, 1, 0}; // -y -2
    }
    void TearDown() override
    {
        fileops = &platform_fileops;
        at_first_listing = nullptr;
        ASSERT_EQ(0, std::system(("rm -rf '" + dir + "'").c_str()));
    }

    void put(const std::string &name, const Bytes &b)
    {
        std::ofstream(dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char *>(b.data()),
                                                               std::streamsize(b.size()));
    }
    Bytes get(const std::string &name)
    {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // The run over pattern, its output as it goes to standard output.
    std::string run(const std::string &pattern, FileOutcome *outcome)
    {
        std::string capture = dir + "/stdout";
        output_flush();
        int saved = dup(1);
        int fd = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        dup2(fd, 1);
        close(fd);
        std::vector<Match> ms = find_matches(dir + "/" + pattern);
        ::Run r; // a fresh run
        r.switches = prms;
        run_settle(r);
        *outcome = prms.list ? survey_matches(r, ms) : handle_matches(r, ms);
        if (!prms.list)
            census_finish(r.census);
        output_flush();
        dup2(saved, 1);
        close(saved);
        std::ifstream in(capture, std::ios::binary);
        std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::remove(capture.c_str());
        return out;
    }

    // lab/ holds a.adf and b.adf, new/ another b.adf; at the first listing
    // of a folder (after the looks) lab/ goes to lab.old/ and new/ takes
    // its place.
    void swap_lab_at_first_listing()
    {
        ASSERT_EQ(0, mkdir((dir + "/lab").c_str(), 0700));
        ASSERT_EQ(0, mkdir((dir + "/new").c_str(), 0700));
        put("lab/a.adf", first);
        put("lab/b.adf", second);
        put("new/b.adf", other);
        at_first_listing = [this] {
            ASSERT_EQ(0, std::rename((dir + "/lab").c_str(), (dir + "/lab.old").c_str()));
            ASSERT_EQ(0, std::rename((dir + "/new").c_str(), (dir + "/lab").c_str()));
        };
    }

    std::string converting(const std::string &p) { return "\nconverting <" + dir + "/" + p + "> to offset binary\n"; }
    std::string changed(const std::string &p)
    {
        return "\n<" + dir + "/" + p + "> changed while waiting for an answer, not processing";
    }

    FileOps ops;
    std::string dir;
    PRMS prms;
};

TEST_F(Changed, AFolderSwappedAfterTheLookRefusesItsFile)
{
    swap_lab_at_first_listing();
    FileOutcome outcome;
    std::string out = run("lab/*.adf", &outcome);
    EXPECT_EQ(converting("lab/a.adf") + "\r0%\r100%" + changed("lab/b.adf"), out);
    EXPECT_EQ(FileOutcome::failed, outcome);
    EXPECT_TRUE(converted(first) == get("lab.old/a.adf"));
    EXPECT_TRUE(second == get("lab.old/b.adf")) << "the file looked at in the folder swapped away was written";
    EXPECT_TRUE(other == get("lab/b.adf")) << "the file now at its path was written";
    EXPECT_TRUE(journals_in(platform_fileops, dir + "/lab.old").empty());
    EXPECT_TRUE(journals_in(platform_fileops, dir + "/lab").empty());
}

TEST_F(Changed, ASurveySaysAFolderSwappedAfterTheLookAsARunDoes)
{
    swap_lab_at_first_listing();
    prms = PRMS{0, 0, 0, 1}; // --list
    FileOutcome outcome;
    std::string out = run("lab/*.adf", &outcome);
    EXPECT_EQ("\n<" + dir + "/lab/a.adf> is 2s complement, 300 words" + changed("lab/b.adf"), out);
    EXPECT_EQ(FileOutcome::failed, outcome);
    EXPECT_TRUE(first == get("lab.old/a.adf") && second == get("lab.old/b.adf") && other == get("lab/b.adf"));
}

TEST_F(Changed, ALinkRePointedAfterTheLookRefusesItsFile)
{
    for (const char *target : {"../y/f.adf", "../x/g.adf", "../x/gone.adf"}) {
        SCOPED_TRACE(target);
        for (const char *d : {"d", "x", "y"})
            mkdir((dir + "/" + d).c_str(), 0700);
        put("d/a.adf", first);
        put("x/f.adf", second);
        put("x/g.adf", other);
        put("y/f.adf", other);
        std::remove((dir + "/d/l.adf").c_str());
        ASSERT_EQ(0, symlink("../x/f.adf", (dir + "/d/l.adf").c_str()));
        std::string to = target;
        at_first_listing = [this, to] {
            ASSERT_EQ(0, symlink(to.c_str(), (dir + "/d/l.new").c_str()));
            ASSERT_EQ(0, std::rename((dir + "/d/l.new").c_str(), (dir + "/d/l.adf").c_str()));
        };
        FileOutcome outcome;
        std::string out = run("d/*.adf", &outcome);
        EXPECT_EQ(converting("d/a.adf") + "\r0%\r100%" + changed("d/l.adf"), out);
        EXPECT_EQ(FileOutcome::failed, outcome);
        EXPECT_TRUE(converted(first) == get("d/a.adf"));
        EXPECT_TRUE(second == get("x/f.adf")) << "the file the link led to at the look was written";
        EXPECT_TRUE(other == get("x/g.adf") && other == get("y/f.adf")) << "the file it leads to now was written";
        for (const char *d : {"d", "x", "y"})
            EXPECT_TRUE(journals_in(platform_fileops, dir + "/" + d).empty()) << d;
    }
}

} // namespace
