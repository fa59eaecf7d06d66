/*
 * Turns two series of samples into log lines and notifications, with state kept between calls. The
 * stream side follows stretches with and without video within one server run. The recordings side
 * adds up growth between passes, takes a rate from a sliding window and divides the remaining room
 * by it. The two meet where a stream sample without a run also clears the growth history.
 */
#include "core/alerts.h"

#include <algorithm>

namespace orlo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *stream_stopped_title = "Stream stopped";
constexpr const char *stream_stopped_text =
    "No video has arrived for 10 s. Recording resumes when the extension publishes again.";
constexpr const char *stream_stopped_line = "Stream stopped: no video has arrived for 10 s.";
constexpr const char *disk_title = "Disk almost full";

// Drops the fraction, so 75.9 s gives 75; a negative span gives 0 instead of wrapping to a huge
// unsigned number.
std::uint64_t whole_seconds(Clock::duration span) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::string two_digits(std::uint64_t value) {
    std::string text = std::to_string(value);
    if (text.size() < 2) {
        text.insert(text.begin(), '0');
    }
    return text;
}

// "About 25 minutes ...": whole minutes, rounded down as the page's estimate is, and never
// below one.
std::string disk_text(double seconds_left) {
    // 1530 s is 25.5 minutes and reads as 25; 45 s would be 0 and is raised to 1.
    std::uint64_t minutes = static_cast<std::uint64_t>(seconds_left / 60.0);
    if (minutes < 1) {
        minutes = 1;
    }
    return "About " + std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes") +
           " of recording space left on the disk of the recordings folder.";
}

} // namespace

// Each range shows at most two units, the smaller one cut off: 65 gives "1m 05s", 7500 gives "2h
// 5m", 97200 gives "1d 3h" and 86400 just "1d".
std::string stream_gap_text(std::uint64_t seconds) {
    if (seconds < 60) {
        return std::to_string(seconds) + "s";
    }
    if (seconds < 3600) {
        return std::to_string(seconds / 60) + "m " + two_digits(seconds % 60) + "s";
    }
    if (seconds < 86400) {
        return std::to_string(seconds / 3600) + "h " + std::to_string(seconds % 3600 / 60) + "m";
    }
    const std::uint64_t hours = seconds % 86400 / 3600;
    std::string text = std::to_string(seconds / 86400) + "d";
    if (hours > 0) {
        text += ' ';
        text += std::to_string(hours);
        text += 'h';
    }
    return text;
}

void Alerts::forget_stream() {
    m_receiving_since.reset();
    m_last_receiving.reset();
    m_silent_since.reset();
    m_drop_possible = false;
    m_dropped = false;
}

// m_disk_told is left alone, so a restart or a change of folder does not repeat a warning already
// given.
void Alerts::forget_recordings() {
    m_folder.reset();
    m_left_after_pass = 0;
    m_written = 0;
    m_growth.clear();
}

AlertOutcome Alerts::stream_sample(const StreamSample &sample) {
    AlertOutcome outcome;
    if (m_last_stream_at && sample.at <= *m_last_stream_at) {
        return outcome;
    }
    m_last_stream_at = sample.at;

    // A stop by the user and an end of MediaMTX have their own lines; whatever the stream did
    // before belongs to a server that is gone. So does the growth of its recordings.
    if (sample.run != m_run) {
        forget_stream();
        m_run = sample.run;
    }
    if (!sample.run) {
        forget_recordings();
        return outcome;
    }
    // A control API that did not answer says nothing about the stream.
    if (!sample.receiving) {
        return outcome;
    }

    if (*sample.receiving) {
        if (m_dropped) {
            // m_dropped is only set while m_silent_since holds a time, and both are cleared
            // together, so the dereference has a value.
            outcome.log.push_back({"Stream receiving again after " +
                                       stream_gap_text(whole_seconds(sample.at - *m_silent_since)) +
                                       ".",
                                   LogKind::notice});
        }
        m_silent_since.reset();
        m_drop_possible = false;
        m_dropped = false;
        if (!m_receiving_since) {
            m_receiving_since = sample.at;
        }
        m_last_receiving = sample.at;
        return outcome;
    }

    // Only the first silent sample decides whether a drop is possible. Video seen at 0, 4.9 and
    // 9.8 s spans 9.8 s, which with the 1 s slack reaches 10; if silence is then sampled at 14.8
    // and 24.7 s, the drop is told at 24.7.
    if (!m_silent_since) {
        m_silent_since = sample.at;
        // Measured between samples that saw video, so a stretch shorter than the samples
        // show never counts.
        m_drop_possible =
            m_receiving_since &&
            *m_last_receiving - *m_receiving_since + refresh_slack >= received_before_drop;
        m_receiving_since.reset();
        m_last_receiving.reset();
    }
    if (m_drop_possible && !m_dropped &&
        sample.at - *m_silent_since + refresh_slack >= silent_for_drop) {
        // Set whether or not notifications are on, so turning them on in the middle of a drop
        // brings none for it.
        m_dropped = true;
        outcome.log.push_back({stream_stopped_line, LogKind::notice});
        if (m_stream_notifications) {
            outcome.notifications.push_back({stream_stopped_title, stream_stopped_text});
        }
    }
    return outcome;
}

AlertOutcome Alerts::recordings_sample(const RecordingsSample &sample) {
    AlertOutcome outcome;
    if (m_last_recordings_at && sample.at <= *m_last_recordings_at) {
        return outcome;
    }
    m_last_recordings_at = sample.at;

    // Capped so that the subtraction for m_left_after_pass cannot wrap below zero.
    const std::uint64_t deleted = std::min(sample.deleted_bytes, sample.listed_bytes);
    if (m_folder != sample.folder) {
        // Another folder's sizes say nothing about this one's growth.
        forget_recordings();
        m_folder = sample.folder;
    } else {
        // What was written since the last pass; a folder that shrank (the user deleted files)
        // grew by nothing.
        if (sample.listed_bytes > m_left_after_pass) {
            // If the last pass left 800 bytes and this one lists 950, 150 were written. Deletions
            // by the pass itself thus never hide growth.
            m_written += sample.listed_bytes - m_left_after_pass;
        }
    }
    m_left_after_pass = sample.listed_bytes - deleted;
    m_growth.push_back({sample.at, m_written});
    // The entry just added has age zero, so the loop stops before the deque is empty.
    while (sample.at - m_growth.front().at > growth_window) {
        m_growth.pop_front();
    }

    const Growth &oldest = m_growth.front();
    const auto span = sample.at - oldest.at;
    // Equal totals would make the rate zero and the division below meaningless.
    if (span < shortest_growth_span || m_written == oldest.written || !sample.free_bytes) {
        return outcome;
    }
    const double seconds = std::chrono::duration<double>(span).count();
    const double rate = static_cast<double>(m_written - oldest.written) / seconds;
    const std::uint64_t room =
        *sample.free_bytes > sample.reserve_bytes ? *sample.free_bytes - sample.reserve_bytes : 0;
    // With 600 MB written in 300 s the rate is 2 MB/s; 3000 MB above the reserve then last 1500 s,
    // which warns with "About 25 minutes".
    const double seconds_left = static_cast<double>(room) / rate;

    // Between the two limits the flag keeps its value, so an estimate wavering around 30 minutes
    // warns once.
    if (seconds_left > std::chrono::duration<double>(room_clear_above).count()) {
        m_disk_told = false;
    } else if (seconds_left < std::chrono::duration<double>(room_warning_below).count() &&
               !m_disk_told) {
        m_disk_told = true;
        const std::string text = disk_text(seconds_left);
        outcome.log.push_back({text, LogKind::error});
        outcome.notifications.push_back({disk_title, text});
    }
    return outcome;
}

} // namespace orlo
