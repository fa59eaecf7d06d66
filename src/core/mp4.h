#pragma once

#include "common/result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace orlo::mp4 {

// Where the reader gets its bytes: reads up to `size` bytes at `offset`, fewer only at the end.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual Result<std::size_t> read_at(std::uint64_t offset, char *buffer, std::size_t size) = 0;
};

// One track of the movie with what its fragments add up to.
struct TrackSummary {
    std::uint32_t id = 0;
    std::uint32_t timescale = 0; // the media header's
    // Sum over the track's runs of the durations they list, or of sample count times the
    // track fragment header's default when a run lists none.
    std::uint64_t fragment_duration = 0;
    // Samples of runs that list no durations and whose fragment header gives no default:
    // they take the movie-extends default.
    std::uint64_t samples_at_movie_default = 0;
    // The default sample duration of the movie-extends entry for this track, if there is one.
    std::optional<std::uint32_t> movie_extends_default;
};

// What the playing-time rule needs from one file. Sums wrap at 64 bits.
struct MovieSummary {
    std::uint32_t movie_timescale = 0;
    std::uint64_t movie_duration = 0;
    std::vector<TrackSummary> tracks; // in the movie's order
    // The first movie-extends default in the file; 0 when the movie has none.
    std::uint32_t movie_extends_default = 0;
};

// The size of the window the reader reads through.
inline constexpr std::size_t read_buffer_size = 8192;

// Walks the top-level boxes of an ISO media file of `length` bytes, reading through an
// 8 KiB buffer and seeking over everything it does not need (media data above all), and
// sums up the movie header, the tracks, the movie-extends defaults and every fragment's
// track runs. Fails with a short description of the fault; the layout faults have fixed
// wordings ("ftyp not found", "moov not found", "illegal track id 0", "trak[7] not found",
// "file contains a box with a larger size than it", "failed to fill whole buffer"). Any
// thread.
Result<MovieSummary> read_movie_summary(ByteSource &source, std::uint64_t length);

} // namespace orlo::mp4
