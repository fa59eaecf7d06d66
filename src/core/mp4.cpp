#include "core/mp4.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace orlo::mp4 {
namespace {

constexpr std::uint32_t fourcc(const char (&name)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(name[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(name[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(name[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(name[3]));
}

std::string type_name(std::uint32_t type) {
    std::string name(4, ' ');
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<char>((type >> (24 - 8 * i)) & 0xFF);
        name[static_cast<std::size_t>(i)] = (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return name;
}

constexpr std::uint32_t box_ftyp = fourcc("ftyp");
constexpr std::uint32_t box_moov = fourcc("moov");
constexpr std::uint32_t box_moof = fourcc("moof");
constexpr std::uint32_t box_mvhd = fourcc("mvhd");
constexpr std::uint32_t box_trak = fourcc("trak");
constexpr std::uint32_t box_tkhd = fourcc("tkhd");
constexpr std::uint32_t box_mdia = fourcc("mdia");
constexpr std::uint32_t box_mdhd = fourcc("mdhd");
constexpr std::uint32_t box_mvex = fourcc("mvex");
constexpr std::uint32_t box_trex = fourcc("trex");
constexpr std::uint32_t box_traf = fourcc("traf");
constexpr std::uint32_t box_tfhd = fourcc("tfhd");
constexpr std::uint32_t box_trun = fourcc("trun");

constexpr const char *short_read = "failed to fill whole buffer";

struct BoxHeader {
    std::uint32_t type = 0;
    std::uint64_t start = 0; // offset of the box's first byte
    std::uint64_t end = 0;   // offset just past the box; equals start for a size-0 box
    bool to_end = false;     // size 0: the box runs to the end of the file
};

// Reads forward through one fixed window. Seeking inside the window costs nothing; seeking
// past it drops the window, so skipped media is never read.
std::uint32_t load_be32(const unsigned char *p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

class Reader {
  public:
    Reader(ByteSource &source) : m_source(source) {}

    std::uint64_t position() const { return m_position; }
    void seek(std::uint64_t position) { m_position = position; }

    Status read(char *out, std::size_t size) {
        while (size > 0) {
            if (Status filled = fill(1); !filled) {
                return filled;
            }
            const std::size_t available = window_end() - m_position;
            const std::size_t chunk = std::min(size, available);
            std::memcpy(out, m_buffer.data() + (m_position - m_window_start), chunk);
            out += chunk;
            size -= chunk;
            m_position += chunk;
        }
        return {};
    }

    Result<std::uint32_t> u32() {
        if (Status filled = fill(4); !filled) {
            return std::move(filled).take_error();
        }
        const std::uint32_t value = load_be32(window_at(m_position));
        m_position += 4;
        return value;
    }

    // Sums `count` big-endian 32-bit fields that start at `position`, `stride` bytes apart
    // (stride >= 4). Same bytes and same failures as reading them one by one, but decoded
    // straight from the window: a one-hour segment has hundreds of thousands of them.
    Result<std::uint64_t> sum_u32_fields(std::uint64_t position, std::uint32_t count,
                                         std::uint64_t stride) {
        std::uint64_t sum = 0;
        while (count > 0) {
            m_position = position;
            if (Status filled = fill(4); !filled) {
                return std::move(filled).take_error();
            }
            const std::uint64_t available = window_end() - position;
            const std::uint64_t in_window =
                std::min<std::uint64_t>((available - 4) / stride + 1, count);
            const unsigned char *p = window_at(position);
            for (std::uint64_t i = 0; i < in_window; ++i, p += stride) {
                sum += load_be32(p);
            }
            count -= static_cast<std::uint32_t>(in_window);
            position += in_window * stride;
        }
        m_position = position;
        return sum;
    }

    Result<std::uint64_t> u64() {
        auto high = u32();
        if (!high) {
            return std::move(high).take_error();
        }
        auto low = u32();
        if (!low) {
            return std::move(low).take_error();
        }
        return (static_cast<std::uint64_t>(*high) << 32) | *low;
    }

  private:
    std::uint64_t window_end() const { return m_window_start + m_window_length; }

    // The buffered byte at `position`, which must lie inside the window.
    const unsigned char *window_at(std::uint64_t position) const {
        return reinterpret_cast<const unsigned char *>(m_buffer.data() +
                                                       (position - m_window_start));
    }

    // Makes `size` bytes (at most one window) at the position readable.
    Status fill(std::size_t size) {
        if (m_position >= m_window_start && m_position + size <= window_end()) {
            return {};
        }
        auto got = m_source.read_at(m_position, m_buffer.data(), m_buffer.size());
        if (!got) {
            m_window_length = 0;
            return std::move(got).take_error();
        }
        m_window_start = m_position;
        m_window_length = *got;
        if (*got < size) {
            return make_error(short_read);
        }
        return {};
    }

    ByteSource &m_source;
    std::array<char, read_buffer_size> m_buffer{};
    std::uint64_t m_window_start = 0;
    std::size_t m_window_length = 0;
    std::uint64_t m_position = 0;
};

#define ORLO_TRY_ASSIGN(name, expression)                                                          \
    auto name##_result = (expression);                                                             \
    if (!name##_result) {                                                                          \
        return std::move(name##_result).take_error();                                              \
    }                                                                                              \
    auto name = *name##_result

#define ORLO_CONCAT_INNER(a, b) a##b
#define ORLO_CONCAT(a, b) ORLO_CONCAT_INNER(a, b)
#define ORLO_TRY_WITH(status, expression)                                                          \
    if (Status status = (expression); !status) {                                                   \
        return std::move(status).take_error();                                                     \
    }
#define ORLO_TRY(expression) ORLO_TRY_WITH(ORLO_CONCAT(status_, __COUNTER__), expression)

// Per track id, the fragments' sums, in the order the ids first appear; matched to the
// movie's tracks once the whole file has been walked, since nothing forces moov to come first.
struct FragmentTotals {
    std::uint32_t track_id = 0;
    std::uint64_t duration = 0;
    std::uint64_t samples_at_movie_default = 0;
};

class Walker {
  public:
    Walker(ByteSource &source, std::uint64_t length) : m_reader(source), m_length(length) {}

    Result<MovieSummary> run() {
        ORLO_TRY(walk_top_level());
        if (!m_seen_ftyp) {
            return make_error("ftyp not found");
        }
        if (!m_seen_moov) {
            return make_error("moov not found");
        }
        for (auto &track : m_summary.tracks) {
            if (track.id == 0) {
                return make_error("illegal track id 0");
            }
            // The first movie-extends entry naming the track, wherever it stands.
            for (const auto &[track_id, duration] : m_trex) {
                if (track_id == track.id) {
                    track.movie_extends_default = duration;
                    break;
                }
            }
        }
        for (const auto &totals : m_fragments) {
            auto track =
                std::find_if(m_summary.tracks.begin(), m_summary.tracks.end(),
                             [&](const TrackSummary &t) { return t.id == totals.track_id; });
            if (track == m_summary.tracks.end()) {
                return make_error("trak[" + std::to_string(totals.track_id) + "] not found");
            }
            track->fragment_duration += totals.duration;
            track->samples_at_movie_default += totals.samples_at_movie_default;
        }
        return std::move(m_summary);
    }

  private:
    // Reads the header of the box at the reader's position, which must lie within
    // [.., limit). Top-level boxes are checked against the file length instead.
    Result<BoxHeader> header(std::uint64_t limit, bool top_level) {
        BoxHeader box;
        box.start = m_reader.position();
        ORLO_TRY_ASSIGN(size32, m_reader.u32());
        ORLO_TRY_ASSIGN(type, m_reader.u32());
        box.type = type;
        std::uint64_t size = size32;
        std::uint64_t header_size = 8;
        if (size32 == 1) {
            ORLO_TRY_ASSIGN(size64, m_reader.u64());
            size = size64;
            header_size = 16;
        }
        if (size == 0) {
            box.to_end = true;
            box.end = box.start;
            return box;
        }
        if (top_level && size > m_length) {
            return make_error("file contains a box with a larger size than it");
        }
        if (size < header_size) {
            return make_error("box " + type_name(type) + " has an invalid size " +
                              std::to_string(size));
        }
        box.end = box.start + size;
        if (!top_level && (box.end > limit || box.end < box.start)) {
            return make_error("box " + type_name(type) + " overruns its parent");
        }
        return box;
    }

    Status walk_top_level() {
        std::uint64_t position = 0;
        while (position < m_length) {
            m_reader.seek(position);
            ORLO_TRY_ASSIGN(box, header(m_length, true));
            if (box.to_end) {
                break;
            }
            switch (box.type) {
            case box_ftyp:
                m_seen_ftyp = true;
                break;
            case box_moov:
                m_seen_moov = true;
                ORLO_TRY(read_moov(box));
                break;
            case box_moof:
                ORLO_TRY(read_children(box, [this](const BoxHeader &child) -> Status {
                    return child.type == box_traf ? read_traf(child) : Status{};
                }));
                break;
            default:
                break;
            }
            position = box.end;
        }
        return {};
    }

    // Calls `visit` for each child box of `parent`, the reader placed just after the child's
    // header; the walk then continues after the child whatever the visit read.
    template <typename Visit> Status read_children(const BoxHeader &parent, Visit visit) {
        std::uint64_t position = m_reader.position();
        while (position < parent.end) {
            m_reader.seek(position);
            if (parent.end - position < 8) {
                break; // padding too short to be a box
            }
            ORLO_TRY_ASSIGN(child, header(parent.end, false));
            if (child.to_end) {
                // A size-0 child runs to its parent's end.
                child.end = parent.end;
                child.to_end = false;
            }
            ORLO_TRY(visit(child));
            position = child.end;
        }
        return {};
    }

    Status need(const BoxHeader &box, std::uint64_t bytes) {
        if (box.end - m_reader.position() < bytes) {
            return make_error(type_name(box.type) + " box is too short");
        }
        return {};
    }

    Result<std::uint32_t> version_and_flags(const BoxHeader &box) {
        if (Status enough = need(box, 4); !enough) {
            return std::move(enough).take_error();
        }
        return m_reader.u32();
    }

    Status read_moov(const BoxHeader &moov) {
        // A second movie box replaces the first.
        m_summary.tracks.clear();
        m_summary.movie_timescale = 0;
        m_summary.movie_duration = 0;
        m_summary.movie_extends_default = 0;
        m_seen_movie_extends_default = false;
        m_trex.clear();
        return read_children(moov, [this](const BoxHeader &child) -> Status {
            switch (child.type) {
            case box_mvhd:
                return read_mvhd(child);
            case box_trak:
                return read_trak(child);
            case box_mvex:
                return read_children(child, [this](const BoxHeader &entry) -> Status {
                    return entry.type == box_trex ? read_trex(entry) : Status{};
                });
            default:
                return {};
            }
        });
    }

    // The header of mvhd and mdhd: times in 32 or 64 bits by version, then timescale and
    // duration.
    Status read_timed_header(const BoxHeader &box, std::uint32_t &timescale,
                             std::uint64_t *duration) {
        ORLO_TRY_ASSIGN(version_flags, version_and_flags(box));
        const std::uint32_t version = version_flags >> 24;
        if (version > 1) {
            return make_error(type_name(box.type) + " version " + std::to_string(version) +
                              " is not supported");
        }
        ORLO_TRY(need(box, version == 1 ? 28 : 16));
        m_reader.seek(m_reader.position() + (version == 1 ? 16 : 8));
        ORLO_TRY_ASSIGN(scale, m_reader.u32());
        timescale = scale;
        if (duration != nullptr) {
            if (version == 1) {
                ORLO_TRY_ASSIGN(value, m_reader.u64());
                *duration = value;
            } else {
                ORLO_TRY_ASSIGN(value, m_reader.u32());
                *duration = value;
            }
        }
        return {};
    }

    Status read_mvhd(const BoxHeader &box) {
        return read_timed_header(box, m_summary.movie_timescale, &m_summary.movie_duration);
    }

    Status read_trak(const BoxHeader &trak) {
        TrackSummary track;
        bool seen_tkhd = false;
        ORLO_TRY(read_children(trak, [&](const BoxHeader &child) -> Status {
            if (child.type == box_tkhd) {
                seen_tkhd = true;
                ORLO_TRY_ASSIGN(version_flags, version_and_flags(child));
                const std::uint32_t version = version_flags >> 24;
                if (version > 1) {
                    return make_error("tkhd version " + std::to_string(version) +
                                      " is not supported");
                }
                ORLO_TRY(need(child, version == 1 ? 20 : 12));
                m_reader.seek(m_reader.position() + (version == 1 ? 16 : 8));
                ORLO_TRY_ASSIGN(id, m_reader.u32());
                track.id = id;
                return {};
            }
            if (child.type == box_mdia) {
                return read_children(child, [&](const BoxHeader &entry) -> Status {
                    return entry.type == box_mdhd
                               ? read_timed_header(entry, track.timescale, nullptr)
                               : Status{};
                });
            }
            return {};
        }));
        if (!seen_tkhd) {
            return make_error("trak has no tkhd");
        }
        m_summary.tracks.push_back(track);
        return {};
    }

    Status read_trex(const BoxHeader &box) {
        ORLO_TRY_ASSIGN(version_flags, version_and_flags(box));
        static_cast<void>(version_flags);
        ORLO_TRY(need(box, 12));
        ORLO_TRY_ASSIGN(track_id, m_reader.u32());
        m_reader.seek(m_reader.position() + 4); // default sample description index
        ORLO_TRY_ASSIGN(duration, m_reader.u32());
        if (!m_seen_movie_extends_default) {
            m_seen_movie_extends_default = true;
            m_summary.movie_extends_default = duration;
        }
        m_trex.emplace_back(track_id, duration);
        return {};
    }

    Status read_traf(const BoxHeader &traf) {
        std::optional<std::uint32_t> track_id;
        std::optional<std::uint32_t> default_duration;
        std::uint64_t listed = 0;
        std::uint64_t unlisted_samples = 0;
        ORLO_TRY(read_children(traf, [&](const BoxHeader &child) -> Status {
            if (child.type == box_tfhd) {
                ORLO_TRY_ASSIGN(flags, version_and_flags(child));
                ORLO_TRY(need(child, 4));
                ORLO_TRY_ASSIGN(id, m_reader.u32());
                track_id = id;
                std::uint64_t skip = 0;
                if (flags & 0x01) {
                    skip += 8; // base data offset
                }
                if (flags & 0x02) {
                    skip += 4; // sample description index
                }
                if (flags & 0x08) {
                    ORLO_TRY(need(child, skip + 4));
                    m_reader.seek(m_reader.position() + skip);
                    ORLO_TRY_ASSIGN(duration, m_reader.u32());
                    default_duration = duration;
                }
                return {};
            }
            if (child.type == box_trun) {
                return read_trun(child, listed, unlisted_samples);
            }
            return {};
        }));
        if (!track_id) {
            return make_error("traf has no tfhd");
        }
        if (default_duration) {
            listed += unlisted_samples * *default_duration;
            unlisted_samples = 0;
        }
        auto totals =
            std::find_if(m_fragments.begin(), m_fragments.end(),
                         [&](const FragmentTotals &t) { return t.track_id == *track_id; });
        if (totals == m_fragments.end()) {
            m_fragments.push_back({*track_id, 0, 0});
            totals = m_fragments.end() - 1;
        }
        totals->duration += listed;
        totals->samples_at_movie_default += unlisted_samples;
        return {};
    }

    Status read_trun(const BoxHeader &box, std::uint64_t &listed, std::uint64_t &unlisted_samples) {
        ORLO_TRY_ASSIGN(flags, version_and_flags(box));
        ORLO_TRY(need(box, 4));
        ORLO_TRY_ASSIGN(count, m_reader.u32());
        std::uint64_t skip = 0;
        if (flags & 0x001) {
            skip += 4; // data offset
        }
        if (flags & 0x004) {
            skip += 4; // first sample flags
        }
        std::uint64_t stride = 0;
        for (std::uint32_t field : {0x100U, 0x200U, 0x400U, 0x800U}) {
            if (flags & field) {
                stride += 4;
            }
        }
        if (box.end - m_reader.position() < skip + stride * count) {
            return make_error("trun box is too short for its " + std::to_string(count) +
                              " samples");
        }
        if (!(flags & 0x100) || count == 0) {
            unlisted_samples += count;
            return {};
        }
        ORLO_TRY_ASSIGN(durations,
                        m_reader.sum_u32_fields(m_reader.position() + skip, count, stride));
        listed += durations;
        return {};
    }

    Reader m_reader;
    std::uint64_t m_length;
    MovieSummary m_summary;
    std::vector<FragmentTotals> m_fragments;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> m_trex;
    bool m_seen_ftyp = false;
    bool m_seen_moov = false;
    bool m_seen_movie_extends_default = false;
};

} // namespace

Result<MovieSummary> read_movie_summary(ByteSource &source, std::uint64_t length) {
    Walker walker(source, length);
    return walker.run();
}

} // namespace orlo::mp4
