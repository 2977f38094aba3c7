// The judgment of a file (judgment.h) is one for every mode: a survey and
// a converting run stop a file at the same check, with the same texts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "census.h"
#include "filename.h"
#include "judgment.h"
#include "look.h"
#include "messages.h"
#include "recordings.h"
#include "run.h"
#include "scratch.h"

namespace {

void put(const std::string &path, const Bytes &b)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(b.size(), std::fwrite(b.data(), 1, b.size(), f));
    ASSERT_EQ(0, std::fclose(f));
}

// A text of messages.h with the path, and with a number or a name where
// it has a second argument.
std::string text(const char *format, const std::string &path)
{
    char buf[512];
    std::snprintf(buf, sizeof buf, format, path.c_str());
    return buf;
}

std::string text(const char *format, const std::string &path, long n)
{
    char buf[512];
    std::snprintf(buf, sizeof buf, format, path.c_str(), n);
    return buf;
}

std::string text(const char *format, const std::string &path, const char *name)
{
    char buf[512];
    std::snprintf(buf, sizeof buf, format, path.c_str(), name);
    return buf;
}

// One entry judged by a run in the mode given, its handle let go after.
Judgment judged(Run &run, const Match &m)
{
    Judgment v;
    std::string path = printable(m.path);
    if (run.mode == Mode::survey) {
        Look l;
        take_look(m, LookFor::survey, &l);
        judge_entry(run, m, path.c_str(), &l, nullptr, v);
        if (l.opened)
            fileops->close(l.f.handle);
        return v;
    }
    judge_entry(run, m, path.c_str(), nullptr, nullptr, v);
    if (v.held)
        census_holds(run.census, v.f.id, false);
    if (v.open)
        fileops->close(v.f.handle);
    return v;
}

struct Row {
    const char *name;
    Bytes bytes;           // none: no file of that name
    Direction direction;
    Judged stage;
    FileOutcome outcome;
    std::string said;      // every text of its judgment
};

} // namespace

TEST(Judgment, ASurveyAndAConversionStopAFileAtTheSameCheckWithTheSameTexts)
{
    std::string tmpl = scratch_template("signflip-judgment");
    ASSERT_NE(nullptr, mkdtemp(&tmpl[0]));
    const std::string dir = tmpl;
    Bytes packed = recording(coding_offset, 8, 8, 3);
    packed[1] = 'Y';
    const std::vector<Row> rows = {
        {"offset.adf", recording(coding_offset, 8, 8, 3), Direction::either, Judged::to_convert, FileOutcome::done, ""},
        {"twos.adf", recording(coding_2s, 8, 8, 0), Direction::to_2s, Judged::already, FileOutcome::done,
         text(MSG_ALREADY, dir + "/twos.adf", coding_name(coding_2s))},
        {"packed.adf", packed, Direction::either, Judged::skipped, FileOutcome::done,
         text(MSG_PACKED, dir + "/packed.adf")},
        {"unknown.adf", recording(7, 8, 8, 0), Direction::either, Judged::skipped, FileOutcome::done,
         text(MSG_UNKNOWN_CODING, dir + "/unknown.adf", 7)},
        {"negative.adf", recording(coding_2s, -1, 8, 0), Direction::either, Judged::bad_length, FileOutcome::failed,
         text(MSG_NEGATIVE, dir + "/negative.adf")},
        {"short.adf", recording(coding_2s, 9, 8, 1), Direction::either, Judged::bad_length, FileOutcome::failed,
         text(MSG_SHORTER, dir + "/short.adf")},
        {"tiny.adf", Bytes(10, 'N'), Direction::either, Judged::unread, FileOutcome::failed,
         text(MSG_READ_ERROR, dir + "/tiny.adf")},
        {"locked.adf", recording(coding_2s, 8, 8, 0), Direction::either, Judged::in_use, FileOutcome::failed,
         text(MSG_IN_USE, dir + "/locked.adf")},
        {"none.adf", Bytes(), Direction::either, Judged::no_file, FileOutcome::failed,
         text(MSG_NO_MATCH, dir + "/none.adf")},
    };
    int holder = -1; // another program's lock on locked.adf
    for (const Row &r : rows) {
        if (!r.bytes.empty())
            put(dir + "/" + r.name, r.bytes);
        if (std::string(r.name) == "locked.adf") {
            holder = open((dir + "/" + r.name).c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_LE(0, holder);
            struct flock fl = {};
            fl.l_type = F_WRLCK, fl.l_whence = SEEK_SET;
            ASSERT_EQ(0, fcntl(holder, F_OFD_SETLK, &fl));
        }
    }
    ::Run survey, converting; // (gtest has a Run of its own)
    survey.mode = Mode::survey;
    for (const Row &r : rows) {
        survey.direction = converting.direction = r.direction;
        std::vector<Match> ms = find_matches(dir + "/" + r.name);
        ASSERT_EQ(1u, ms.size()) << r.name;
        Judgment s = judged(survey, ms[0]), c = judged(converting, ms[0]);
        EXPECT_EQ(int(r.stage), int(s.stage)) << r.name;
        EXPECT_EQ(int(r.stage), int(c.stage)) << r.name;
        EXPECT_EQ(int(r.outcome), int(s.outcome)) << r.name;
        EXPECT_EQ(int(r.outcome), int(c.outcome)) << r.name;
        EXPECT_EQ(r.said, s.said) << r.name;
        EXPECT_EQ(r.said, c.said) << r.name;
    }
    close(holder);
    for (const Row &r : rows)
        std::remove((dir + "/" + r.name).c_str());
    EXPECT_EQ(0, rmdir(dir.c_str())) << "a journal or another file was left";
}

// A file reached again: a survey lists it once and says nothing the second
// time; a converting run that converted it says so.
TEST(Judgment, AFileReachedAgainIsSeenSilentlyByASurveyAndSaidByAConversion)
{
    std::string tmpl = scratch_template("signflip-judgment");
    ASSERT_NE(nullptr, mkdtemp(&tmpl[0]));
    const std::string path = tmpl + "/again.adf";
    put(path, recording(coding_offset, 8, 8, 0));
    std::vector<Match> ms = find_matches(path);
    ASSERT_EQ(1u, ms.size());
    ::Run survey, converting; // (gtest has a Run of its own)
    survey.mode = Mode::survey;
    EXPECT_EQ(int(Judged::to_convert), int(judged(survey, ms[0]).stage));
    Judgment again = judged(survey, ms[0]);
    EXPECT_EQ(int(Judged::seen), int(again.stage));
    EXPECT_EQ("", again.said);
    Judgment first = judged(converting, ms[0]);
    EXPECT_EQ(int(Judged::to_convert), int(first.stage));
    converting.turns.converted.insert(first.f.id);
    Judgment seen = judged(converting, ms[0]);
    EXPECT_EQ(int(Judged::seen), int(seen.stage));
    EXPECT_EQ(int(FileOutcome::done), int(seen.outcome));
    EXPECT_EQ(text(MSG_SEEN, path), seen.said);
    std::remove(path.c_str());
    EXPECT_EQ(0, rmdir(tmpl.c_str()));
}

// The texts of an entry as printed: the asides (entries said among its
// texts) each where it was said, its own around them.
TEST(Judgment, TheAsidesAreSaidInTheirPlacesAmongTheEntrysOwnTexts)
{
    auto aside = [](const char *text, std::size_t at) {
        Aside a;
        a.entry.text = text, a.at = at;
        return a;
    };
    struct Case {
        std::vector<Aside> asides;
        std::string all;
    } cases[] = {
        {{}, "\nown1\nown2"},
        {{aside("\nA", 0)}, "\nA\nown1\nown2"},
        {{aside("\nA", 5), aside("\nB", 5)}, "\nown1\nA\nB\nown2"},
        {{aside("\nA", 5), aside("\nB", 10)}, "\nown1\nA\nown2\nB"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.all, spoken("\nown1\nown2", c.asides));
}
