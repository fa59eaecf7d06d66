// How fast MediaMTX's output reaches the page: 200,000 stdout lines from the stand-in, read
// by the output reader into a host, against a plain read of the same kind of pipe in the same
// run. The ratio says how much the line rules and the events cost on top of the pipe itself.

#include "core/output_reader.h"
#include "platform/process.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// Sets the length of the flood and is also the count both readings must reach, so the two cannot
// drift apart.
constexpr std::size_t line_count = 200000;

// Counts events and drops their content, which keeps the host's own share of the measured time
// small.
class CountingHost : public orlo::Host {
  public:
    void emit_event(std::string_view, const nlohmann::ordered_json &) override {
        // Relaxed order is enough: only the total matters, and no other data is published through
        // the counter.
        m_events.fetch_add(1, std::memory_order_relaxed);
    }
    orlo::Result<std::filesystem::path> resource_directory() override {
        return orlo::make_error("none");
    }
    std::optional<std::filesystem::path> development_resource_directory() override {
        return std::nullopt;
    }
    std::size_t events() const { return m_events.load(); }

  private:
    std::atomic<std::size_t> m_events{0};
};

// The static initializer writes the file on the first call only; later floods reuse the same path.
std::filesystem::path config_file() {
    static const std::filesystem::path path = [] {
        auto file = std::filesystem::temp_directory_path() / "orlo-output-reader-bench.yml";
        std::ofstream(file) << "logLevel: info\n";
        return file;
    }();
    return path;
}

// The script travels in the environment, so it must be set before the child is started. A failed
// start ends the whole benchmark.
orlo::platform::SpawnedProcess spawn_flood() {
#ifdef _WIN32
    _putenv_s("FAKE_MEDIAMTX_SCRIPT", ("flood:" + std::to_string(line_count)).c_str());
#else
    ::setenv("FAKE_MEDIAMTX_SCRIPT", ("flood:" + std::to_string(line_count)).c_str(), 1);
#endif
    auto spawned = orlo::platform::spawn_process(ORLO_FAKE_MEDIAMTX, config_file());
    if (!spawned) {
        std::fprintf(stderr, "cannot start the stand-in: %s\n", spawned.error().c_str());
        std::exit(1);
    }
    return std::move(spawned).value();
}

// Seconds to get every line of one flood: plainly counted, or through the output reader.
double plain_read() {
    // The clock starts after the spawn returns, here and in through_reader(), so the ratio
    // compares the same span.
    auto child = spawn_flood();
    const auto started = std::chrono::steady_clock::now();
    std::size_t lines = 0;
    char buffer[8192];
    for (;;) {
        // A read error ends the loop just like the end of the output; the line count below then
        // exposes a flood that was cut short.
        auto got = child.stdout_pipe.read(buffer, sizeof buffer);
        if (!got || *got == 0) {
            break;
        }
        lines += static_cast<std::size_t>(std::count(buffer, buffer + *got, '\n'));
    }
    // Taken before wait(), so the child's exit is not part of the time.
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    (void)child.process.wait();
    if (lines != line_count) {
        std::fprintf(stderr, "plain read saw %zu lines\n", lines);
        std::exit(1);
    }
    return took.count();
}

double through_reader() {
    auto child = spawn_flood();
    CountingHost host;
    const auto started = std::chrono::steady_clock::now();
    orlo::read_output_lines(
        host,
        [&child](char *buffer, std::size_t size) { return child.stdout_pipe.read(buffer, size); },
        orlo::LogKind::notice);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    (void)child.process.wait();
    // Expects exactly one event for each line; a lost or extra one would make the rate
    // meaningless, so the program ends.
    if (host.events() != line_count) {
        std::fprintf(stderr, "the host saw %zu lines\n", host.events());
        std::exit(1);
    }
    return took.count();
}

void BM_OutputReaderFlood(benchmark::State &state) {
    double plain_seconds = 0;
    double reader_seconds = 0;
    for (auto _ : state) {
        plain_seconds += plain_read();
        reader_seconds += through_reader();
    }
    // Times are summed over all runs, so the rates are averages: 5 runs in 2 seconds total give
    // 200000 * 5 / 2 = 500000 lines per second. A host_vs_plain of 0.5 means that the reader took
    // twice as long as the plain read.
    const double runs = static_cast<double>(state.iterations());
    const double lines = static_cast<double>(line_count);
    state.counters["plain_lines_per_s"] = lines * runs / plain_seconds;
    state.counters["host_lines_per_s"] = lines * runs / reader_seconds;
    state.counters["host_vs_plain"] = plain_seconds / reader_seconds;
}
BENCHMARK(BM_OutputReaderFlood)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
