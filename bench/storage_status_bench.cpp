// storage_status over N one-hour segments against the cost floor measured in the same run.
//
// cold:       storage_status without remembered durations: lists the tree, opens and parses
//             every segment, lists again for the label.
// cold_floor: the listing, plus reading exactly the windows that hold each box header and
//             each moof (the same 8 KiB window), with no parsing.
// warm:       storage_status with every duration remembered from an earlier call.
// warm_floor: the two listings and opening each mp4 to read its length and time.
#include "core/recordings.h"

#include "common/utf8_path.h"
#include "platform/env.h"
#include "platform/input_file.h"
#include "support/segment_writer.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>

namespace orlo {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t required_free_bytes = 3'000'000'000ULL;

// A folder of `count` identical one-hour segments: one-second parts, 6 video and 5 Opus
// samples each, a few payload bytes per sample, about 1 MB per file.
struct Fixture {
    fs::path root;
    StorageSettings settings;
    std::vector<fs::path> files;

    Fixture(const fs::path &base, int count) {
        root = base / ("orlo-storage-bench-" + std::to_string(platform::process_id()) + "-" +
                       std::to_string(count));
        const fs::path folder = root / "orloms";
        fs::create_directories(folder);
        const fs::path first = folder / "segment-0000.mp4";
        if (!test::segment::write_segment(first, 3600, 6, 5).ok()) {
            throw std::runtime_error("cannot write " + first.string());
        }
        files.push_back(first);
        for (int i = 1; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "segment-%04d.mp4", i);
            // Every tenth file one folder down, as date folders would be.
            const fs::path target = (i % 10 == 0 ? folder / "older" : folder) / name;
            fs::create_directories(target.parent_path());
            fs::copy_file(first, target);
            files.push_back(target);
        }
        settings = StorageSettings{path_to_utf8(root), "1000"};
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

std::uint32_t be32(const unsigned char *p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

// Reads the box headers and the moov and moof bytes through one 8 KiB window: the I/O the
// duration rule needs, without interpreting anything.
std::uint64_t read_needed_bytes(const fs::path &path) {
    auto file = platform::InputFile::open(path);
    auto stamp = file->stamp();
    const std::uint64_t length = stamp->length;
    unsigned char window[8192];
    std::uint64_t start = 0;
    std::size_t filled = 0;
    std::uint64_t touched = 0;
    const auto at = [&](std::uint64_t offset, std::size_t size) -> const unsigned char * {
        if (offset < start || offset + size > start + filled) {
            start = offset;
            filled = *file->read_at(offset, reinterpret_cast<char *>(window), sizeof window);
            if (filled < size) {
                return nullptr;
            }
        }
        return window + (offset - start);
    };
    std::uint64_t position = 0;
    while (position + 8 <= length) {
        const unsigned char *header = at(position, 8);
        if (header == nullptr) {
            break;
        }
        const std::uint64_t size = be32(header);
        const std::uint32_t type = be32(header + 4);
        if (size < 8) {
            break;
        }
        if (type == be32(reinterpret_cast<const unsigned char *>("moov")) ||
            type == be32(reinterpret_cast<const unsigned char *>("moof"))) {
            for (std::uint64_t offset = position + 8; offset < position + size;) {
                const std::size_t chunk = static_cast<std::size_t>(
                    std::min<std::uint64_t>(position + size - offset, 4096));
                const unsigned char *bytes = at(offset, chunk);
                if (bytes == nullptr) {
                    return touched;
                }
                touched += bytes[chunk - 1];
                offset += chunk;
            }
        }
        position += size;
    }
    return touched;
}

void cold(benchmark::State &run, Fixture &fixture) {
    ProcessState state;
    for (auto _ : run) {
        auto status = storage_status(fixture.settings, state, nullptr);
        if (!status) {
            run.SkipWithError(status.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(status->recorded_seconds);
    }
}

void cold_floor(benchmark::State &run, Fixture &fixture) {
    const fs::path folder = fixture.root / "orloms";
    for (auto _ : run) {
        auto files = collect_recording_files(folder);
        std::uint64_t touched = 0;
        for (const auto &file : *files) {
            if (has_mp4_extension(file.path)) {
                touched += read_needed_bytes(file.path);
            }
        }
        benchmark::DoNotOptimize(touched);
    }
}

void warm(benchmark::State &run, Fixture &fixture) {
    ProcessState state;
    DurationCache cache;
    if (!storage_status(fixture.settings, state, &cache).ok()) {
        run.SkipWithError("first call failed");
        return;
    }
    for (auto _ : run) {
        auto status = storage_status(fixture.settings, state, &cache);
        benchmark::DoNotOptimize(status->recorded_seconds);
    }
}

void warm_floor(benchmark::State &run, Fixture &fixture) {
    const fs::path folder = fixture.root / "orloms";
    for (auto _ : run) {
        auto files = collect_recording_files(folder);
        std::uint64_t stamps = 0;
        for (const auto &file : *files) {
            if (has_mp4_extension(file.path)) {
                auto opened = platform::InputFile::open(file.path);
                stamps += static_cast<std::uint64_t>(opened->stamp()->modified);
            }
        }
        auto again = collect_recording_files(folder);
        benchmark::DoNotOptimize(stamps + again->size());
    }
}

// Keeps every repetition's time per iteration and prints the medians' ratios at the end. The
// repetitions of all cases run interleaved in random order, so a slow spell on a shared
// machine falls on both sides of a ratio instead of on one case.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                m_times[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratios(const std::vector<int> &counts) {
        std::printf("\nmedians of %s repetitions\n", repetitions_text().c_str());
        for (int count : counts) {
            const auto time = [&](const char *name) {
                return median(m_times[std::string(name) + "/" + std::to_string(count)]);
            };
            std::printf("N=%d  cold %.1f ms / floor %.1f ms = %.2f   warm %.2f ms / floor %.2f ms "
                        "= %.2f\n",
                        count, time("cold"), time("cold_floor"), time("cold") / time("cold_floor"),
                        time("warm"), time("warm_floor"), time("warm") / time("warm_floor"));
        }
    }

  private:
    static double median(std::vector<double> times) {
        if (times.empty()) {
            return 0.0;
        }
        std::sort(times.begin(), times.end());
        const std::size_t middle = times.size() / 2;
        return times.size() % 2 == 1 ? times[middle] : (times[middle - 1] + times[middle]) / 2;
    }
    std::string repetitions_text() const {
        std::size_t fewest = 0;
        for (const auto &[name, times] : m_times) {
            fewest = fewest == 0 ? times.size() : std::min(fewest, times.size());
        }
        return std::to_string(fewest);
    }

    std::map<std::string, std::vector<double>> m_times;
};

} // namespace
} // namespace orlo

int main(int argc, char **argv) {
    using namespace orlo;
    // Repetitions interleaved at random unless the command line says otherwise.
    std::vector<char *> arguments(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string repetitions = "--benchmark_repetitions=5";
    arguments.insert(arguments.begin() + 1, {interleave.data(), repetitions.data()});
    int argument_count = static_cast<int>(arguments.size());
    benchmark::Initialize(&argument_count, arguments.data());
    auto base = platform::temp_directory();
    if (!base) {
        std::printf("storage_status_bench: no temporary directory: %s\n", base.error().c_str());
        return 1;
    }
    std::error_code error;
    const auto space = std::filesystem::space(*base, error);
    if (error || space.available < required_free_bytes) {
        std::printf("storage_status_bench: skipped, under 3 GB free in %s\n",
                    path_to_utf8(*base).c_str());
        return 0;
    }
    const std::vector<int> counts = {100, 1000};
    std::vector<std::unique_ptr<Fixture>> fixtures;
    for (int count : counts) {
        fixtures.push_back(std::make_unique<Fixture>(*base, count));
        Fixture &fixture = *fixtures.back();
        const int iterations = count <= 100 ? 10 : 3;
        const std::string suffix = "/" + std::to_string(count);
        for (auto [name, body] : {std::pair{"cold_floor", &cold_floor}, std::pair{"cold", &cold},
                                  std::pair{"warm_floor", &warm_floor}, std::pair{"warm", &warm}}) {
            benchmark::RegisterBenchmark(
                (name + suffix).c_str(),
                [body = body, &fixture](benchmark::State &run) { body(run, fixture); })
                ->Iterations(iterations)
                ->Unit(benchmark::kMillisecond);
        }
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios(counts);
    benchmark::Shutdown();
    return 0;
}
