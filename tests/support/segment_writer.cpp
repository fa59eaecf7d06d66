/*
 * Builds fragmented MP4 bytes as strings from the inside out: each box is made around a finished
 * payload, so its size is known at once. init_block() describes the tracks, and part() adds a moof
 * with its mdat. SegmentWriter writes the first to disk and appends the others, carrying decode
 * times and the sequence number between calls, until finish() overwrites the duration in place.
 * write_segment() gathers a whole file in memory before writing it.
 */
#include "support/segment_writer.h"

#include <algorithm>
#include <stdexcept>

namespace orlo::test::segment {

std::string u32(std::uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) {
        // The highest byte goes first: 0x01020304 becomes 01 02 03 04.
        out[static_cast<std::size_t>(i)] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
    }
    return out;
}

std::string u64(std::uint64_t value) {
    return u32(static_cast<std::uint32_t>(value >> 32)) + u32(static_cast<std::uint32_t>(value));
}

namespace {

std::string u16(std::uint16_t value) {
    return std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}

std::string zeros(std::size_t count) { return std::string(count, '\0'); }

std::string check_type(std::string_view type) {
    // box() counts exactly four bytes for the type, so another length would make the size field
    // wrong and shift all that follows.
    if (type.size() != 4) {
        throw std::invalid_argument("box type must have four characters");
    }
    return std::string(type);
}

// 0x00010000 is 1.0 in 16.16 fixed point; the last entry is in 2.30 form, where 1.0 is 0x40000000.
const std::string unity_matrix = u32(0x00010000) + u32(0) + u32(0) + u32(0) + u32(0x00010000) +
                                 u32(0) + u32(0) + u32(0) + u32(0x40000000);

std::string track_box(const Track &track) {
    // Flags 3 mark the track as enabled and used in the movie. Only audio gets a volume (0x0100 is
    // 1.0) and only video a size, in 16.16 fixed point.
    const std::string tkhd =
        full_box("tkhd", 0, 3,
                 u32(0) + u32(0) + u32(track.id) + u32(0) + u32(0) + zeros(8) + u16(0) + u16(0) +
                     u16(track.video ? 0 : 0x0100) + u16(0) + unity_matrix +
                     u32(track.video ? 1280U << 16 : 0) + u32(track.video ? 720U << 16 : 0));
    // 0x55C4 is the language code "und", packed as three five-bit letters.
    const std::string mdhd = full_box(
        "mdhd", 0, 0, u32(0) + u32(0) + u32(track.timescale) + u32(0) + u16(0x55C4) + u16(0));
    // The length 13 takes in the literal's closing NUL, which ends the handler name in the box.
    const std::string hdlr = full_box(
        "hdlr", 0, 0,
        u32(0) + (track.video ? "vide" : "soun") + zeros(12) +
            (track.video ? std::string("VideoHandler", 13) : std::string("SoundHandler", 13)));
    const std::string media_header =
        track.video ? full_box("vmhd", 0, 1, zeros(8)) : full_box("smhd", 0, 0, zeros(4));
    // Flag 1 on the "url " entry says the media is in this same file, hence no location.
    const std::string dinf =
        box("dinf", full_box("dref", 0, 0, u32(1) + full_box("url ", 0, 1, "")));
    // A sample entry of the right kind; nothing here reads its codec details.
    const std::string entry =
        track.video ? box("avc1", zeros(6) + u16(1) + zeros(16) + u16(1280) + u16(720) +
                                      u32(0x00480000) + u32(0x00480000) + u32(0) + u16(1) +
                                      zeros(32) + u16(0x18) + u16(0xFFFF))
                    : box("Opus", zeros(6) + u16(1) + zeros(8) + u16(2) + u16(16) + u32(0) +
                                      u32(48000U << 16));
    // The sample tables are empty because the samples are described in each part's moof. stsz has
    // two zeros: no common sample size, then no entries.
    const std::string stbl =
        box("stbl", full_box("stsd", 0, 0, u32(1) + entry) + full_box("stts", 0, 0, u32(0)) +
                        full_box("stsc", 0, 0, u32(0)) + full_box("stsz", 0, 0, u32(0) + u32(0)) +
                        full_box("stco", 0, 0, u32(0)));
    const std::string minf = box("minf", media_header + dinf + stbl);
    return box("trak", tkhd + box("mdia", mdhd + hdlr + minf));
}

std::string moof_for(std::uint32_t sequence, const std::vector<Run> &runs,
                     std::uint32_t moof_size) {
    std::string trafs;
    std::uint32_t data_offset = moof_size + 8; // past the moof and the mdat header
    for (const auto &run : runs) {
        // 0x020000 is default-base-is-moof: the data offsets below count from the first byte of
        // the moof.
        std::uint32_t tfhd_flags = 0x020000;
        std::string tfhd_fields = u32(run.track_id);
        // Flag and field must be added together, as a reader tells from the flags which fields are
        // there.
        if (run.default_duration) {
            tfhd_flags |= 0x08;
            tfhd_fields += u32(*run.default_duration);
        }
        // Listed durations win: unlisted_samples counts only when the list is empty.
        const bool listed = !run.durations.empty();
        const auto count =
            listed ? static_cast<std::uint32_t>(run.durations.size()) : run.unlisted_samples;
        // The flags announce the data offset (0x001) and sample sizes (0x200), then durations
        // (0x100) and sample flags (0x400) where present. Each sample below must write its fields
        // in the order duration, size, flags.
        std::uint32_t trun_flags = 0x001 | 0x200;
        if (listed) {
            trun_flags |= 0x100;
        }
        if (run.video) {
            trun_flags |= 0x400;
        }
        std::string samples;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (listed) {
                samples += u32(run.durations[i]);
            }
            samples += u32(run.payload_size);
            if (run.video) {
                // The first sample depends on no other, which makes it a key frame; the rest are
                // marked as dependent and not sync samples.
                samples += u32(i == 0 ? 0x02000000 : 0x01010000);
            }
        }
        trafs += box("traf",
                     full_box("tfhd", 0, tfhd_flags, tfhd_fields) +
                         full_box("tfdt", 1, 0, u64(run.decode_time)) +
                         full_box("trun", 1, trun_flags, u32(count) + u32(data_offset) + samples));
        // Runs lie back to back in the mdat. With a moof of 200 bytes the first starts at 208, and
        // after 4 samples of 3 bytes the next starts at 220.
        data_offset += count * run.payload_size;
    }
    return box("moof", full_box("mfhd", 0, 0, u32(sequence)) + trafs);
}

} // namespace

// The size covers the eight header bytes too, so a payload of 3 bytes gives 11.
std::string box(std::string_view type, std::string_view payload) {
    return u32(static_cast<std::uint32_t>(8 + payload.size())) + check_type(type) +
           std::string(payload);
}

std::string full_box(std::string_view type, std::uint8_t version, std::uint32_t flags,
                     std::string_view payload) {
    // Version and flags share one field: version 1 with flags 0x301 gives 0x01000301.
    return box(type, u32((static_cast<std::uint32_t>(version) << 24) | (flags & 0xFFFFFF)) +
                         std::string(payload));
}

std::string large_box(std::string_view type, std::string_view payload) {
    // The header is 16 bytes here: the marker 1, the type and the 64-bit size.
    return u32(1) + check_type(type) + u64(16 + payload.size()) + std::string(payload);
}

std::string init_block(const std::vector<Track> &tracks, const InitOptions &options) {
    const std::string ftyp = box("ftyp", std::string("mp42") + u32(1) + "mp41mp42isomhlsf");
    std::uint32_t next_track = 1;
    std::string traks;
    std::string trexes;
    for (const auto &track : tracks) {
        traks += track_box(track);
        trexes +=
            full_box("trex", 0, 0,
                     u32(track.id) + u32(1) + u32(options.trex_default_duration) + u32(0) + u32(0));
        // One past the highest id, in whatever order the tracks come: ids 2 and 1 give 3, and no
        // tracks give 1.
        next_track = std::max(next_track, track.id + 1);
    }
    // A duration above 32 bits needs version 1 of mvhd, whose wider times also move the duration
    // field further into the file.
    const bool long_duration = options.movie_duration > 0xFFFFFFFFULL;
    const std::string times =
        long_duration ? u64(0) + u64(0) + u32(options.movie_timescale) + u64(options.movie_duration)
                      : u32(0) + u32(0) + u32(options.movie_timescale) +
                            u32(static_cast<std::uint32_t>(options.movie_duration));
    const std::string mvhd = full_box("mvhd", long_duration ? 1 : 0, 0,
                                      times + u32(0x00010000) + u16(0x0100) + zeros(10) +
                                          unity_matrix + zeros(24) + u32(next_track));
    // MediaMTX's own record of the stream: UUID, segment number, start DTS and NTP time.
    const std::string mtxi = full_box("mtxi", 0, 0, zeros(16) + u64(1) + u64(0) + u64(0));
    // mvhd must stay first in moov, straight after ftyp, because the duration is later found by a
    // fixed offset.
    return ftyp + box("moov", mvhd + traks + box("mvex", trexes) + box("udta", mtxi));
}

std::string part(std::uint32_t sequence, const std::vector<Run> &runs) {
    // The data offsets depend on the moof's size, which does not depend on them.
    const auto moof_size = static_cast<std::uint32_t>(moof_for(sequence, runs, 0).size());
    // Follows the same run order and sample counts as moof_for(), or the data offsets would miss
    // their runs. The media itself is filler.
    std::string payload;
    for (const auto &run : runs) {
        const std::size_t count =
            run.durations.empty() ? run.unlisted_samples : run.durations.size();
        payload += std::string(count * run.payload_size, '\x5A');
    }
    return moof_for(sequence, runs, moof_size) + box("mdat", payload);
}

// The decode times are sized from m_tracks, not from the parameter, which has been moved from by
// then. This relies on m_tracks being declared before m_decode_times.
SegmentWriter::SegmentWriter(std::filesystem::path path, std::vector<Track> tracks,
                             std::uint64_t offset)
    : m_path(std::move(path)), m_tracks(std::move(tracks)), m_decode_times(m_tracks.size(), 0),
      m_duration_offset(offset) {}

Result<SegmentWriter> SegmentWriter::create(const std::filesystem::path &path,
                                            std::vector<Track> tracks, const InitOptions &options) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << init_block(tracks, options);
    // Closing flushes, so the check that follows catches a failed open, write or flush alike.
    out.close();
    if (!out) {
        return make_error("cannot write " + path.string());
    }
    // ftyp (32 bytes), the moov header, the mvhd header, version and flags, two times and the
    // timescale come before the duration.
    constexpr std::uint64_t duration_offset = 32 + 8 + 8 + 4 + 8 + 4;
    // The sum is 64, counted from the start of the file, and fits the mvhd form with 32-bit times.
    return SegmentWriter(path, std::move(tracks), duration_offset);
}

Status SegmentWriter::append_part(const std::vector<std::vector<std::uint32_t>> &durations) {
    std::vector<Run> runs;
    // Tracks without a list are left out and surplus lists are ignored. If no track has samples, a
    // part with no traf is still written and takes a sequence number.
    for (std::size_t i = 0; i < m_tracks.size() && i < durations.size(); ++i) {
        if (durations[i].empty()) {
            continue;
        }
        Run run;
        run.track_id = m_tracks[i].id;
        run.decode_time = m_decode_times[i];
        run.durations = durations[i];
        run.video = m_tracks[i].video;
        runs.push_back(std::move(run));
        for (auto duration : durations[i]) {
            // The next run starts where this one ends: two samples of 3000 ticks from 0 put it at
            // 6000.
            m_decode_times[i] += duration;
        }
    }
    std::ofstream out(m_path, std::ios::binary | std::ios::app);
    out << part(m_sequence++, runs);
    out.close();
    if (!out) {
        return make_error("cannot append to " + m_path.string());
    }
    return {};
}

// An index beyond the tracks throws std::out_of_range. At timescale 90000, 180000 ticks give 2.0.
double SegmentWriter::seconds(std::size_t track_index) const {
    return static_cast<double>(m_decode_times.at(track_index)) /
           static_cast<double>(m_tracks.at(track_index).timescale);
}

Status SegmentWriter::finish() {
    std::uint64_t millis = 0;
    for (std::size_t i = 0; i < m_tracks.size(); ++i) {
        // Multiplies before dividing to keep fractions of a second: 135000 ticks at 90000 give
        // 1500. The timescale must not be 0.
        millis = std::max(millis, m_decode_times[i] * 1000 / m_tracks[i].timescale);
    }
    // Opening for both reading and writing keeps the contents; writing alone would truncate the
    // recording.
    std::fstream file(m_path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(m_duration_offset));
    file << u32(static_cast<std::uint32_t>(millis));
    file.close();
    if (!file) {
        return make_error("cannot rewrite " + m_path.string());
    }
    return {};
}

Status write_segment(const std::filesystem::path &path, std::uint32_t parts,
                     std::uint32_t video_samples, std::uint32_t audio_samples, bool finish) {
    std::vector<Track> tracks;
    if (video_samples > 0) {
        tracks.push_back(video_track(1));
    }
    if (audio_samples > 0) {
        // Audio takes id 2 beside video, but 1 when it is the only track.
        tracks.push_back(opus_track(video_samples > 0 ? 2 : 1));
    }
    std::string bytes = init_block(tracks);
    std::vector<std::uint64_t> decode_times(tracks.size(), 0);
    for (std::uint32_t sequence = 0; sequence < parts; ++sequence) {
        std::vector<Run> runs;
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            const std::uint32_t samples = tracks[i].video ? video_samples : audio_samples;
            Run run;
            run.track_id = tracks[i].id;
            run.decode_time = decode_times[i];
            // A track exists only if its count is above 0, so this cannot divide by zero. 30 video
            // samples last 3000 ticks each; a count that does not divide evenly falls a little
            // short of a second, as 7 samples of 12857 make 89999.
            run.durations.assign(samples, tracks[i].timescale / samples);
            run.video = tracks[i].video;
            decode_times[i] +=
                static_cast<std::uint64_t>(samples) * (tracks[i].timescale / samples);
            runs.push_back(std::move(run));
        }
        bytes += part(sequence, runs);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    if (!out) {
        return make_error("cannot write " + path.string());
    }
    if (finish) {
        // The same rewrite a clean close does: the movie duration in milliseconds.
        std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
        // The same 64 bytes as in SegmentWriter::create(). The default options give a duration of
        // 0, so mvhd has its 32-bit form here.
        file.seekp(32 + 8 + 8 + 4 + 8 + 4);
        file << u32(parts * 1000);
        if (!file) {
            return make_error("cannot rewrite " + path.string());
        }
    }
    return {};
}

} // namespace orlo::test::segment
