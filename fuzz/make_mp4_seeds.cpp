// Writes the MP4 target's seeds: recordings shaped like MediaMTX's segments, from the test
// suite's segment writer, each behind the target's two bytes of length skew. Run by hand when
// the writer changes: make_mp4_seeds fuzz/corpus/mp4_summary

#include "support/segment_writer.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;
using namespace orlo::test::segment;

namespace {

std::string skew(int value) {
    const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
    return {static_cast<char>(bits >> 8), static_cast<char>(bits & 0xFF)};
}

void keep(const fs::path &folder, const std::string &name, const std::string &bytes,
          int length_skew = 0) {
    std::ofstream(folder / name, std::ios::binary) << skew(length_skew) << bytes;
}

std::string written(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_mp4_seeds <folder>\n");
        return 2;
    }
    const fs::path folder = argv[1];
    fs::create_directories(folder);
    const fs::path scratch = folder / "segment.tmp";

    // Two one-second parts of video and Opus, while recording and after a clean close.
    for (const bool finish : {false, true}) {
        if (!write_segment(scratch, 2, 5, 4, finish)) {
            return 1;
        }
        keep(folder, finish ? "finished" : "recording", written(scratch));
    }
    keep(folder, "recording-grown", written(scratch), 600);
    keep(folder, "recording-cut", written(scratch), -40);
    fs::remove(scratch);

    // Just created: file type and movie boxes, no fragment yet.
    keep(folder, "init-only", init_block({video_track(), opus_track()}));
    // A movie header that gives the time itself.
    keep(folder, "movie-duration", init_block({video_track()}, {90000, 90000, 0}));
    // Runs that list no durations: the fragment header's default, then the movie-extends one.
    Run with_default{1, 0, {}, 300, 3000};
    Run without_default{1, 0, {}, 300, std::nullopt};
    keep(folder, "fragment-default",
         init_block({video_track()}) + part(1, {with_default}) + large_box("free", "pad"));
    keep(folder, "movie-extends-default",
         init_block({video_track()}, {1000, 0, 3000}) + part(1, {without_default}));
    return 0;
}
