#include "support/soak_lines.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace orlo::test::soak {
namespace {

using Line = std::pair<std::uint64_t, std::uint64_t>;

// Messages as the kept log holds them: the stand-in's line without its end.
std::vector<std::string> messages(const std::vector<Line> &lines) {
    std::vector<std::string> out;
    for (const auto &[launch, number] : lines) {
        std::string text = numbered_line(launch, number);
        // Takes off the "\n" that numbered_line ends with.
        text.pop_back();
        out.push_back(text);
    }
    return out;
}

// Notes for launches 100 and 200 with only their line counts set, since check_lines uses nothing
// else of a note.
std::map<std::uint64_t, LaunchNote> noted(std::uint64_t first, std::uint64_t second) {
    std::map<std::uint64_t, LaunchNote> notes;
    notes[100].lines = first;
    notes[200].lines = second;
    return notes;
}

TEST(SoakLines, ANumberedLineIsReadBackWhereverItStandsInAMessage) {
    // The launch number is far beyond 32 bits, so a narrower type anywhere on the way would change
    // it.
    const std::string line = numbered_line(1766030000123456789ULL, 41);
    EXPECT_EQ(read_numbered_line(line), (Line{1766030000123456789ULL, 41}));
    EXPECT_EQ(read_numbered_line("2026/12/18 04:00:00 " + line),
              (Line{1766030000123456789ULL, 41}));
    EXPECT_EQ(read_numbered_line("INF [path orloms] [recorder] segment written: a.mp4"),
              std::nullopt);
    // The marker is found here, but "x" is no number, so sscanf converts none of the two it must.
    EXPECT_EQ(read_numbered_line("INF [soak] line x 1"), std::nullopt);
}

// Launch 100 noted 5 lines and launch 200 noted 4: nine printed, in this order.
TEST(SoakLines, CountsEveryNewestLineMissingOrOutOfOrder) {
    const std::vector<Line> all = {{100, 0}, {100, 1}, {100, 2}, {100, 3}, {100, 4},
                                   {200, 0}, {200, 1}, {200, 2}, {200, 3}};
    // A copy of the nine lines with the one at `index` left out; `all` itself stays whole for the
    // other cases.
    const auto without = [&](std::size_t index) {
        std::vector<Line> lines = all;
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(index));
        return lines;
    };
    struct Case {
        const char *what;
        std::vector<Line> kept;
        std::uint64_t dropped;
        std::uint64_t lost;
    };
    // With the first three gone, the walk starts at index 3: a `dropped` of 3 explains the gap and
    // nothing is lost, while a `dropped` of 0 makes it 3 lost. For the line kept twice, the second
    // {100, 1} is sought from index 2 on and not found, which costs 1, and {100, 2} then follows
    // as usual.
    const Case cases[] = {
        {"all of them", all, 0, 0},
        {"one in the middle missing", without(2), 0, 1},
        {"the last of a killed launch missing", without(4), 0, 1},
        {"the newest missing", without(8), 0, 1},
        {"the first missing though nothing was dropped", without(0), 0, 1},
        {"the oldest gone with the log's bound", {all.begin() + 3, all.end()}, 3, 0},
        {"the oldest gone but none counted as dropped", {all.begin() + 3, all.end()}, 0, 3},
        {"two swapped",
         {{100, 0}, {100, 2}, {100, 1}, {100, 3}, {100, 4}, {200, 0}, {200, 1}, {200, 2}, {200, 3}},
         0,
         2},
        {"one kept twice",
         {{100, 0},
          {100, 1},
          {100, 1},
          {100, 2},
          {100, 3},
          {100, 4},
          {200, 0},
          {200, 1},
          {200, 2},
          {200, 3}},
         0,
         1},
        {"none kept", {}, 0, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const LineCheck check = check_lines(messages(c.kept), c.dropped, noted(5, 4));
        // The kept lines never go beyond the notes here, so the total stays 5 + 4, even when none
        // is kept.
        EXPECT_EQ(check.printed, 9U);
        // Counts what was kept whether or not it was in order: the line kept twice makes this 10.
        EXPECT_EQ(check.numbered, c.kept.size());
        EXPECT_EQ(check.lost, c.lost);
    }
}

TEST(SoakLines, TakesTheLogsWordForLinesALaunchPrintedBeyondItsNotes) {
    // A kill between a write and its note, or before a launch's first note: the log holds
    // more than noted, and nothing is lost.
    std::vector<std::string> kept = messages({{100, 0}, {100, 1}, {100, 2}, {100, 3}, {100, 4}});
    // A message without a number between two numbered lines must neither count nor break their
    // order.
    kept.insert(kept.begin() + 2, "INF [path orloms] [recorder] segment written: a.mp4");
    const auto more = messages({{150, 0}, {150, 1}, {200, 0}});
    kept.insert(kept.end(), more.begin(), more.end());
    // The log raises launch 100 from 3 lines to 5, brings in launch 150 with 2 though it has no
    // note, and leaves launch 200 at 1: 8 printed.
    const LineCheck check = check_lines(kept, 0, noted(3, 1));
    EXPECT_EQ(check.printed, 8U);
    EXPECT_EQ(check.numbered, 8U);
    EXPECT_EQ(check.lost, 0U);
}

TEST(SoakLines, ReadsEachLaunchsNotesOldestFirstAndLeavesHalfWrittenOnesOut) {
    const TempDir dir;
    // Each temporary stream closes at the end of its statement, so the notes are on disk before
    // read_notes looks.
    std::ofstream(dir.path() / "launch-20") << "7 2\n/r/b.mp4\n";
    std::ofstream(dir.path() / "launch-9") << "30 5\n/r/a.mp4\n";
    std::ofstream(dir.path() / "launch-21.part") << "1 0\n\n";
    std::ofstream(dir.path() / "stop-recording") << "stop\n";
    const auto notes = read_notes(dir.path());
    ASSERT_EQ(notes.size(), 2U);
    // Sorted as text, "launch-20" would come before "launch-9"; the numeric key puts 9 first.
    EXPECT_EQ(notes.begin()->first, 9U);
    EXPECT_EQ(notes.at(9).lines, 30U);
    EXPECT_EQ(notes.at(9).segments, 5U);
    EXPECT_EQ(notes.at(20).newest, "/r/b.mp4");
}

} // namespace
} // namespace orlo::test::soak
