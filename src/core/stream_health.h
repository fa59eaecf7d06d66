#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orlo {

// The first video track of the stream: its codec name as the server spells it and, when the
// server knows it, the picture size.
struct VideoTrack {
    std::string codec;
    std::optional<std::uint64_t> width;
    std::optional<std::uint64_t> height;

    bool operator==(const VideoTrack &) const = default;
};

// The first audio track of the stream.
struct AudioTrack {
    std::string codec;

    bool operator==(const AudioTrack &) const = default;
};

// Whether a codec name of the control API names a picture or a sound codec; other names
// (containers, data tracks) are neither.
bool is_video_codec(std::string_view codec);
bool is_audio_codec(std::string_view codec);

// The clocks the stream's figures are measured with: a steady one for the time between two
// answers and the wall clock for the server's time stamps. Tests give their own.
struct StatusClock {
    std::function<std::chrono::steady_clock::time_point()> steady = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<std::chrono::system_clock::time_point()> wall = [] {
        return std::chrono::system_clock::now();
    };
};

// Reads a time stamp as the control API writes it ("2026-01-01T10:00:00.123456789Z", or with
// a "+02:00" offset); nothing when the text is not one.
std::optional<std::chrono::system_clock::time_point> parse_online_time(std::string_view text);

// Whole seconds from `since` to `now`, never below 0.
std::uint64_t whole_seconds_since(std::chrono::system_clock::time_point since,
                                  std::chrono::system_clock::time_point now);

// Turns the server's count of received bytes into bits per second. It remembers the last
// answer of the current publishing session: the next answer of that session gives the growth
// over the time between the two. A changed online time or a count that went down starts a new
// session, whose first answer gives the session's average since its online time (nothing
// when that time is unknown). Answers less than 0.5 s after the remembered one repeat its
// figure and are not remembered themselves, so a burst of answers cannot shrink the interval
// to nothing. Not thread-safe: the owner guards it.
class BitrateMeter {
  public:
    struct Reading {
        std::optional<std::string> online_time; // as the server wrote it
        std::uint64_t bytes = 0;
    };

    std::optional<std::uint64_t> measure(const Reading &reading,
                                         std::chrono::steady_clock::time_point now,
                                         std::chrono::system_clock::time_point wall_now);

    // Forgets the session, as when the stream went away.
    void forget() { m_last.reset(); }

  private:
    struct Last {
        std::optional<std::string> online_time;
        std::uint64_t bytes = 0;
        std::chrono::steady_clock::time_point at;
        std::optional<std::uint64_t> figure;
    };
    std::optional<Last> m_last;
};

// "2.0 Mbit/s" from 1,000,000 bits per second up, else "850 kbit/s" (rounded to the nearest
// whole number, a figure that rounds to 1000 kbit/s shown as "1.0 Mbit/s").
std::string bitrate_text(std::uint64_t bits_per_second);

} // namespace orlo
