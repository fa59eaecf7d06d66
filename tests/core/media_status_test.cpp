#include "core/commands.h"
#include "core/media_status.h"
#include "support/recording_host.h"
#include "support/scripted_http_server.h"

#include <gtest/gtest.h>

#include <chrono>

namespace orlo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ScriptedHttpServer;
using Clock = std::chrono::steady_clock;

const std::string not_available = R"({"available":false,"receiving":false,"liveViewerCount":0})";
const std::string idle = R"({"available":true,"receiving":false,"liveViewerCount":0})";
const std::string decode_error = "Could not decode MediaMTX API response: ";
const std::string key = "Basic dGF2cmluLXdlYi1yZWFkOjAxMjM0NTY3ODlhYmNkZWY=";

class StillRunning : public ChildProcessRecord {
  public:
    Result<std::optional<ExitStatus>> try_wait() override { return std::optional<ExitStatus>(); }
    Status terminate() override { return {}; }
    Status wait() override { return {}; }
};

std::string ok_head(const std::string &extra_headers = "") {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + extra_headers + "\r\n";
}

// The body MediaMTX sends for the configured path with `readers` readers.
std::string path_body(bool online, int readers) {
    json body = {{"name", "orloms"},
                 {"confName", "orloms"},
                 {"ready", online},
                 {"readyTime", nullptr},
                 {"available", online},
                 {"availableTime", nullptr},
                 {"online", online},
                 {"onlineTime", nullptr},
                 {"source", nullptr},
                 {"tracks", json::array()},
                 {"tracks2", json::array()},
                 {"readers", json::array()},
                 {"inboundBytes", 0},
                 {"outboundBytes", 0},
                 {"inboundFramesInError", 0},
                 {"bytesReceived", 0},
                 {"bytesSent", 0}};
    for (int i = 0; i < readers; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "7c1d1e8a-0b7e-4a39-9d53-%012d", i);
        body["readers"].push_back({{"type", "webRTCSession"}, {"id", id}});
    }
    return body.dump();
}

// `body` in chunks of at most `size` bytes, as a server that does not know the length sends it.
std::string chunked(const std::string &body, std::size_t size) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += size) {
        const std::string piece = body.substr(at, size);
        char hex[32];
        std::snprintf(hex, sizeof hex, "%zx", piece.size());
        out += std::string(hex) + "\r\n" + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

class MediaStatusTest : public ::testing::Test {
  protected:
    std::shared_ptr<test::RecordingHost> host = std::make_shared<test::RecordingHost>();
    Backend backend{host};

    void record_server(std::optional<std::string> control_api_port) {
        **backend.state().child->lock() = std::make_unique<StillRunning>();
        if (control_api_port) {
            RunningSettings settings;
            settings.webrtcPort = "8889";
            settings.playbackPort = "9996";
            settings.controlApiPort = *control_api_port;
            **backend.state().running_settings->lock() = settings;
        }
    }
    void record_server_at(std::uint16_t port) { record_server(std::to_string(port)); }

    // The command's answer as JSON text, or its error text.
    std::string ask(const std::string &authorization = key) {
        auto result = backend.invoke("media_status", json{{"authorization", authorization}});
        return result ? result->dump() : result.error();
    }
};

TEST_F(MediaStatusTest, WithoutAServerAnswersNotAvailableAndConnectsNowhere) {
    ScriptedHttpServer server(ok_head() + path_body(true, 1));
    for (const std::string &authorization : {key, std::string("Basic \nX-Evil: 1")}) {
        EXPECT_EQ(ask(authorization), not_available);
    }
    server.stop();
    EXPECT_EQ(server.connections(), 0U);
}

TEST_F(MediaStatusTest, SendsTheRequestByteForByte) {
    ScriptedHttpServer server(ok_head() + path_body(false, 0));
    record_server_at(server.port());
    EXPECT_EQ(ask(), idle);
    EXPECT_EQ(server.request(), "GET /v3/paths/get/orloms HTTP/1.1\r\n"
                                "Host: 127.0.0.1\r\n"
                                "Authorization: " +
                                    key +
                                    "\r\n"
                                    "Connection: close\r\n"
                                    "\r\n");
}

TEST_F(MediaStatusTest, AnEmptyAuthorizationIsSentAsItIs) {
    ScriptedHttpServer server(ok_head() + path_body(false, 0));
    record_server_at(server.port());
    EXPECT_EQ(ask(""), idle);
    EXPECT_NE(server.request().find("\r\nAuthorization: \r\nConnection: close\r\n"),
              std::string::npos);
}

TEST_F(MediaStatusTest, LineBreaksInTheAuthorizationAreRefusedBeforeAnythingIsSent) {
    ScriptedHttpServer server(ok_head() + path_body(true, 0));
    record_server_at(server.port());
    for (const std::string &authorization :
         {std::string("Basic \nHost: elsewhere"), std::string("Basic abc\r"), std::string("\n")}) {
        EXPECT_EQ(ask(authorization), "MediaMTX API authorization contains invalid characters");
    }
    server.stop();
    EXPECT_EQ(server.connections(), 0U);
}

struct AnswerCase {
    const char *name;
    std::vector<ScriptedHttpServer::Step> script;
    std::string expected;
    bool prefix_only = false;
};

ScriptedHttpServer::Step send(std::string bytes) { return ScriptedHttpServer::send(bytes); }

TEST_F(MediaStatusTest, ReadsTheAnswerOfTheControlApi) {
    const std::string thirty = path_body(true, 30);
    ASSERT_GT(thirty.size(), 2048U);
    const std::vector<AnswerCase> cases = {
        {"404 with headers and any body",
         {send("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\n<p>")},
         idle},
        {"404 without a body", {send("HTTP/1.1 404\r\n\r\n")}, idle},
        {"200 with readers",
         {send(ok_head() + R"({"online": true, "readers": [ {"type":"a"}, {"id":[1,{}]} ]})")},
         R"({"available":true,"receiving":true,"liveViewerCount":2})"},
        {"200 online false only", {send(ok_head() + R"({"online": false})")}, idle},
        {"200 as MediaMTX sends it for the idle path",
         {send(ok_head() + path_body(false, 0))},
         idle},
        {"other members of any type are ignored",
         {send(ok_head() + R"({"x":{"online":7,"readers":null},"readers":[],"online":true,)"
                           R"("y":[{"readers":1}],"z":null})")},
         R"({"available":true,"receiving":true,"liveViewerCount":0})"},
        {"white space after the value",
         {send(ok_head() + "{\"online\":true} \t\r\n \n")},
         R"({"available":true,"receiving":true,"liveViewerCount":0})"},
        {"the answer in pieces",
         {send("HTTP/1.1 2"), ScriptedHttpServer::pause(50ms), send("00 OK\r\n\r\n{\"onl"),
          ScriptedHttpServer::pause(50ms), send("ine\":true,\"readers\":[1]}")},
         R"({"available":true,"receiving":true,"liveViewerCount":1})"},
        {"30 readers, chunked as the server does above its buffer size",
         {send(ok_head("Transfer-Encoding: chunked\r\n") + chunked(thirty, 2048))},
         R"({"available":true,"receiving":true,"liveViewerCount":30})"},
        {"chunked declared in any case, with extensions and trailers",
         {send(ok_head("transfer-ENCODING:  Chunked \r\n") + "5;name=value\r\n{\"onl\r\n" +
               "0b\r\nine\":false}\r\n" + "0 ; last\r\nX-Trailer: 1\r\n\r\n")},
         idle},
        {"chunked as the last of several codings",
         {send(ok_head("Transfer-Encoding: identity, chunked\r\n") +
               chunked("{\"online\":false}", 4))},
         idle},

        {"body without online",
         {send(ok_head() + R"({"readers":[]})")},
         decode_error + "missing field `online`"},
        {"online repeated",
         {send(ok_head() + R"({"online":true,"online":true})")},
         decode_error + "duplicate field `online`"},
        {"readers repeated",
         {send(ok_head() + R"({"online":true,"readers":[],"readers":[]})")},
         decode_error + "duplicate field `readers`"},
        {"readers null",
         {send(ok_head() + R"({"online":true,"readers":null})")},
         decode_error + "invalid type: null, expected a sequence"},
        {"readers an object",
         {send(ok_head() + R"({"online":true,"readers":{}})")},
         decode_error + "invalid type: map, expected a sequence"},
        {"online a string",
         {send(ok_head() + R"({"online":"true"})")},
         decode_error + "invalid type: string \"true\", expected a boolean"},
        {"body an array",
         {send(ok_head() + R"([{"online":true}])")},
         decode_error + "invalid type: sequence, expected a media path status object"},
        {"empty body", {send(ok_head())}, decode_error, true},
        {"text after the value", {send(ok_head() + R"({"online":true} x)")}, decode_error, true},
        {"two values", {send(ok_head() + R"({"online":true}{"online":true})")}, decode_error, true},
        {"answer cut short, whatever its length says",
         {send("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"online\":tr")},
         decode_error,
         true},
        {"chunked body not undone unless declared",
         {send(ok_head() + chunked("{}", 8))},
         decode_error,
         true},
        {"chunk size not hexadecimal",
         {send(ok_head("Transfer-Encoding: chunked\r\n") + "zz\r\n{}\r\n0\r\n\r\n")},
         decode_error + "malformed chunked body",
         true},
        {"chunk longer than the body",
         {send(ok_head("Transfer-Encoding: chunked\r\n") + "40\r\n{\"online\":true}\r\n")},
         decode_error + "malformed chunked body",
         true},
        {"chunk data without its line end",
         {send(ok_head("Transfer-Encoding: chunked\r\n") + "2\r\n{}xx0\r\n\r\n")},
         decode_error + "malformed chunked body",
         true},
        {"no last chunk",
         {send(ok_head("Transfer-Encoding: chunked\r\n") + "f\r\n{\"online\":true}\r\n")},
         decode_error + "malformed chunked body",
         true},

        {"401",
         {send("HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n\r\n"
               R"({"status":"error","error":"authentication error"})")},
         "MediaMTX API returned HTTP/1.1 401 Unauthorized"},
        {"another protocol version",
         {send("HTTP/1.0 200 OK\r\n\r\n{\"online\":true}")},
         "MediaMTX API returned HTTP/1.0 200 OK"},
        {"empty status line",
         {send("\r\n\r\n{\"online\":true}")},
         "MediaMTX API returned an error"},
        {"head shorter than a status",
         {send("HTTP/1.1 20\r\n\r\n")},
         "MediaMTX API returned HTTP/1.1 20"},
        {"status line ended by a bare line feed",
         {send("HTTP/1.1 500 Internal Server Error\nX: y\r\n\r\n")},
         "MediaMTX API returned HTTP/1.1 500 Internal Server Error"},
        {"no blank line",
         {send("HTTP/1.1 200 OK\r\n{\"online\":true}")},
         "MediaMTX API returned an invalid response"},
        {"nothing at all", {}, "MediaMTX API returned an invalid response"},

        {"invalid byte in the body",
         {send("HTTP/1.1 200 OK\r\n\r\n{\"online\":true,\"x\":\"\xff\"}")},
         "MediaMTX API returned invalid text: invalid UTF-8 sequence at byte offset 39 "
         "(1 byte: ff)"},
        {"invalid text wins over a 404",
         {send("HTTP/1.1 404 Not Found\r\n\r\n\xc3(")},
         "MediaMTX API returned invalid text: invalid UTF-8 sequence at byte offset 26 "
         "(1 byte: c3)"},
        {"overlong form",
         {send("HTTP/1.1 404\r\n\r\n\xe0\x80\x80")},
         "MediaMTX API returned invalid text: invalid UTF-8 sequence at byte offset 16 "
         "(1 byte: e0)"},
        {"broken three-byte sequence",
         {send("HTTP/1.1 404\r\n\r\n\xe2\x82x")},
         "MediaMTX API returned invalid text: invalid UTF-8 sequence at byte offset 16 "
         "(2 bytes: e2 82)"},
        {"sequence cut at the end",
         {send("HTTP/1.1 404\r\n\r\n\xf0\x9f\x98")},
         "MediaMTX API returned invalid text: incomplete UTF-8 sequence at byte offset 16 "
         "(3 bytes: f0 9f 98)"},
        {"surrogate",
         {send("HTTP/1.1 404\r\n\r\n\xed\xa0\x80")},
         "MediaMTX API returned invalid text: invalid UTF-8 sequence at byte offset 16 "
         "(1 byte: ed)"},
        {"four-byte characters pass",
         {send(ok_head() + "{\"online\":true,\"x\":\"\xf0\x9f\x98\x80\xc3\xa9\xe2\x82\xac\"}")},
         R"({"available":true,"receiving":true,"liveViewerCount":0})"},
    };
    for (const AnswerCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server(c.script);
        record_server_at(server.port());
        const std::string answer = ask();
        if (c.prefix_only) {
            EXPECT_EQ(answer.substr(0, c.expected.size()), c.expected) << answer;
            EXPECT_GT(answer.size(), c.expected.size()) << "no cause after the prefix";
        } else {
            EXPECT_EQ(answer, c.expected);
        }
    }
}

TEST_F(MediaStatusTest, AClosedPortFailsWithTheConnectionError) {
    record_server_at(test::closed_loopback_port());
    const std::string prefix = "Could not connect to MediaMTX API: ";
    const std::string answer = ask();
    EXPECT_EQ(answer.substr(0, prefix.size()), prefix) << answer;
    EXPECT_NE(answer.find(" (os error "), std::string::npos) << answer;
}

TEST_F(MediaStatusTest, AServerThatNeverAnswersFailsAfterTheReceiveTimeOut) {
    ScriptedHttpServer server({ScriptedHttpServer::silence()});
    record_server_at(server.port());
    const auto start = Clock::now();
    const std::string answer = ask();
    const auto elapsed = Clock::now() - start;
    const std::string prefix = "Could not read MediaMTX API response: ";
    EXPECT_EQ(answer.substr(0, prefix.size()), prefix) << answer;
    EXPECT_GE(elapsed, 1900ms);
    EXPECT_LT(elapsed, 4s);
}

// Data that keeps coming resets the wait: the limit is per receive, not for the whole answer.
TEST_F(MediaStatusTest, TheReceiveTimeOutAppliesToEachWaitNotToTheWholeAnswer) {
    ScriptedHttpServer server({send("HTTP/1.1 200 OK\r\n\r\n"), ScriptedHttpServer::pause(1200ms),
                               send("{\"online\":"), ScriptedHttpServer::pause(1200ms),
                               send("true}")});
    record_server_at(server.port());
    EXPECT_EQ(ask(), R"({"available":true,"receiving":true,"liveViewerCount":0})");
}

TEST_F(MediaStatusTest, ARunningServerNeedsAUsablePortFromItsRunningSettings) {
    record_server(std::nullopt);
    EXPECT_EQ(ask(), "MediaMTX control API port is unavailable");
    for (const char *port :
         {"0", "65536", "", " 9997", "9997 ", "-1", "0x10", "99999999999999999999"}) {
        record_server(std::string(port));
        EXPECT_EQ(ask("Basic \n"), "Control API port must be between 1 and 65535") << port;
    }
}

TEST_F(MediaStatusTest, UnusableStateLocksFailTheCommand) {
    record_server_at(test::closed_loopback_port());
    backend.state().running_settings->poison();
    EXPECT_EQ(ask(), "Process state is unavailable");
    backend.state().child->poison();
    EXPECT_EQ(ask(), "Process state is unavailable");
}

TEST_F(MediaStatusTest, TheBridgeRefusesAMissingOrNonTextAuthorization) {
    const std::string prefix = "invalid args `authorization` for command `media_status`: ";
    auto missing = backend.invoke("media_status", json::object());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().substr(0, prefix.size()), prefix);
    auto number = backend.invoke("media_status", json{{"authorization", 5}});
    ASSERT_FALSE(number.ok());
    EXPECT_EQ(number.error(), prefix + "invalid type: integer `5`, expected a string");
}

} // namespace
} // namespace orlo
