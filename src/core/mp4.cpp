#include "core/mp4.h"

#include <algorithm>
#include <array>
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

std::uint32_t load_be32(const unsigned char *p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

// The first fault of a walk. A one-hour segment holds tens of thousands of boxes, so every
// step reports failure as a plain `false` and only the first fault's text is built and kept.
class Faults {
  public:
    [[gnu::cold, gnu::noinline]] bool fail(std::string message) {
        if (m_error.empty()) {
            m_error = std::move(message);
        }
        return false;
    }
    Error take() { return make_error(std::move(m_error)); }

  private:
    std::string m_error;
};

// Reads forward through one fixed window. Seeking inside the window costs nothing; seeking
// past it drops the window, so skipped media is never read.
//
// The reader is a small value that lives on the walk's stack and never has its address taken
// by code that is not inlined (the window is refilled by a static function), so the compiler
// keeps the position and the window bounds in registers through the whole walk.
class Reader {
  public:
    Reader(ByteSource &source, char *buffer, Faults &faults)
        : m_source(&source), m_buffer(buffer), m_faults(&faults) {}

    std::uint64_t position() const { return m_position; }
    void seek(std::uint64_t position) { m_position = position; }
    void skip(std::uint64_t bytes) { m_position += bytes; }

    // The `size` bytes (at most one window) at the position, or null once a read failed.
    const unsigned char *peek(std::size_t size) {
        if (m_position >= m_window.start && m_position + size <= m_window.end()) [[likely]] {
            return window_at(m_position);
        }
        m_window = refill(*m_source, m_buffer, m_position, size, *m_faults);
        return m_window.length >= size ? window_at(m_position) : nullptr;
    }

    bool u32(std::uint32_t &out) {
        const unsigned char *p = peek(4);
        if (p == nullptr) {
            return false;
        }
        out = load_be32(p);
        m_position += 4;
        return true;
    }

    bool u64(std::uint64_t &out) {
        std::uint32_t high = 0;
        std::uint32_t low = 0;
        if (!u32(high) || !u32(low)) {
            return false;
        }
        out = (static_cast<std::uint64_t>(high) << 32) | low;
        return true;
    }

    // Sums `count` big-endian 32-bit fields that start at the position, `stride` bytes apart
    // (stride >= 4). Same bytes and same failures as reading them one by one, but decoded
    // straight from the window.
    bool sum_u32_fields(std::uint32_t count, std::uint64_t stride, std::uint64_t &sum) {
        while (count > 0) {
            const unsigned char *p = peek(4);
            if (p == nullptr) {
                return false;
            }
            // Usually the whole run is buffered, as in every recorder part, and no division
            // is needed to find how much of it is.
            const std::uint64_t available = m_window.end() - m_position;
            const std::uint32_t in_window =
                (count - 1) * stride + 4 <= available
                    ? count
                    : static_cast<std::uint32_t>((available - 4) / stride + 1);
            for (std::uint32_t i = 0; i < in_window; ++i, p += stride) {
                sum += load_be32(p);
            }
            count -= in_window;
            m_position += in_window * stride;
        }
        return true;
    }

  private:
    struct Window {
        std::uint64_t start = 0;
        std::size_t length = 0;
        std::uint64_t end() const { return start + length; }
    };

    // Reads the window that starts at `position`; a window shorter than `size` bytes (or a
    // failed read, which leaves it empty) is recorded as a fault.
    [[gnu::noinline]] static Window refill(ByteSource &source, char *buffer, std::uint64_t position,
                                           std::size_t size, Faults &faults) {
        auto got = source.read_at(position, buffer, read_buffer_size);
        if (!got) {
            faults.fail(got.error());
            return Window{position, 0};
        }
        if (*got < size) {
            faults.fail(short_read);
        }
        return Window{position, *got};
    }

    const unsigned char *window_at(std::uint64_t position) const {
        return reinterpret_cast<const unsigned char *>(m_buffer + (position - m_window.start));
    }

    ByteSource *m_source;
    char *m_buffer;
    Faults *m_faults;
    Window m_window;
    std::uint64_t m_position = 0;
};

// Per track id, the fragments' sums, in the order the ids first appear; matched to the
// movie's tracks once the whole file has been walked, since nothing forces moov to come first.
struct FragmentTotals {
    std::uint32_t track_id = 0;
    std::uint64_t duration = 0;
    std::uint64_t samples_at_movie_default = 0;
};

class Walker {
  public:
    Walker(ByteSource &source, std::uint64_t length) : m_source(source), m_length(length) {}

    Result<MovieSummary> run() {
        if (!walk_top_level()) {
            return m_faults.take();
        }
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
    bool fail(std::string message) { return m_faults.fail(std::move(message)); }

    // The texts are built out of line so the inline paths that call these stay small.
    [[gnu::cold, gnu::noinline]] bool fail_invalid_size(std::uint32_t type, std::uint64_t size) {
        return fail("box " + type_name(type) + " has an invalid size " + std::to_string(size));
    }
    [[gnu::cold, gnu::noinline]] bool fail_overrun(std::uint32_t type) {
        return fail("box " + type_name(type) + " overruns its parent");
    }
    [[gnu::cold, gnu::noinline]] bool fail_too_short(std::uint32_t type) {
        return fail(type_name(type) + " box is too short");
    }

    // Reads the header of the box at the reader's position, which must lie within
    // [.., limit). Top-level boxes are checked against the file length instead.
    bool header(Reader &reader, std::uint64_t limit, bool top_level, BoxHeader &box) {
        box.start = reader.position();
        const unsigned char *p = reader.peek(8);
        if (p == nullptr) {
            return false;
        }
        const std::uint32_t size32 = load_be32(p);
        box.type = load_be32(p + 4);
        box.to_end = false;
        reader.skip(8);
        // The usual box in one test: a 32-bit size of at least its header that fits the file
        // (top level) or the parent. The rest is sorted out below.
        const std::uint64_t room = top_level ? m_length : limit - box.start;
        if (size32 >= 8 && size32 <= room) [[likely]] {
            box.end = box.start + size32;
            return true;
        }
        std::uint64_t size = size32;
        std::uint64_t header_size = 8;
        if (size32 == 1) {
            if (!reader.u64(size)) {
                return false;
            }
            header_size = 16;
        }
        if (size == 0) {
            box.to_end = true;
            box.end = box.start;
            return true;
        }
        if (top_level && size > m_length) {
            return fail("file contains a box with a larger size than it");
        }
        if (size < header_size) [[unlikely]] {
            return fail_invalid_size(box.type, size);
        }
        box.end = box.start + size;
        if (!top_level && (box.end > limit || box.end < box.start)) [[unlikely]] {
            return fail_overrun(box.type);
        }
        return true;
    }

    // Flattened: the reader and the walk's sums stay in registers for the whole file.
    [[gnu::flatten]] bool walk_top_level() {
        Reader reader(m_source, m_buffer.data(), m_faults);
        std::uint64_t position = 0;
        BoxHeader box;
        while (position < m_length) {
            reader.seek(position);
            if (!header(reader, m_length, true, box)) {
                return false;
            }
            if (box.to_end) {
                break;
            }
            switch (box.type) {
            case box_ftyp:
                m_seen_ftyp = true;
                break;
            case box_moov:
                m_seen_moov = true;
                if (!read_moov(reader, box)) {
                    return false;
                }
                break;
            case box_moof:
                if (!read_moof(reader, box)) {
                    return false;
                }
                break;
            default:
                break;
            }
            position = box.end;
        }
        return true;
    }

    // Calls `visit` for each child box of `parent`, the reader placed just after the child's
    // header; the walk then continues after the child whatever the visit read.
    template <typename Visit>
    bool read_children(Reader &reader, const BoxHeader &parent, Visit visit) {
        std::uint64_t position = reader.position();
        BoxHeader child;
        while (position < parent.end) {
            reader.seek(position);
            if (parent.end - position < 8) {
                break; // padding too short to be a box
            }
            if (!header(reader, parent.end, false, child)) {
                return false;
            }
            if (child.to_end) {
                // A size-0 child runs to its parent's end.
                child.end = parent.end;
                child.to_end = false;
            }
            if (!visit(child)) {
                return false;
            }
            position = child.end;
        }
        return true;
    }

    bool need(const Reader &reader, const BoxHeader &box, std::uint64_t bytes) {
        if (box.end - reader.position() < bytes) [[unlikely]] {
            return fail_too_short(box.type);
        }
        return true;
    }

    bool version_and_flags(Reader &reader, const BoxHeader &box, std::uint32_t &out) {
        return need(reader, box, 4) && reader.u32(out);
    }

    // The `bytes` bytes of fixed fields at the reader's position, which the box must hold;
    // the reader moves past them. One check for a group of fields keeps the hot boxes cheap.
    const unsigned char *fixed_fields(Reader &reader, const BoxHeader &box, std::size_t bytes) {
        if (!need(reader, box, bytes)) {
            return nullptr;
        }
        const unsigned char *p = reader.peek(bytes);
        reader.skip(bytes);
        return p;
    }

    bool read_moov(Reader &reader, const BoxHeader &moov) {
        // A second movie box replaces the first.
        m_summary.tracks.clear();
        m_summary.movie_timescale = 0;
        m_summary.movie_duration = 0;
        m_summary.movie_extends_default = 0;
        m_seen_movie_extends_default = false;
        m_trex.clear();
        return read_children(reader, moov, [&](const BoxHeader &child) {
            switch (child.type) {
            case box_mvhd:
                return read_mvhd(reader, child);
            case box_trak:
                return read_trak(reader, child);
            case box_mvex:
                return read_children(reader, child, [&](const BoxHeader &entry) {
                    return entry.type == box_trex ? read_trex(reader, entry) : true;
                });
            default:
                return true;
            }
        });
    }

    // The header of mvhd and mdhd: times in 32 or 64 bits by version, then timescale and
    // duration.
    bool read_timed_header(Reader &reader, const BoxHeader &box, std::uint32_t &timescale,
                           std::uint64_t *duration) {
        std::uint32_t version_flags = 0;
        if (!version_and_flags(reader, box, version_flags)) {
            return false;
        }
        const std::uint32_t version = version_flags >> 24;
        if (version > 1) {
            return fail(type_name(box.type) + " version " + std::to_string(version) +
                        " is not supported");
        }
        if (!need(reader, box, version == 1 ? 28 : 16)) {
            return false;
        }
        reader.skip(version == 1 ? 16 : 8); // creation and modification times
        if (!reader.u32(timescale)) {
            return false;
        }
        if (duration == nullptr) {
            return true;
        }
        if (version == 1) {
            return reader.u64(*duration);
        }
        std::uint32_t short_duration = 0;
        if (!reader.u32(short_duration)) {
            return false;
        }
        *duration = short_duration;
        return true;
    }

    bool read_mvhd(Reader &reader, const BoxHeader &box) {
        return read_timed_header(reader, box, m_summary.movie_timescale, &m_summary.movie_duration);
    }

    bool read_tkhd(Reader &reader, const BoxHeader &box, TrackSummary &track) {
        std::uint32_t version_flags = 0;
        if (!version_and_flags(reader, box, version_flags)) {
            return false;
        }
        const std::uint32_t version = version_flags >> 24;
        if (version > 1) {
            return fail("tkhd version " + std::to_string(version) + " is not supported");
        }
        if (!need(reader, box, version == 1 ? 20 : 12)) {
            return false;
        }
        reader.skip(version == 1 ? 16 : 8); // creation and modification times
        return reader.u32(track.id);
    }

    bool read_trak(Reader &reader, const BoxHeader &trak) {
        TrackSummary track;
        bool seen_tkhd = false;
        const bool read = read_children(reader, trak, [&](const BoxHeader &child) {
            if (child.type == box_tkhd) {
                seen_tkhd = true;
                return read_tkhd(reader, child, track);
            }
            if (child.type == box_mdia) {
                return read_children(reader, child, [&](const BoxHeader &entry) {
                    return entry.type == box_mdhd
                               ? read_timed_header(reader, entry, track.timescale, nullptr)
                               : true;
                });
            }
            return true;
        });
        if (!read) {
            return false;
        }
        if (!seen_tkhd) {
            return fail("trak has no tkhd");
        }
        m_summary.tracks.push_back(track);
        return true;
    }

    bool read_trex(Reader &reader, const BoxHeader &box) {
        std::uint32_t version_flags = 0;
        std::uint32_t track_id = 0;
        std::uint32_t duration = 0;
        if (!version_and_flags(reader, box, version_flags) || !need(reader, box, 12) ||
            !reader.u32(track_id)) {
            return false;
        }
        reader.skip(4); // default sample description index
        if (!reader.u32(duration)) {
            return false;
        }
        if (!m_seen_movie_extends_default) {
            m_seen_movie_extends_default = true;
            m_summary.movie_extends_default = duration;
        }
        m_trex.emplace_back(track_id, duration);
        return true;
    }

    bool read_moof(Reader &reader, const BoxHeader &moof) {
        return read_children(reader, moof, [&](const BoxHeader &child) {
            return child.type == box_traf ? read_traf(reader, child) : true;
        });
    }

    struct TrackFragment {
        std::optional<std::uint32_t> track_id;
        std::optional<std::uint32_t> default_duration;
        std::uint64_t listed = 0;           // durations the runs list
        std::uint64_t unlisted_samples = 0; // samples of runs that list none
    };

    bool read_tfhd(Reader &reader, const BoxHeader &box, TrackFragment &fragment) {
        // Version and flags, track id.
        const unsigned char *fields = fixed_fields(reader, box, 8);
        if (fields == nullptr) {
            return false;
        }
        const std::uint32_t flags = load_be32(fields);
        fragment.track_id = load_be32(fields + 4);
        if (!(flags & 0x08)) {
            return true;
        }
        const std::uint64_t skip = 8 * ((flags & 0x01) != 0) + // base data offset
                                   4 * ((flags & 0x02) != 0);  // sample description index
        std::uint32_t duration = 0;
        if (!need(reader, box, skip + 4)) {
            return false;
        }
        reader.skip(skip);
        if (!reader.u32(duration)) {
            return false;
        }
        fragment.default_duration = duration;
        return true;
    }

    bool read_trun(Reader &reader, const BoxHeader &box, TrackFragment &fragment) {
        // Version and flags, sample count.
        const unsigned char *fields = fixed_fields(reader, box, 8);
        if (fields == nullptr) {
            return false;
        }
        const std::uint32_t flags = load_be32(fields);
        const std::uint32_t count = load_be32(fields + 4);
        const std::uint64_t skip = 4 * (((flags & 0x001) != 0) + // data offset
                                        ((flags & 0x004) != 0)); // first sample flags
        const std::uint64_t stride = 4 * (((flags & 0x100) != 0) + ((flags & 0x200) != 0) +
                                          ((flags & 0x400) != 0) + ((flags & 0x800) != 0));
        if (box.end - reader.position() < skip + stride * count) {
            return fail("trun box is too short for its " + std::to_string(count) + " samples");
        }
        if (!(flags & 0x100) || count == 0) {
            fragment.unlisted_samples += count;
            return true;
        }
        reader.skip(skip);
        return reader.sum_u32_fields(count, stride, fragment.listed);
    }

    bool read_traf(Reader &reader, const BoxHeader &traf) {
        TrackFragment fragment;
        const bool read = read_children(reader, traf, [&](const BoxHeader &child) {
            if (child.type == box_tfhd) {
                return read_tfhd(reader, child, fragment);
            }
            if (child.type == box_trun) {
                return read_trun(reader, child, fragment);
            }
            return true;
        });
        if (!read) {
            return false;
        }
        if (!fragment.track_id) {
            return fail("traf has no tfhd");
        }
        if (fragment.default_duration) {
            fragment.listed += fragment.unlisted_samples * *fragment.default_duration;
            fragment.unlisted_samples = 0;
        }
        add_fragment(*fragment.track_id, fragment.listed, fragment.unlisted_samples);
        return true;
    }

    void add_fragment(std::uint32_t track_id, std::uint64_t duration, std::uint64_t samples) {
        auto totals = std::find_if(m_fragments.begin(), m_fragments.end(),
                                   [&](const FragmentTotals &t) { return t.track_id == track_id; });
        if (totals == m_fragments.end()) {
            m_fragments.push_back({track_id, 0, 0});
            totals = m_fragments.end() - 1;
        }
        totals->duration += duration;
        totals->samples_at_movie_default += samples;
    }

    ByteSource &m_source;
    Faults m_faults;
    std::array<char, read_buffer_size> m_buffer{};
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
