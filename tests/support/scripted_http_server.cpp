/*
 * Plays a fixed script to one client on a background thread that the constructor starts once the
 * port is open. serve() accepts, reads the request, runs the steps, counts leftover connections
 * and then publishes the request. m_mutex guards what both threads share, while m_changed carries
 * the stop signal in and the finished signal out.
 */
#include "support/scripted_http_server.h"

#include <stdexcept>

namespace orlo::test {

using namespace std::chrono_literals;
namespace net = platform::net;

ScriptedHttpServer::ScriptedHttpServer(std::vector<Step> script) : m_script(std::move(script)) {
    auto listener = net::TcpListener::open(net::loopback(0));
    if (!listener) {
        throw std::runtime_error("scripted server cannot listen: " + listener.error());
    }
    m_listener = std::move(listener).value();
    // Read before the thread starts and not changed afterwards, so port() needs no lock.
    m_port = m_listener.port();
    m_thread = std::thread([this] { serve(); });
}

ScriptedHttpServer::ScriptedHttpServer(std::string answer)
    : ScriptedHttpServer(std::vector<Step>{send(std::move(answer))}) {}

ScriptedHttpServer::~ScriptedHttpServer() { stop(); }

void ScriptedHttpServer::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    // Lets stop() run again, as it does when the destructor follows an explicit call.
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

std::string ScriptedHttpServer::request() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Has no time limit: it needs a client to be served or stop() to be called. A silence step,
    // once reached, holds it until stop().
    m_changed.wait(lock, [this] { return m_done; });
    return m_request;
}

std::size_t ScriptedHttpServer::connections() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

void ScriptedHttpServer::serve() {
    std::optional<net::TcpConnection> peer;
    // Poll for the connection so that stop() is noticed.
    for (;;) {
        bool stopping = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            stopping = m_stopping;
        }
        // The flag is read before accepting, so even after stop() one last try without waiting
        // picks up a client already queued.
        auto accepted = m_listener.accept(stopping ? 0ms : 20ms);
        if (accepted && accepted->has_value()) {
            peer = std::move(**accepted);
            break;
        }
        if (stopping || !accepted) {
            break;
        }
    }

    std::string request;
    if (peer) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_connections;
        }
        (void)peer->set_receive_timeout(5s);
        char buffer[4096];
        // Searches all the bytes so far, since the blank line may be split between two reads. Body
        // bytes that arrive with the headers are kept, but no more are read for.
        while (request.find("\r\n\r\n") == std::string::npos) {
            auto got = peer->receive_some(buffer, sizeof buffer);
            if (!got || *got == 0) {
                break;
            }
            request.append(buffer, *got);
        }
        for (const Step &step : m_script) {
            if (step.kind == Step::Kind::send) {
                if (!peer->send_all(step.bytes)) {
                    break;
                }
            } else {
                std::unique_lock<std::mutex> lock(m_mutex);
                auto stopping = [this] { return m_stopping; };
                if (step.kind == Step::Kind::pause) {
                    // stop() cuts a pause short, but the steps after it are still played.
                    m_changed.wait_for(lock, step.duration, stopping);
                } else {
                    m_changed.wait(lock, stopping);
                }
            }
        }
        peer->close();
    }
    // Anything still queued was a connection attempt too.
    for (;;) {
        auto late = m_listener.accept(0ms);
        if (!late || !late->has_value()) {
            break;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_connections;
    }
    m_listener.close();
    {
        // Set only after the late connections are counted, so once request() returns the count is
        // final too.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_request = std::move(request);
        m_done = true;
    }
    m_changed.notify_all();
}

std::uint16_t closed_loopback_port() {
    auto listener = net::TcpListener::open(net::loopback(0));
    if (!listener) {
        throw std::runtime_error("cannot find a free port: " + listener.error());
    }
    return listener->port();
}

} // namespace orlo::test
