/*
 * Checks how long a recording is taken to be. The tests assemble MP4 bytes with the segment
 * helpers, from an init block and then fragment parts, and pass them to recording_duration_seconds
 * as files. The movie header's duration counts if it comes to at least a millisecond; otherwise
 * the sample durations in the fragments are added up per track and the longest track gives the
 * result. Broken boxes must give an error that names the file. A last test feeds the reader from
 * memory to count the bytes it gets.
 */
#include "core/mp4.h"
#include "core/recordings.h"

#include "common/utf8_path.h"
#include "support/segment_writer.h"
#include "support/temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <variant>

namespace orlo {
namespace {

namespace seg = test::segment;
using seg::box;
using seg::full_box;
using seg::u32;

// Must be as long as the ftyp box that init_block writes, because one case cuts ftyp.size() + 8
// bytes off av_init() to reach the content of its moov box.
const std::string ftyp = box("ftyp", std::string("mp42") + u32(1) + "mp41mp42isomhlsf");

seg::Run listed_run(std::uint32_t track, std::vector<std::uint32_t> durations) {
    seg::Run run;
    run.track_id = track;
    run.durations = std::move(durations);
    return run;
}

// States a sample count without durations, so the length comes from the fragment default if given,
// else from the movie-extends default.
seg::Run unlisted_run(std::uint32_t track, std::uint32_t samples,
                      std::optional<std::uint32_t> fragment_default = std::nullopt) {
    seg::Run run;
    run.track_id = track;
    run.unlisted_samples = samples;
    run.default_duration = fragment_default;
    return run;
}

std::string av_init(seg::InitOptions options = {}) {
    return seg::init_block({seg::video_track(1), seg::opus_track(2)}, options);
}

// A movie with one track whose id is given; everything else as the recorder writes it.
std::string init_with_track_id(std::uint32_t id) { return seg::init_block({{id, 90000, true}}); }

struct Case {
    const char *name;
    std::string bytes;
    std::variant<double, std::string> expected; // seconds, or the reader's description
};

class Mp4Durations : public ::testing::Test {
  protected:
    test::TempDir temp;

    std::filesystem::path write(const std::string &name, const std::string &bytes) {
        const auto path = temp.path() / name;
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the reader opens it.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
};

TEST_F(Mp4Durations, MovieHeaderAndFragmentRules) {
    seg::InitOptions one_second;
    one_second.movie_timescale = 90000;
    one_second.movie_duration = 90000;
    seg::InitOptions one_tick = one_second;
    // 1 / 90000 s is about 0.011 ms, which is 0 in whole milliseconds.
    one_tick.movie_duration = 1;
    seg::InitOptions trex_3000;
    trex_3000.trex_default_duration = 3000;
    seg::InitOptions no_timescale;
    no_timescale.movie_timescale = 0;
    no_timescale.movie_duration = 5000;
    seg::InitOptions huge;
    huge.movie_timescale = 1000;
    huge.movie_duration = 0xFFFF'FFFF'FFFF'FFF0ULL; // would overflow if multiplied by 1000 first

    // Video runs 2 x 27,000,000 / 90000 = 600 s, audio 2 x 14,395,000 / 48000 = about 599.8 s.
    const std::string ten_minutes =
        seg::part(0, {listed_run(1, {27'000'000}), listed_run(2, {14'395'000})}) +
        seg::part(1, {listed_run(1, {27'000'000}), listed_run(2, {14'395'000})});

    // A moof followed by an mdat with a 64-bit size.
    const std::string two_seconds = seg::part(0, {listed_run(1, {90000, 90000})});
    // A box starts with its four-byte size, so it begins 4 bytes before its type; skipping 8
    // leaves the payload.
    const std::size_t mdat_at = two_seconds.rfind("mdat") - 4;
    const std::string two_seconds_large_mdat =
        two_seconds.substr(0, mdat_at) + seg::large_box("mdat", two_seconds.substr(mdat_at + 8));

    // Some sums: 300 samples of 3000 ticks at 90000 per second are 10 s, and of 6000 ticks 20 s;
    // 96000 audio ticks at 48000 are 2 s; two runs of 9000 are 0.2 s. A size of 0 means the box
    // reaches to the end of the file, so the part behind it is not counted.
    const Case cases[] = {
        {"movie header", av_init(one_second), 1.0},
        {"movie header below a millisecond falls back to fragments",
         av_init(one_tick) + seg::part(0, {listed_run(1, {45000})}), 0.5},
        {"longest track wins", av_init() + ten_minutes, 600.0},
        {"movie-extends default", av_init(trex_3000) + seg::part(0, {unlisted_run(1, 300)}), 10.0},
        {"fragment default before movie-extends default",
         av_init(trex_3000) + seg::part(0, {unlisted_run(1, 300, 6000)}), 20.0},
        {"timescale 0 is measured by fragments",
         av_init(no_timescale) + seg::part(0, {listed_run(2, {96000})}), 2.0},
        {"64-bit durations do not overflow", av_init(huge), 18446744073709551.0},
        {"64-bit box sizes and unknown boxes",
         ftyp + box("free", "xx") + seg::large_box("moov", av_init().substr(ftyp.size() + 8)) +
             box("uuid", std::string(16, 'u')) + two_seconds_large_mdat,
         2.0},
        {"a size-0 box ends the walk",
         av_init() + seg::part(0, {listed_run(1, {90000})}) + u32(0) + "mdat" + "rest" +
             seg::part(1, {listed_run(1, {90000})}),
         1.0},
        {"runs in a traf add up",
         av_init() +
             box("moof", full_box("mfhd", 0, 0, u32(0)) +
                             box("traf", full_box("tfhd", 0, 0x020000, u32(1)) +
                                             full_box("trun", 0, 0x100, u32(1) + u32(9000)) +
                                             full_box("trun", 0, 0x100, u32(1) + u32(9000)))),
         0.2},
        {"empty file", "", std::string("ftyp not found")},
        {"no movie", ftyp + seg::part(0, {listed_run(1, {1})}), std::string("moov not found")},
        {"ftyp checked before moov", seg::part(0, {listed_run(1, {1})}),
         std::string("ftyp not found")},
        {"box larger than the file", av_init() + u32(1'000'000) + "mdat",
         std::string("file contains a box with a larger size than it")},
        {"track id 0", init_with_track_id(0), std::string("illegal track id 0")},
        {"fragment of an unknown track", av_init() + seg::part(0, {listed_run(7, {3000})}),
         std::string("trak[7] not found")},
        {"box smaller than its header", av_init() + u32(4) + "free",
         std::string("box free has an invalid size 4")},
        {"truncated box header", av_init() + std::string(3, '\0'),
         std::string("failed to fill whole buffer")},
        {"moof cut short", av_init() + seg::part(0, {listed_run(1, {3000})}).substr(0, 40),
         std::string("failed to fill whole buffer")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = write("case.mp4", c.bytes);
        auto seconds = recording_duration_seconds(path);
        if (std::holds_alternative<double>(c.expected)) {
            ASSERT_TRUE(seconds.ok()) << seconds.error();
            // Exact comparison works even for the 64-bit case: doubles near 1.8e16 are 4 apart, so
            // the expected literal and 18446744073709551.6 are the same value.
            EXPECT_EQ(*seconds, std::get<double>(c.expected));
        } else {
            ASSERT_FALSE(seconds.ok()) << *seconds;
            EXPECT_EQ(seconds.error(), "Could not parse recording " + path_to_utf8(path) + ": " +
                                           std::get<std::string>(c.expected));
        }
    }
}

TEST_F(Mp4Durations, InnerFaultsAreReportedNotTrusted) {
    // Without a tfhd no track is named for the run.
    const std::string traf_without_header =
        box("moof", box("traf", full_box("trun", 0, 0x100, u32(1) + u32(90000))));
    // Claims 0x40000000 samples, 4 GiB of durations, and holds one of 4 bytes.
    const std::string run_claiming_more_samples =
        box("moof", box("traf", full_box("tfhd", 0, 0, u32(1)) +
                                    full_box("trun", 0, 0x100, u32(0x40000000) + u32(90000))));
    // The traf claims 500 bytes inside a moof that is far shorter.
    const std::string child_past_parent =
        box("moof", u32(500) + "traf" + full_box("tfhd", 0, 0, u32(1)));
    for (const auto &bytes : {traf_without_header, run_claiming_more_samples, child_past_parent}) {
        const auto path = write("inner.mp4", av_init() + bytes);
        auto seconds = recording_duration_seconds(path);
        ASSERT_FALSE(seconds.ok()) << *seconds;
        // rfind from position 0 tests for a prefix; the description after it is left open.
        EXPECT_EQ(
            seconds.error().rfind("Could not parse recording " + path_to_utf8(path) + ": ", 0), 0U)
            << seconds.error();
    }
}

TEST_F(Mp4Durations, RecorderSegmentsWhileOpenAndAfterACleanClose) {
    const auto path = temp.path() / "2026-08-22_14-03-07-123456.mp4";
    auto writer = seg::SegmentWriter::create(path, {seg::video_track(), seg::opus_track()});
    ASSERT_TRUE(writer.ok()) << writer.error();

    // An init block alone is well-formed but holds no samples, which gives a message of its own
    // rather than the parse error.
    auto init_only = recording_duration_seconds(path);
    ASSERT_FALSE(init_only.ok());
    EXPECT_EQ(init_only.error(),
              "Recording " + path_to_utf8(path) + " has no usable duration metadata");

    // Uneven real durations: 30 video frames and 50 Opus frames per part, plus a long moof.
    for (int i = 0; i < 4; ++i) {
        // 30 x 3003 / 90000 = 1.001 s of video against 50 x 960 / 48000 = 1 s of audio, so video
        // decides.
        ASSERT_TRUE(writer
                        ->append_part({std::vector<std::uint32_t>(30, 3003),
                                       std::vector<std::uint32_t>(50, 960)})
                        .ok());
    }
    // 3000 x 30 / 90000 adds 1 s of video and no audio, for 5.004 s in all.
    ASSERT_TRUE(writer->append_part({std::vector<std::uint32_t>(3000, 30), {}}).ok());
    auto open = recording_duration_seconds(path);
    ASSERT_TRUE(open.ok()) << open.error();
    EXPECT_DOUBLE_EQ(*open, (4 * 30 * 3003 + 3000 * 30) / 90000.0);
    EXPECT_DOUBLE_EQ(*open, writer->seconds(0));

    ASSERT_TRUE(writer->finish().ok());
    auto closed = recording_duration_seconds(path);
    ASSERT_TRUE(closed.ok()) << closed.error();
    EXPECT_EQ(*closed, 5.004); // whole milliseconds from the movie header
}

// Counts what the reader asks for.
class CountingSource : public mp4::ByteSource {
  public:
    explicit CountingSource(const std::string &bytes) : m_bytes(bytes) {}
    // Past the end this returns fewer bytes than asked, down to 0, instead of an error. The offset
    // is clamped first so that the subtraction cannot wrap around.
    Result<std::size_t> read_at(std::uint64_t offset, char *buffer, std::size_t size) override {
        EXPECT_LE(size, mp4::read_buffer_size);
        const std::size_t start = std::min<std::size_t>(offset, m_bytes.size());
        const std::size_t count = std::min(size, m_bytes.size() - start);
        std::copy_n(m_bytes.data() + start, count, buffer);
        bytes_read += count;
        return count;
    }
    std::size_t bytes_read = 0;

  private:
    // A reference, so the string must outlive the source.
    const std::string &m_bytes;
};

TEST(Mp4Reader, SeeksOverMediaInsteadOfReadingIt) {
    const std::string bytes = av_init() + seg::part(0, {listed_run(1, {90000})}) +
                              box("mdat", std::string(20'000'000, 'm')) +
                              seg::part(1, {listed_run(1, {90000})});
    CountingSource source(bytes);
    auto summary = mp4::read_movie_summary(source, bytes.size());
    ASSERT_TRUE(summary.ok()) << summary.error();
    ASSERT_EQ(summary->tracks.size(), 2U);
    EXPECT_EQ(summary->tracks[0].fragment_duration, 180000U);
    // Reading through the mdat would add 20,000,000 bytes, so the bound holds if the reader skips
    // it by its size.
    EXPECT_LT(source.bytes_read, 4 * mp4::read_buffer_size);
}

} // namespace
} // namespace orlo
