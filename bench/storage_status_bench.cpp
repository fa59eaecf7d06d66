// storage_status over N one-hour segments against the cost floor measured in the same run.
//
// cold:       storage_status without remembered durations: lists the tree, opens and parses
//             every segment, lists again for the label.
// cold_floor: the listing, plus reading exactly the windows that hold each box header and
//             each moof (the same 8 KiB window), with no parsing.
// warm:       storage_status with every duration remembered from an earlier call.
// warm_floor: the two listings and opening each mp4 to read its length and time.
// cold_without_disk, warm_without_disk: cold and warm with the disk's free space answered by
//             the stand-in instead of the system: the call as it was before it measured the
//             disk, so the ratio to it is the cost of that one system call per call.
//
// Google Benchmark prints each case's time; the ratios at the end come from the case and its
// floor timed back to back, pair after pair.
#include "core/recordings.h"

#include "common/utf8_path.h"
#include "platform/disk_space.h"
#include "platform/env.h"
#include "platform/input_file.h"
#include "support/segment_writer.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <stdexcept>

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

// One pass of each case over a fixture. Failures throw: a benchmark of a failing call means
// nothing.
class Cases {
  public:
    explicit Cases(Fixture &fixture) : m_fixture(fixture) {
        warm(); // fills the cache
    }

    void cold() { measure(m_cold_state, nullptr); }

    void cold_floor() {
        auto files = collect_recording_files(folder());
        std::uint64_t touched = 0;
        for (const auto &file : *files) {
            if (has_mp4_extension(file.path)) {
                touched += read_needed_bytes(file.path);
            }
        }
        benchmark::DoNotOptimize(touched);
    }

    void warm() { measure(m_warm_state, &m_cache); }

    void cold_without_disk() { without_disk(&Cases::cold); }
    void warm_without_disk() { without_disk(&Cases::warm); }

    void warm_floor() {
        auto files = collect_recording_files(folder());
        std::uint64_t stamps = 0;
        for (const auto &file : *files) {
            if (has_mp4_extension(file.path)) {
                auto opened = platform::InputFile::open(file.path);
                stamps += static_cast<std::uint64_t>(opened->stamp()->modified);
            }
        }
        auto again = collect_recording_files(folder());
        benchmark::DoNotOptimize(stamps + again->size());
    }

  private:
    fs::path folder() const { return m_fixture.root / "orloms"; }

    // Setting and clearing the stand-in costs a lock and a copy of a small function, far
    // below a microsecond: next to calls of milliseconds it leaves the baseline as it was.
    void without_disk(void (Cases::*pass)()) {
        platform::set_free_space_fault([](const fs::path &) {
            return platform::FreeSpaceAnswer{0, 1'000'000'000'000};
        });
        (this->*pass)();
        platform::set_free_space_fault(nullptr);
    }

    void measure(ProcessState &state, DurationCache *cache) {
        auto status = storage_status(m_fixture.settings, state, cache);
        if (!status) {
            throw std::runtime_error(status.error());
        }
        benchmark::DoNotOptimize(status->recorded_seconds);
    }

    Fixture &m_fixture;
    ProcessState m_cold_state;
    ProcessState m_warm_state;
    DurationCache m_cache;
};

using Pass = void (Cases::*)();

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double milliseconds_of(Cases &cases, Pass pass, int passes) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < passes; ++i) {
        (cases.*pass)();
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
               .count() /
           passes;
}

// Times `measured` and `floor` back to back `pairs` times, alternating which goes first, and
// prints the medians of the times and of the per-pair ratios. Pairing keeps a slow spell of a
// shared machine on both sides of each ratio, which separate runs of each case do not.
void print_paired_ratio(const char *label, Cases &cases, Pass measured, Pass floor, int pairs,
                        int passes, const char *floor_name = "floor") {
    std::vector<double> measured_ms, floor_ms, ratios;
    for (int i = 0; i < pairs; ++i) {
        double m = 0;
        double f = 0;
        if (i % 2 == 0) {
            f = milliseconds_of(cases, floor, passes);
            m = milliseconds_of(cases, measured, passes);
        } else {
            m = milliseconds_of(cases, measured, passes);
            f = milliseconds_of(cases, floor, passes);
        }
        measured_ms.push_back(m);
        floor_ms.push_back(f);
        ratios.push_back(m / f);
    }
    std::printf("  %s %.2f ms / %s %.2f ms, ratio %.3f (median of %d pairs, range %.3f-%.3f)\n",
                label, median(measured_ms), floor_name, median(floor_ms), median(ratios), pairs,
                *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
}

} // namespace
} // namespace orlo

int main(int argc, char **argv) {
    using namespace orlo;
    benchmark::Initialize(&argc, argv);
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
    try {
        const std::vector<int> counts = {100, 1000};
        std::vector<std::unique_ptr<Fixture>> fixtures;
        std::vector<std::unique_ptr<Cases>> cases;
        for (int count : counts) {
            fixtures.push_back(std::make_unique<Fixture>(*base, count));
            cases.push_back(std::make_unique<Cases>(*fixtures.back()));
            Cases &these = *cases.back();
            const std::string suffix = "/" + std::to_string(count);
            for (auto [name, pass] :
                 {std::pair{"cold_floor", &Cases::cold_floor}, std::pair{"cold", &Cases::cold},
                  std::pair{"cold_without_disk", &Cases::cold_without_disk},
                  std::pair{"warm_floor", &Cases::warm_floor}, std::pair{"warm", &Cases::warm},
                  std::pair{"warm_without_disk", &Cases::warm_without_disk}}) {
                benchmark::RegisterBenchmark((name + suffix).c_str(),
                                             [pass = pass, &these](benchmark::State &run) {
                                                 for (auto _ : run) {
                                                     (these.*pass)();
                                                 }
                                             })
                    ->Iterations(count <= 100 ? 10 : 3)
                    ->Unit(benchmark::kMillisecond);
            }
        }
        benchmark::RunSpecifiedBenchmarks();
        std::printf("\nratios, each from back-to-back runs of the case and its floor\n");
        for (std::size_t i = 0; i < counts.size(); ++i) {
            const bool small = counts[i] <= 100;
            std::printf("N=%d\n", counts[i]);
            print_paired_ratio("cold", *cases[i], &Cases::cold, &Cases::cold_floor, small ? 9 : 7,
                               small ? 5 : 1);
            print_paired_ratio("warm", *cases[i], &Cases::warm, &Cases::warm_floor, small ? 9 : 7,
                               small ? 50 : 10);
        }
        // What measuring the disk adds to the call as it was; the bound is 1.05.
        std::printf("\nwith the disk's free space against without, N=%d\n", counts.back());
        print_paired_ratio("cold", *cases.back(), &Cases::cold, &Cases::cold_without_disk, 9, 1,
                           "without");
        print_paired_ratio("warm", *cases.back(), &Cases::warm, &Cases::warm_without_disk, 15, 10,
                           "without");
        // On a busy machine the paired ratios above spread wider than the whole difference, so
        // the added query is also timed alone, many times over: the bound it gives is
        // 1 + its time over the call's.
        const fs::path folder = fixtures.back()->root / "orloms";
        const int queries = 20000;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < queries; ++i) {
            benchmark::DoNotOptimize(recordings_free_bytes(folder));
        }
        const double query_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count() /
            queries;
        const double warm_ms = milliseconds_of(*cases.back(), &Cases::warm_without_disk, 10);
        std::printf("  the free-space query alone %.4f ms; warm call without it %.2f ms; "
                    "bound %.5f\n",
                    query_ms, warm_ms, 1.0 + query_ms / warm_ms);
    } catch (const std::exception &failure) {
        std::printf("storage_status_bench: %s\n", failure.what());
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}
