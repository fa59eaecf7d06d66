#pragma once

#include "core/events.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orlo {

// One look at the stream, as the status refresh took it.
struct StreamSample {
    std::chrono::steady_clock::time_point at;
    // Which start of MediaMTX answered (starts are counted); empty when no server runs.
    std::optional<std::uint64_t> run;
    // Whether video arrives; empty when the control API could not be asked.
    std::optional<bool> receiving;
};

// One pass of the storage manager over the recordings folder.
struct RecordingsSample {
    std::chrono::steady_clock::time_point at;
    std::filesystem::path folder;
    // What the folder's files took when the pass listed them, and what the pass then deleted.
    std::uint64_t listed_bytes = 0;
    std::uint64_t deleted_bytes = 0;
    // The disk's free space after the pass; empty when it could not be read.
    std::optional<std::uint64_t> free_bytes;
    // Room the storage manager keeps free on that disk: below it, older recordings go.
    std::uint64_t reserve_bytes = 0;
};

// What the user is to be told: lines for the log, and notifications for the tray.
struct AlertOutcome {
    struct Line {
        std::string message;
        LogKind kind = LogKind::notice;
        bool operator==(const Line &) const = default;
    };
    struct Notification {
        std::string title;
        std::string text;
        bool operator==(const Notification &) const = default;
    };
    std::vector<Line> log;
    std::vector<Notification> notifications;
};

// Watches the status samples and the recordings' growth and says when the user must hear of
// them:
// - the stream stopped: it was received for at least 10 s, then not for 10 s in a row while
//   the same MediaMTX ran, each measured between the samples that saw it (less a second of
//   slack for the refresh's timing). Told once per drop, with a notification unless the user
//   turned those off; its return is logged with the time without video. A server that stops
//   or ends forgets the stream, so neither says anything here.
// - the disk almost full: at the rate the recordings grew over the last 5 minutes, the free
//   space above the reserve lasts less than 30 minutes. Told once, and again only after the
//   room has been above 60 minutes.
// Times are the samples' own, so tests run it on any clock. Samples not later than the one
// before of their kind are ignored. Not thread-safe: the owner guards it.
class Alerts {
  public:
    static constexpr std::chrono::seconds received_before_drop{10};
    static constexpr std::chrono::seconds silent_for_drop{10};
    // The refresh comes every 5 s by a timer that may fire a little early, and each sample is
    // taken when its answer came: two intervals a little short of 10 s still count as 10 s.
    static constexpr std::chrono::seconds refresh_slack{1};
    static constexpr std::chrono::minutes growth_window{5};
    // Growth over less than this says too little about the rate (a start writes its first
    // files in a burst).
    static constexpr std::chrono::seconds shortest_growth_span{60};
    static constexpr std::chrono::minutes room_warning_below{30};
    static constexpr std::chrono::minutes room_clear_above{60};

    // Whether a drop of the stream brings a notification (on at first). The log lines stay.
    void set_stream_notifications(bool enabled) { m_stream_notifications = enabled; }

    AlertOutcome stream_sample(const StreamSample &sample);
    AlertOutcome recordings_sample(const RecordingsSample &sample);

  private:
    struct Growth {
        std::chrono::steady_clock::time_point at;
        std::uint64_t written = 0; // bytes the recordings grew by since the history began
    };

    void forget_stream();
    void forget_recordings();

    bool m_stream_notifications = true;

    std::optional<std::chrono::steady_clock::time_point> m_last_stream_at;
    std::optional<std::uint64_t> m_run;
    // The current stretch of samples that saw video: its first and its last.
    std::optional<std::chrono::steady_clock::time_point> m_receiving_since;
    std::optional<std::chrono::steady_clock::time_point> m_last_receiving;
    // The first sample without video after video, and whether the video before it lasted
    // long enough for its absence to count as a drop.
    std::optional<std::chrono::steady_clock::time_point> m_silent_since;
    bool m_drop_possible = false;
    bool m_dropped = false;

    std::optional<std::chrono::steady_clock::time_point> m_last_recordings_at;
    std::optional<std::filesystem::path> m_folder;
    std::uint64_t m_left_after_pass = 0; // what the folder took after the last pass
    std::uint64_t m_written = 0;
    std::deque<Growth> m_growth;
    bool m_disk_told = false;
};

// A time without video as the page writes durations that count seconds: "45s", "1m 20s",
// "1m 05s", "2h 5m", "1d 3h".
std::string stream_gap_text(std::uint64_t seconds);

} // namespace orlo
