// The open takes only the file the search judged: whatever the name has
// become since (a FIFO, another file, a link), nothing else is opened for
// reading or writing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "fileio.h"
#include "filename.h"
#include "scratch.h"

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

} // namespace
