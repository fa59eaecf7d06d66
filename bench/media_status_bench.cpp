// media_status against the same loopback server, in the same run, next to two baselines: the
// three-member media_status from before the stream's health members, called in turn with it
// (the health members must keep it within 1.1 times of that), and a plain TCP
// request/response (the command's own work: locks, request, UTF-8 check, parse, should be
// small next to the connection). The server answers as it does for a live 1080p H264 + Opus
// stream.

#include "core/media_status.h"
#include "media_status_baseline.h"
#include "platform/net.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace net = orlo::platform::net;

const std::string key = "Basic dGF2cmluLXdlYi1yZWFkOjAxMjM0NTY3ODlhYmNkZWYwMTIzNDU2Nzg5YWJjZGVm";

// The path's answer while a publisher sends 1080p H264 and Opus to two viewers, as the server
// sends it.
const std::string body =
    R"({"name":"orloms","confName":"orloms","ready":true,)"
    R"("readyTime":"2026-12-16T03:57:55.123456789Z","available":true,)"
    R"("availableTime":"2026-12-16T03:57:55.123456789Z","online":true,)"
    R"("onlineTime":"2026-12-16T03:57:55.123456789Z",)"
    R"("source":{"type":"webRTCSession","id":"0f3c2a1e-5b6d-4e7f-8a9b-c0d1e2f3a4b5"},)"
    R"("tracks":["H264","Opus"],"tracks2":[{"codec":"H264","codecProps":{"width":1920,)"
    R"("height":1080,"profile":"Constrained Baseline","level":"4.0"}},{"codec":"Opus",)"
    R"("codecProps":{"channelCount":2,"sampleRate":48000}}],)"
    R"("readers":[{"type":"webRTCSession","id":"6a1f0c2e-3b4d-4c5e-9f60-000000000000"},)"
    R"({"type":"webRTCSession","id":"6a1f0c2e-3b4d-4c5e-9f60-000000000001"}],)"
    R"("inboundBytes":31250000,"outboundBytes":62500000,"inboundFramesInError":0,)"
    R"("bytesReceived":31250000,"bytesSent":62500000})";
const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: Wed, 16 "
                           "Dec 2026 04:00:00 GMT\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;

// Answers every connection with the same bytes after reading the request's head.
class LoopbackServer {
  public:
    LoopbackServer() {
        auto listener = net::TcpListener::open(net::loopback(0), 64);
        if (!listener) {
            std::fprintf(stderr, "cannot listen: %s\n", listener.error().c_str());
            std::exit(1);
        }
        m_listener = std::move(listener).value();
        m_thread = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        m_stop = true;
        m_thread.join();
    }
    std::uint16_t port() const { return m_listener.port(); }

  private:
    void serve() {
        char buffer[4096];
        while (!m_stop) {
            auto accepted = m_listener.accept(50ms);
            if (!accepted || !accepted->has_value()) {
                continue;
            }
            net::TcpConnection &peer = **accepted;
            (void)peer.set_receive_timeout(2s);
            std::string request;
            while (request.find("\r\n\r\n") == std::string::npos) {
                auto got = peer.receive_some(buffer, sizeof buffer);
                if (!got || *got == 0) {
                    break;
                }
                request.append(buffer, *got);
            }
            (void)peer.send_all(answer);
        }
    }

    net::TcpListener m_listener;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class StillRunning : public orlo::ChildProcessRecord {
  public:
    orlo::Result<std::optional<orlo::ExitStatus>> try_wait() override {
        return std::optional<orlo::ExitStatus>();
    }
    orlo::Status terminate() override { return {}; }
    orlo::Status wait() override { return {}; }
};

LoopbackServer &server() {
    static LoopbackServer instance;
    return instance;
}

void record_running_server(orlo::ProcessState &process_state) {
    **process_state.child->lock() = std::make_unique<StillRunning>();
    orlo::RunningSettings settings;
    settings.controlApiPort = std::to_string(server().port());
    **process_state.running_settings->lock() = settings;
}

// As the command runs it: with the bitrate's memory, and the answer turned into the page's JSON.
void media_status_call(benchmark::State &state) {
    orlo::ProcessState process_state;
    record_running_server(process_state);
    orlo::Guarded<orlo::BitrateMeter> meter;
    for (auto _ : state) {
        auto status = orlo::media_status(process_state, key, &meter);
        if (!status || !status->receiving || !status->video) {
            state.SkipWithError(status ? "stream not described" : status.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(status->to_json());
    }
}
BENCHMARK(media_status_call)->UseRealTime();

// Both calls in turn against the same server, each timed on its own, so that whatever else
// the machine does weighs on both alike; the order alternates. Reports the mean time of each
// call and the ratio of their totals.
void media_status_against_three_members(benchmark::State &state) {
    orlo::ProcessState process_state;
    record_running_server(process_state);
    using Clock = std::chrono::steady_clock;
    Clock::duration with_health{};
    Clock::duration three_members{};
    const auto with_health_call = [&] {
        // A meter without memory takes the longer way every time: the session's average from
        // its online time.
        orlo::Guarded<orlo::BitrateMeter> meter;
        const auto start = Clock::now();
        auto status = orlo::media_status(process_state, key, &meter);
        const bool described = status && status->receiving && status->video;
        if (described) {
            benchmark::DoNotOptimize(status->to_json());
        }
        with_health += Clock::now() - start;
        return described;
    };
    const auto three_member_call = [&] {
        const auto start = Clock::now();
        auto status = orlo::baseline::media_status(process_state, key);
        const bool receiving = status && status->receiving;
        if (receiving) {
            benchmark::DoNotOptimize(status->to_json());
        }
        three_members += Clock::now() - start;
        return receiving;
    };
    bool health_first = true;
    for (auto _ : state) {
        const bool ok = health_first ? with_health_call() && three_member_call()
                                     : three_member_call() && with_health_call();
        if (!ok) {
            state.SkipWithError("a call failed or did not describe the stream");
            break;
        }
        health_first = !health_first;
    }
    const auto micros = [&](Clock::duration total) {
        return std::chrono::duration<double, std::micro>(total).count() /
               static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
    };
    state.counters["with_health_us"] = micros(with_health);
    state.counters["three_members_us"] = micros(three_members);
    state.counters["ratio"] =
        three_members.count() > 0
            ? static_cast<double>(with_health.count()) / static_cast<double>(three_members.count())
            : 0.0;
}
BENCHMARK(media_status_against_three_members)->UseRealTime();

// The same exchange with nothing around it: connect, send the request, read to the end.
void raw_request_response(benchmark::State &state) {
    const std::string request = orlo::control_api_request(key);
    for (auto _ : state) {
        auto connection = net::tcp_connect(net::loopback(server().port()), 2s);
        if (!connection) {
            state.SkipWithError(connection.error().c_str());
            break;
        }
        std::string received;
        if (!connection->send_all(request) || !connection->receive_to_end(received)) {
            state.SkipWithError("exchange failed");
            break;
        }
        benchmark::DoNotOptimize(received);
    }
}
BENCHMARK(raw_request_response)->UseRealTime();

// Prints the usual table, then the ratio of the two.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            // Single runs, or the mean when only aggregates are reported.
            const bool single = run.run_type == Run::RT_Iteration;
            if (!run.error_occurred && (single || run.aggregate_name == "mean")) {
                Mean &mean = m_seconds[run.run_name.function_name + "/real_time"];
                mean.sum += run.GetAdjustedRealTime();
                ++mean.count;
                if (const auto ratio = run.counters.find("ratio"); ratio != run.counters.end()) {
                    m_paired_ratio.sum += ratio->second.value;
                    ++m_paired_ratio.count;
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratios() const {
        if (m_paired_ratio.count > 0) {
            std::printf("media_status / three-member media_status (%d runs): %.3f\n",
                        m_paired_ratio.count, m_paired_ratio.value());
        }
        print_ratio("media_status / raw request", "media_status_call", "raw_request_response");
    }

  private:
    void print_ratio(const char *label, const std::string &measured,
                     const std::string &baseline) const {
        const auto call = m_seconds.find(measured + "/real_time");
        const auto base = m_seconds.find(baseline + "/real_time");
        if (call != m_seconds.end() && base != m_seconds.end() && base->second.sum > 0) {
            std::printf("%s (%d and %d runs): %.3f\n", label, call->second.count,
                        base->second.count, call->second.value() / base->second.value());
        }
    }

    struct Mean {
        double sum = 0;
        int count = 0;
        double value() const { return sum / count; }
    };
    std::map<std::string, Mean> m_seconds;
    Mean m_paired_ratio;
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
