// The stream and disk alerts on a clock the tests write: each case is a sequence of samples and
// everything the alerts said, stamped with the sample's time.

#include "core/alerts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace orlo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string dropped_line = "Stream stopped: no video has arrived for 10 s.";
const std::string notified =
    "notify Stream stopped: No video has arrived for 10 s. Recording resumes when the extension "
    "publishes again.";

// Everything one sample made the alerts say, as "<seconds>s <what>" lines.
void record(std::vector<std::string> &said, std::int64_t at_ms, const AlertOutcome &outcome) {
    const std::string when = std::to_string(at_ms / 1000) + "s ";
    for (const auto &line : outcome.log) {
        said.push_back(when + log_kind_name(line.kind) + " " + line.message);
    }
    for (const auto &notification : outcome.notifications) {
        said.push_back(when + "notify " + notification.title + ": " + notification.text);
    }
}

Clock::time_point at(std::int64_t ms) {
    return Clock::time_point() + std::chrono::milliseconds(ms);
}

// One character per status refresh, 5 s apart from 0 s unless `times_ms` gives each time:
// 'R' video arrives and '.' none, from the first start of MediaMTX; 'r' and ',' the same from
// a second start; '?' the control API did not answer; '_' no server runs.
std::vector<std::string> run_stream(const std::string &samples, bool notifications = true,
                                    const std::vector<std::int64_t> &times_ms = {}) {
    Alerts alerts;
    alerts.set_stream_notifications(notifications);
    std::vector<std::string> said;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const std::int64_t ms =
            times_ms.empty() ? static_cast<std::int64_t>(i) * 5000 : times_ms.at(i);
        StreamSample sample{at(ms), std::nullopt, std::nullopt};
        const char c = samples[i];
        if (c != '_') {
            sample.run = (c == 'r' || c == ',') ? 2 : 1;
        }
        if (c == 'R' || c == 'r') {
            sample.receiving = true;
        } else if (c == '.' || c == ',') {
            sample.receiving = false;
        }
        record(said, ms, alerts.stream_sample(sample));
    }
    return said;
}

struct StreamCase {
    const char *name;
    std::string samples;
    std::vector<std::string> said;
    bool notifications = true;
    std::vector<std::int64_t> times_ms = {};
};

TEST(StreamAlert, TellsOfADropOnceAndLogsTheReturn) {
    const std::vector<StreamCase> cases = {
        {"drop and return",
         "RRR...R",
         {"25s notice " + dropped_line, "25s " + notified,
          "30s notice Stream receiving again after 15s."}},
        {"a long drop: told once, the return in the page's duration style",
         "RRR" + std::string(16, '.') + "R",
         {"25s notice " + dropped_line, "25s " + notified,
          "95s notice Stream receiving again after 1m 20s."}},
        {"a gap of a minute and five seconds",
         "RRR" + std::string(13, '.') + "R",
         {"25s notice " + dropped_line, "25s " + notified,
          "80s notice Stream receiving again after 1m 05s."}},
        {"a second drop after video came back for 10 s",
         "RRR...RRR...",
         {"25s notice " + dropped_line, "25s " + notified,
          "30s notice Stream receiving again after 15s.", "55s notice " + dropped_line,
          "55s " + notified}},
        {"short gaps under 10 s", "RRR..RRR.R.R..R", {}},
        {"video for less than 10 s before it went", "RR......", {}},
        {"never received", "........", {}},
        {"a silence seen only as two samples 8.9 s apart is no drop",
         "RRR..",
         {},
         true,
         {0, 5000, 10000, 11000, 19900}},
        {"video seen over 8.9 s is not enough",
         "RRR....",
         {},
         true,
         {0, 4450, 8900, 15000, 20000, 25000, 30000}},
        {"a timer firing a little early: two intervals of 4.6 s count as 10 s",
         "RRR...",
         {"23s notice " + dropped_line, "23s " + notified},
         true,
         {0, 4600, 9200, 13800, 18400, 23000}},
        {"unanswered looks neither end the video nor the silence",
         "RR?R.??.",
         {"35s notice " + dropped_line, "35s " + notified}},
        {"a stop by the user during the silence", "RRR.._____", {}},
        {"a stop by the user, then a start that never receives", "RRR.__,,,,,,", {}},
        {"stopped after the drop: no return line",
         "RRR...__rrrr",
         {"25s notice " + dropped_line, "25s " + notified}},
        {"an exit and a restart during the silence", "RRR.,,,,,,", {}},
        {"an exit and a restart, then the new run drops",
         "RRR.rrr,,,",
         {"45s notice " + dropped_line, "45s " + notified}},
        {"the switch off: the log only, no notification",
         "RRR...R",
         {"25s notice " + dropped_line, "30s notice Stream receiving again after 15s."},
         false},
        {"a sample not later than the one before is ignored",
         "RRR.R..",
         {"25s notice " + dropped_line, "25s " + notified},
         true,
         {0, 5000, 10000, 15000, 15000, 20000, 25000}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run_stream(c.samples, c.notifications, c.times_ms), c.said) << c.name;
    }
}

TEST(StreamAlert, TheSwitchCountsAtTheMomentOfTheDrop) {
    Alerts alerts;
    std::vector<std::string> said;
    const auto look = [&](std::int64_t s, bool receiving) {
        record(said, s * 1000, alerts.stream_sample({at(s * 1000), 1, receiving}));
    };
    look(0, true);
    look(10, true);
    alerts.set_stream_notifications(false);
    look(15, false);
    alerts.set_stream_notifications(true);
    look(25, false);
    EXPECT_EQ(said, (std::vector<std::string>{"25s notice " + dropped_line, "25s " + notified}));
}

TEST(StreamAlert, GapsAreWrittenAsThePageWritesDurations) {
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0s"},         {45, "45s"},     {60, "1m 00s"},  {80, "1m 20s"}, {605, "10m 05s"},
        {3599, "59m 59s"}, {3600, "1h 0m"}, {7500, "2h 5m"}, {86400, "1d"},  {97200, "1d 3h"},
    };
    for (const auto &[seconds, text] : cases) {
        EXPECT_EQ(stream_gap_text(seconds), text) << seconds;
    }
}

constexpr std::uint64_t GB = 1'000'000'000;
constexpr std::uint64_t MB = 1'000'000;
constexpr std::uint64_t reserve = GB;

// A recordings disk: the folder grows by what is written, and the disk's free space shrinks by
// it. The storage manager passes every 10 s.
class Disk {
  public:
    explicit Disk(std::uint64_t room) : m_free(reserve + room) {}

    // Writes at `rate` bytes a second for `seconds`, one pass every 10 s; `deleted` bytes of
    // the oldest recordings go in each pass (the reserve step keeping room), freeing as much.
    void write(std::uint64_t rate, std::int64_t seconds, std::uint64_t deleted = 0) {
        for (std::int64_t s = 0; s < seconds; s += 10) {
            m_ms += 10'000;
            m_folder += rate * 10;
            m_free -= rate * 10;
            pass(deleted);
        }
    }
    // Something else frees or fills the disk; the next pass sees it.
    void set_room(std::uint64_t room) { m_free = reserve + room; }
    void pass(std::uint64_t deleted = 0, const char *folder = "/rec/orloms") {
        RecordingsSample sample{at(m_ms), folder, m_folder, deleted, m_free + deleted, reserve};
        m_folder -= deleted;
        m_free += deleted;
        orlo::record(said, m_ms, alerts.recordings_sample(sample));
    }
    void stream(std::optional<std::uint64_t> run) {
        orlo::record(said, m_ms, alerts.stream_sample({at(m_ms), run, true}));
    }
    void wait(std::int64_t seconds) { m_ms += seconds * 1000; }

    Alerts alerts;
    std::vector<std::string> said;

  private:
    std::int64_t m_ms = 0;
    std::uint64_t m_folder = 0;
    std::uint64_t m_free;
};

std::string disk_line(std::int64_t s, const std::string &minutes) {
    return std::to_string(s) + "s error About " + minutes +
           " of recording space left on the disk of the recordings folder.";
}
std::string disk_notice(std::int64_t s, const std::string &minutes) {
    return std::to_string(s) + "s notify Disk almost full: About " + minutes +
           " of recording space left on the disk of the recordings folder.";
}

TEST(DiskAlert, FallingBelowThirtyMinutesIsToldOnceUntilTheRoomWasAboveSixty) {
    // At 1 MB/s, 30 minutes are 1.8 GB of room and 60 minutes 3.6 GB.
    Disk disk(1'900 * MB);
    disk.pass();
    // Room 1.8 GB (exactly 30 minutes) at 100 s, below from 110 s.
    disk.write(MB, 100);
    EXPECT_EQ(disk.said, std::vector<std::string>{});
    disk.write(MB, 10);
    const std::vector<std::string> first = {disk_line(110, "29 minutes"),
                                            disk_notice(110, "29 minutes")};
    EXPECT_EQ(disk.said, first);

    // Staying there, and sinking further: nothing more.
    disk.write(MB, 600);
    EXPECT_EQ(disk.said, first);

    // Room for 50 minutes, then low again: still the same shortfall.
    disk.set_room(3'000 * MB);
    disk.write(MB, 20);
    disk.set_room(1'000 * MB);
    disk.write(MB, 20);
    EXPECT_EQ(disk.said, first);

    // Above 60 minutes (exactly 60 is not above), then falling again: told again.
    disk.set_room(3'600 * MB + 10 * MB);
    disk.write(MB, 10);
    EXPECT_EQ(disk.said, first);
    disk.set_room(3'700 * MB);
    disk.write(MB, 10);
    EXPECT_EQ(disk.said, first);
    disk.set_room(600 * MB);
    disk.write(MB, 10);
    std::vector<std::string> both = first;
    both.push_back(disk_line(780, "9 minutes"));
    both.push_back(disk_notice(780, "9 minutes"));
    EXPECT_EQ(disk.said, both);
}

TEST(DiskAlert, TheRateIsTheGrowthOfTheLastFiveMinutes) {
    struct Case {
        const char *name;
        std::uint64_t room;
        std::vector<std::pair<std::uint64_t, std::int64_t>> recording; // rate, seconds
        std::uint64_t deleted_per_pass = 0;
        std::vector<std::string> said;
    };
    const std::vector<Case> cases = {
        {"no rate before a minute of growth",
         100 * MB,
         {{MB, 60}},
         0,
         {disk_line(60, "1 minute"), disk_notice(60, "1 minute")}},
        {"nothing written: no rate, nothing said", 10 * MB, {{0, 600}}, 0, {}},
        {"the reserve step deleting as fast as the stream writes still counts the writing",
         500 * MB,
         {{MB, 300}},
         10 * MB,
         {disk_line(60, "8 minutes"), disk_notice(60, "8 minutes")}},
        // After ten slow minutes, 70 s at 10 MB/s: the window's rate is (700 + 23) MB / 300 s
        // and the 4.24 GB of room left last 1759 s; over the whole run it would be 3750 s.
        {"a faster stream counts within five minutes, whatever the slow past",
         5 * GB,
         {{100'000, 600}, {10 * MB, 120}},
         0,
         {disk_line(670, "29 minutes"), disk_notice(670, "29 minutes")}},
        // 2 MB/s leaves 24 minutes; five minutes at 0.5 MB/s leave over 90, which clears it;
        // back at 2 MB/s, the window's rate reaches (340 + 65) MB / 300 s at 530 s, when the
        // 2.39 GB of room last 1770 s.
        {"a slower stream clears it, a faster one tells again",
         3 * GB,
         {{2 * MB, 60}, {500'000, 300}, {2 * MB, 200}},
         0,
         {disk_line(60, "24 minutes"), disk_notice(60, "24 minutes"), disk_line(530, "29 minutes"),
          disk_notice(530, "29 minutes")}},
    };
    for (const auto &c : cases) {
        Disk disk(c.room);
        disk.pass();
        for (const auto &[rate, seconds] : c.recording) {
            disk.write(rate, seconds, c.deleted_per_pass);
        }
        EXPECT_EQ(disk.said, c.said) << c.name;
    }
}

TEST(DiskAlert, AFolderChangeOrAStopStartsTheGrowthAgain) {
    // A stop between passes: the next run's first minute has no rate yet.
    Disk stopped(100 * MB);
    stopped.stream(1);
    stopped.pass();
    stopped.write(MB, 50);
    stopped.stream(std::nullopt);
    stopped.write(MB, 60);
    EXPECT_EQ(stopped.said, std::vector<std::string>{});
    stopped.write(MB, 10);
    EXPECT_EQ(stopped.said,
              (std::vector<std::string>{disk_line(120, "1 minute"), disk_notice(120, "1 minute")}));

    // Another folder's size is not growth; neither are files the user deleted.
    Disk moved(5 * GB);
    moved.pass();
    moved.wait(10);
    moved.pass(0, "/elsewhere/orloms");
    for (int i = 0; i < 30; ++i) {
        moved.wait(10);
        moved.pass(0, i % 2 == 0 ? "/rec/orloms" : "/elsewhere/orloms");
    }
    EXPECT_EQ(moved.said, std::vector<std::string>{});
}

} // namespace
} // namespace orlo
