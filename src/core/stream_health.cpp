/*
 * Turns what a streaming server reports into figures for display: codec kind, time online, bit
 * rate and its text. The time parser and the meter work together: the meter compares each reading
 * with the one it remembers, and for a session's first reading it parses the online time to get an
 * average instead. The steady clock times the gap between two readings, while the wall clock is
 * compared with the server's time stamps. Apart from the meter's remembered reading, the functions
 * keep no state.
 */
#include "core/stream_health.h"

#include <array>

namespace orlo {
namespace {

using namespace std::chrono_literals;

// Answers closer together than this say too little about the rate: the counter grows in
// whole packets, so a short interval magnifies a single packet.
constexpr std::chrono::milliseconds shortest_interval{500};

constexpr std::array<std::string_view, 8> video_codecs = {
    "AV1", "VP9", "VP8", "H265", "H264", "MPEG-4 Video", "MPEG-1/2 Video", "M-JPEG"};
constexpr std::array<std::string_view, 12> audio_codecs = {
    "Opus", "FLAC", "Vorbis", "MPEG-4 Audio", "MPEG-4 Audio LATM", "MPEG-1/2 Audio", "AC3", "Speex",
    "G726", "G722", "G711",   "LPCM"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N> &names, std::string_view codec) {
    for (std::string_view name : names) {
        if (name == codec) {
            return true;
        }
    }
    return false;
}

// Reads exactly `count` decimal digits at `at`.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    // Failing here on short text is what lets parse_online_time index the separators once its
    // digit groups have been read.
    if (at + count > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Bits per second for `bytes` over `interval`, rounded to the nearest whole bit.
std::uint64_t bits_per_second(std::uint64_t bytes, std::chrono::nanoseconds interval) {
    const long double bits = static_cast<long double>(bytes) * 8.0L;
    const long double seconds = static_cast<long double>(interval.count()) / 1e9L;
    // Adding 0.5 before the truncating cast rounds to nearest: 125,000 bytes over 0.5 s are
    // 1,000,000 bits, so 2,000,000 per second. The interval must not be zero; measure passes at
    // least shortest_interval.
    const long double rate = bits / seconds + 0.5L;
    // Converting a floating value that doesn't fit the integer type is undefined, so the rate is
    // capped first.
    if (rate >= static_cast<long double>(UINT64_MAX)) {
        return UINT64_MAX;
    }
    return static_cast<std::uint64_t>(rate);
}

} // namespace

bool is_video_codec(std::string_view codec) { return listed(video_codecs, codec); }

bool is_audio_codec(std::string_view codec) { return listed(audio_codecs, codec); }

std::optional<std::chrono::system_clock::time_point> parse_online_time(std::string_view text) {
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    const auto second = digits(text, 17, 2);
    // The digit checks must come first: a valid seconds group proves that the text has at least 19
    // characters, so the indexes after it are in range. Second 60 is accepted for leap seconds and
    // rolls over into the next minute in the sum below.
    if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' ||
        text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
        text[16] != ':' || *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(*year),
                                           std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    // Rejects dates outside the calendar, such as month 13 or 30 February.
    if (!date.ok()) {
        return std::nullopt;
    }
    std::size_t at = 19;
    std::chrono::nanoseconds fraction{0};
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t first = at;
        // The first fractional digit is worth 100,000,000 ns, so ".25" adds 200,000,000 and
        // 50,000,000. After nine digits the scale is 0, and further digits are read but add
        // nothing.
        std::int64_t scale = 100000000;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction += std::chrono::nanoseconds((text[at] - '0') * scale);
            scale /= 10;
            ++at;
        }
        if (at == first) {
            return std::nullopt;
        }
    }
    std::chrono::minutes offset{0};
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const auto offset_hours = digits(text, at + 1, 2);
        const auto offset_minutes = digits(text, at + 4, 2);
        // Valid offset minutes end at `at + 5`, so reading the colon at `at + 3` is in range.
        if (!offset_hours || !offset_minutes || text[at + 3] != ':' || *offset_hours > 23 ||
            *offset_minutes > 59) {
            return std::nullopt;
        }
        offset = std::chrono::hours(*offset_hours) + std::chrono::minutes(*offset_minutes);
        if (text[at] == '-') {
            offset = -offset;
        }
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) {
        return std::nullopt;
    }
    // The offset is subtracted to reach UTC: 12:00 at +02:00 becomes 10:00.
    const auto local = std::chrono::sys_days(date) + std::chrono::hours(*hour) +
                       std::chrono::minutes(*minute) + std::chrono::seconds(*second) - offset;
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        local + std::chrono::duration_cast<std::chrono::system_clock::duration>(fraction));
}

std::uint64_t whole_seconds_since(std::chrono::system_clock::time_point since,
                                  std::chrono::system_clock::time_point now) {
    // A negative difference would turn into a huge unsigned number. Later times are cut to whole
    // seconds, so 1.9 s gives 1.
    if (now <= since) {
        return 0;
    }
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
}

std::optional<std::uint64_t> BitrateMeter::measure(const Reading &reading,
                                                   std::chrono::steady_clock::time_point now,
                                                   std::chrono::system_clock::time_point wall_now) {
    // Two missing online times compare equal, so a session without one continues until its count
    // drops. The count check also keeps the unsigned subtraction below from wrapping.
    if (m_last && m_last->online_time == reading.online_time && reading.bytes >= m_last->bytes) {
        const auto interval = now - m_last->at;
        // m_last stays untouched here, so the bytes of a skipped reading count in the next
        // measured interval. The repeated figure may be empty.
        if (interval < shortest_interval) {
            return m_last->figure;
        }
        const std::uint64_t figure = bits_per_second(reading.bytes - m_last->bytes, interval);
        m_last = Last{reading.online_time, reading.bytes, now, figure};
        return figure;
    }

    // The first answer of a session: its average since it came online, when that is known
    // and long enough ago to mean something.
    std::optional<std::uint64_t> figure;
    if (reading.online_time) {
        if (const auto since = parse_online_time(*reading.online_time);
            since && wall_now - *since >= shortest_interval) {
            figure = bits_per_second(reading.bytes, wall_now - *since);
        }
    }
    // Remembered even without a figure, so that the next reading has a base to measure from.
    m_last = Last{reading.online_time, reading.bytes, now, figure};
    return figure;
}

std::string bitrate_text(std::uint64_t bits_per_second) {
    // Rounding by the remainder avoids the overflow that adding 500 first could cause. 999,500
    // gives 1000 here, so it falls through to the Mbit/s branch, where it becomes 10 tenths.
    const std::uint64_t kilobits = bits_per_second / 1000 + (bits_per_second % 1000 >= 500);
    if (kilobits < 1000) {
        return std::to_string(kilobits) + " kbit/s";
    }
    // Counted in tenths of a megabit so that rounding carries into the whole part: 1,950,000 gives
    // 20 tenths, "2.0 Mbit/s".
    const std::uint64_t tenths = bits_per_second / 100000 + (bits_per_second % 100000 >= 50000);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " Mbit/s";
}

} // namespace orlo
