#pragma once

#include "platform/net.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orlo::test {

// A loopback server that answers the first connection from a script of bytes, for tests that
// care about what exactly goes over the wire. It listens on 127.0.0.1 at a port the system
// picks, reads the request up to its blank line (or the client's end of stream), records it,
// then plays the script and closes the connection.
class ScriptedHttpServer {
  public:
    struct Step {
        enum class Kind { send, pause, silence } kind;
        std::string bytes;
        std::chrono::milliseconds duration{0};
    };
    // Writes the bytes as they stand.
    static Step send(std::string bytes) { return Step{Step::Kind::send, std::move(bytes), {}}; }
    // Waits before the next step.
    static Step pause(std::chrono::milliseconds duration) {
        return Step{Step::Kind::pause, {}, duration};
    }
    // Keeps the connection open without a word until the server is stopped.
    static Step silence() { return Step{Step::Kind::silence, {}, {}}; }

    explicit ScriptedHttpServer(std::vector<Step> script);
    // A server whose whole script is one send: the answer, then the end of the connection.
    explicit ScriptedHttpServer(std::string answer);
    ScriptedHttpServer(const ScriptedHttpServer &) = delete;
    ScriptedHttpServer &operator=(const ScriptedHttpServer &) = delete;
    ~ScriptedHttpServer();

    std::uint16_t port() const { return m_port; }

    // Waits until the script has been played (or the server stopped) and returns the bytes
    // of the request as received.
    std::string request();

    // Ends silence, closes the connection and the listener, and waits for the server's
    // thread. Connections that were waiting to be accepted are counted first.
    void stop();

    // Connections accepted so far; exact after stop().
    std::size_t connections();

  private:
    void serve();

    std::vector<Step> m_script;
    platform::net::TcpListener m_listener;
    std::uint16_t m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stopping = false;
    bool m_done = false;
    std::size_t m_connections = 0;
    std::string m_request;
    std::thread m_thread;
};

// A loopback port on which nothing listens (bound once, then released).
std::uint16_t closed_loopback_port();

} // namespace orlo::test
