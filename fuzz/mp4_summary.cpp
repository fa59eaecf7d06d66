// The MP4 reader on hostile recordings: through the in-memory byte source with the true length
// and with a length that disagrees with the bytes, and as the storage status measures a real
// file; the file read with either length must give what memory gave with it. Input: two bytes
// of signed length skew, then the file's bytes.

#include "core/mp4.h"
#include "core/recordings.h"
#include "platform/input_file.h"
#include "scratch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

namespace {

using orlo::Result;

class MemorySource : public orlo::mp4::ByteSource {
  public:
    explicit MemorySource(std::string_view bytes) : m_bytes(bytes) {}
    Result<std::size_t> read_at(std::uint64_t offset, char *buffer, std::size_t size) override {
        if (offset >= m_bytes.size()) {
            return std::size_t{0};
        }
        const std::size_t count = std::min<std::uint64_t>(size, m_bytes.size() - offset);
        std::memcpy(buffer, m_bytes.data() + offset, count);
        return count;
    }

  private:
    std::string_view m_bytes;
};

class FileSource : public orlo::mp4::ByteSource {
  public:
    explicit FileSource(const orlo::platform::InputFile &file) : m_file(file) {}
    Result<std::size_t> read_at(std::uint64_t offset, char *buffer, std::size_t size) override {
        return m_file.read_at(offset, buffer, size);
    }

  private:
    const orlo::platform::InputFile &m_file;
};

void require(bool holds) {
    if (!holds) {
        std::abort();
    }
}

// A summary is only facts read from the file; a failure must say what went wrong.
void check_summary(const Result<orlo::mp4::MovieSummary> &summary) {
    if (!summary) {
        require(!summary.error().empty());
        return;
    }
    for (const auto &track : summary->tracks) {
        require(track.id != 0);
    }
}

bool same_track(const orlo::mp4::TrackSummary &a, const orlo::mp4::TrackSummary &b) {
    return a.id == b.id && a.timescale == b.timescale &&
           a.fragment_duration == b.fragment_duration &&
           a.samples_at_movie_default == b.samples_at_movie_default &&
           a.movie_extends_default == b.movie_extends_default;
}

// The reader sees only bytes and a length: where they come from must not change its result.
void require_same(const Result<orlo::mp4::MovieSummary> &a,
                  const Result<orlo::mp4::MovieSummary> &b) {
    require(a.ok() == b.ok());
    if (!a) {
        require(a.error() == b.error());
        return;
    }
    require(a->movie_timescale == b->movie_timescale && a->movie_duration == b->movie_duration &&
            a->movie_extends_default == b->movie_extends_default &&
            std::equal(a->tracks.begin(), a->tracks.end(), b->tracks.begin(), b->tracks.end(),
                       same_track));
}

void check_duration(const Result<double> &seconds) {
    if (!seconds) {
        require(!seconds.error().empty());
        return;
    }
    require(std::isfinite(*seconds) && *seconds > 0.0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const auto skew = static_cast<std::int16_t>(static_cast<std::uint16_t>(data[0] << 8 | data[1]));
    const std::string_view bytes(reinterpret_cast<const char *>(data + 2), size - 2);
    const std::uint64_t skewed_length =
        skew < 0 && static_cast<std::uint64_t>(-skew) > bytes.size()
            ? 0
            : static_cast<std::uint64_t>(static_cast<std::int64_t>(bytes.size()) + skew);

    MemorySource memory(bytes);
    const auto from_memory = orlo::mp4::read_movie_summary(memory, bytes.size());
    check_summary(from_memory);
    const auto skewed_from_memory = orlo::mp4::read_movie_summary(memory, skewed_length);
    check_summary(skewed_from_memory);

    // The same bytes as a recording on disk: measured as storage_status does, then read with the
    // skewed length, as when the recorder appends or a pass truncates while it is measured.
    const std::filesystem::path file = orlo::fuzz::scratch_folder() / "segment.mp4";
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    check_duration(orlo::recording_duration_seconds(file));
    auto opened = orlo::platform::InputFile::open(file);
    require(opened.ok());
    FileSource source(*opened);
    require_same(orlo::mp4::read_movie_summary(source, bytes.size()), from_memory);
    require_same(orlo::mp4::read_movie_summary(source, skewed_length), skewed_from_memory);
    return 0;
}
