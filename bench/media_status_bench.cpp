// One media_status call against a plain TCP request/response to the same loopback server, in
// the same run. The command's own work (locks, request, UTF-8 check, parse) should be small
// next to the connection, so the ratio should stay close to 1.

#include "core/media_status.h"
#include "platform/net.h"

#include <benchmark/benchmark.h>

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

// The idle path's answer as the server sends it.
const std::string answer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: Wed, 16 Dec 2026 04:00:00 "
    "GMT\r\nContent-Length: 284\r\n\r\n"
    R"({"name":"orloms","confName":"orloms","ready":false,"readyTime":null,"available":false,)"
    R"("availableTime":null,"online":false,"onlineTime":null,"source":null,"tracks":[],)"
    R"("tracks2":[],"readers":[],"inboundBytes":0,"outboundBytes":0,"inboundFramesInError":0,)"
    R"("bytesReceived":0,"bytesSent":0})";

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

void media_status_call(benchmark::State &state) {
    orlo::ProcessState process_state;
    **process_state.child->lock() = std::make_unique<StillRunning>();
    orlo::RunningSettings settings;
    settings.controlApiPort = std::to_string(server().port());
    **process_state.running_settings->lock() = settings;
    for (auto _ : state) {
        auto status = orlo::media_status(process_state, key);
        if (!status || !status->available) {
            state.SkipWithError(status ? "not available" : status.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(media_status_call)->UseRealTime();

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
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratio() const {
        const auto call = m_seconds.find("media_status_call/real_time");
        const auto raw = m_seconds.find("raw_request_response/real_time");
        if (call != m_seconds.end() && raw != m_seconds.end() && raw->second.sum > 0) {
            std::printf("media_status / raw request (%d and %d runs): %.3f\n", call->second.count,
                        raw->second.count, call->second.value() / raw->second.value());
        }
    }

  private:
    struct Mean {
        double sum = 0;
        int count = 0;
        double value() const { return sum / count; }
    };
    std::map<std::string, Mean> m_seconds;
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio();
    benchmark::Shutdown();
    return 0;
}
