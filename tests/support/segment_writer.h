#pragma once

// Writes recordings shaped like MediaMTX's fragmented MP4 segments: an init block (ftyp, then
// moov with mvhd at timescale 1000 and duration 0, one trak per track, mvex with all-zero
// trex defaults, and a udta holding a private "mtxi" box), then one part per call: a moof
// (mfhd, and per track a traf with tfhd flagged default-base-is-moof, a version-1 tfdt and a
// version-1 trun listing each sample's duration and size) followed by its mdat.
//
// Used by the tests, the storage benchmark and the stand-in MediaMTX. The box helpers at the
// top serve fixtures that need a hand-made or broken layout.

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orlo::test::segment {

// Big-endian fields and boxes. `type` is exactly four characters.
std::string u32(std::uint32_t value);
std::string u64(std::uint64_t value);
std::string box(std::string_view type, std::string_view payload);
std::string full_box(std::string_view type, std::uint8_t version, std::uint32_t flags,
                     std::string_view payload);
// The same box with a 64-bit size field (size 1, then the real size).
std::string large_box(std::string_view type, std::string_view payload);

struct Track {
    std::uint32_t id;
    std::uint32_t timescale; // the media header's
    bool video;
};
inline Track video_track(std::uint32_t id = 1) { return {id, 90000, true}; }
inline Track opus_track(std::uint32_t id = 2) { return {id, 48000, false}; }

struct InitOptions {
    std::uint32_t movie_timescale = 1000;
    std::uint64_t movie_duration = 0;        // 0 while recording
    std::uint32_t trex_default_duration = 0; // MediaMTX leaves it 0
};

// ftyp and moov.
std::string init_block(const std::vector<Track> &tracks, const InitOptions &options = {});

// One track's samples in one part.
struct Run {
    std::uint32_t track_id = 1;
    std::uint64_t decode_time = 0;        // tfdt
    std::vector<std::uint32_t> durations; // listed per sample; empty: see unlisted_samples
    std::uint32_t unlisted_samples = 0;   // a run of this many samples listing no durations
    std::optional<std::uint32_t> default_duration; // tfhd default sample duration
    std::uint32_t payload_size = 3;                // media bytes per sample
    bool video = false;                            // adds sample flags, first one a key frame
};

// moof and mdat; trun data offsets point into the mdat.
std::string part(std::uint32_t sequence, const std::vector<Run> &runs);

// Writes a segment file part by part, as MediaMTX does while it records.
class SegmentWriter {
  public:
    // Creates or truncates the file and writes the init block. Fails with a message.
    static Result<SegmentWriter> create(const std::filesystem::path &path,
                                        std::vector<Track> tracks, const InitOptions &options = {});

    // Appends one part holding, for each track in order, samples of the given durations
    // (an empty list leaves the track out of the part). Decode times follow on.
    Status append_part(const std::vector<std::vector<std::uint32_t>> &durations);

    // Closes the segment cleanly: rewrites the movie duration with the longest track's time
    // in milliseconds, as a normal close does. A killed recorder never gets here.
    Status finish();

    // The playing time appended so far, per track, in seconds.
    double seconds(std::size_t track_index) const;

  private:
    SegmentWriter(std::filesystem::path path, std::vector<Track> tracks, std::uint64_t offset);
    std::filesystem::path m_path;
    std::vector<Track> m_tracks;
    std::vector<std::uint64_t> m_decode_times;
    std::uint64_t m_duration_offset; // where mvhd's 32-bit duration lies
    std::uint32_t m_sequence = 0;
};

// A whole segment in one go: `parts` parts, each with `video_samples` video samples of
// 90000 / video_samples ticks and `audio_samples` Opus samples of 48000 / audio_samples
// ticks (one second per part). Movie duration 0 unless `finish`.
Status write_segment(const std::filesystem::path &path, std::uint32_t parts,
                     std::uint32_t video_samples, std::uint32_t audio_samples, bool finish = false);

} // namespace orlo::test::segment
