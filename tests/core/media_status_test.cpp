/*
 * Runs the backend's media_status command, and the status line and stream alert that draw on its
 * answers, against scripted local HTTP servers that take the place of the MediaMTX control API. A
 * test first writes a running child and a control API port into the backend's shared state; the
 * command then connects to that port on loopback and turns the HTTP answer into a JSON status or
 * an error text. Answers are compared as text, so the order of the JSON members counts too.
 * Bitrate, online time, reuse of a recent answer and the alert depend on fake clocks that the
 * tests move by hand, while the receive time-out tests wait in real time.
 */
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

// The members that describe the stream, all empty while nothing is received.
const std::string no_health =
    R"(,"bitrate":null,"video":null,"audio":null,"onlineSeconds":null,"framesInError":null})";
// no_health begins with a comma and ends with the closing brace, so it completes an object left
// open here. It must stay defined above these strings, because namespace-scope objects in one file
// are initialised in the order they are written.
const std::string not_available =
    R"({"available":false,"receiving":false,"liveViewerCount":0)" + no_health;
// A server is running but the path has no stream. A 404 and a 200 with online false both lead to
// this answer.
const std::string idle = R"({"available":true,"receiving":false,"liveViewerCount":0)" + no_health;
// Shared start of the errors for a 200 answer whose body can't be used. Some cases compare the
// cause after it word for word, others only require that a cause follows.
const std::string decode_error = "Could not decode MediaMTX API response: ";
// Goes into the Authorization header exactly as given, so the request test can look for the same
// text on the wire.
const std::string key = "Basic dGF2cmluLXdlYi1yZWFkOjAxMjM0NTY3ODlhYmNkZWY=";

// A child record that never reports an exit: try_wait() succeeds with an empty optional, meaning
// there is no exit status yet. Putting one into the backend's state makes it take a server as
// running without starting a process.
class StillRunning : public ChildProcessRecord {
  public:
    Result<std::optional<ExitStatus>> try_wait() override { return std::optional<ExitStatus>(); }
    Status terminate() override { return {}; }
    Status wait() override { return {}; }
};

// Ends with the blank line that closes the head, so the body can be appended directly. Extra
// headers must carry their own CRLF; without it the blank line would merge into the last header
// and the head would not end.
std::string ok_head(const std::string &extra_headers = "") {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + extra_headers + "\r\n";
}

// The body MediaMTX sends for the configured path with `readers` readers.
std::string path_body(bool online, int readers) {
    // The start time is null, the counters are zero and the track lists are empty, so a status
    // made from this body has no bitrate, codecs or online seconds, but framesInError is 0 and not
    // null. Live::answer() starts from this body and overwrites those members.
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
        // The fixed prefix has 24 characters and the padded number 12, so an id takes 37 bytes
        // with its terminator and fits in the buffer.
        char id[40];
        std::snprintf(id, sizeof id, "7c1d1e8a-0b7e-4a39-9d53-%012d", i);
        body["readers"].push_back({{"type", "webRTCSession"}, {"id", id}});
    }
    return body.dump();
}

// `body` in chunks of at most `size` bytes, as a server that does not know the length sends it.
std::string chunked(const std::string &body, std::size_t size) {
    // `size` must be above zero, or the loop would not move on. Sixteen bytes with a size of 4
    // give four pieces, each written as "4", CRLF, the four bytes, CRLF; the zero-sized chunk and
    // an empty trailer then end the body.
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += size) {
        const std::string piece = body.substr(at, size);
        char hex[32];
        // Chunk sizes are hexadecimal in HTTP, so a full piece of 2048 bytes is announced as 800.
        std::snprintf(hex, sizeof hex, "%zx", piece.size());
        out += std::string(hex) + "\r\n" + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// Clocks that move only when a test says so. The wall clock starts at 2026-01-01T10:00:00Z.
struct FakeTime {
    // Starts at the clock's epoch, which is enough because intervals come from differences between
    // two readings.
    std::chrono::steady_clock::time_point steady{};
    std::chrono::system_clock::time_point wall =
        std::chrono::sys_days(std::chrono::year(2026) / 1 / 1) + std::chrono::hours(10);

    // Both clocks move together, so time measured between answers on one and time since the
    // stream's online time on the other stay in step.
    void advance(std::chrono::milliseconds by) {
        steady += by;
        wall += by;
    }
    // The returned functions hold `self`, so the FakeTime lives as long as the backend that reads
    // it. They look the values up on each call, which is why advance(), or assigning a new
    // FakeTime to the same object, takes effect in a backend that already exists.
    StatusClock clock(const std::shared_ptr<FakeTime> &self) const {
        return StatusClock{[self] { return self->steady; }, [self] { return self->wall; }};
    }
};

// Gives each test its own backend, host and clock, with no server recorded at first. Tests that
// need one call record_server() or record_server_at() before they ask.
class MediaStatusTest : public ::testing::Test {
  protected:
    std::shared_ptr<test::RecordingHost> host = std::make_shared<test::RecordingHost>();
    std::shared_ptr<FakeTime> time = std::make_shared<FakeTime>();
    // Must come after host and time, since members are initialised in declaration order and the
    // backend is built from both.
    Backend backend{host, time->clock(time)};

    // Puts a running child into the state and, if a port is given, running settings that name it.
    // With nullopt the settings are left as they were, so the case of a server without settings
    // has to come before any call that passes a port. The port is text and is stored unchecked,
    // which lets tests record unusable ones.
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
        // Success and failure both come back as a string, so one comparison covers either. A test
        // that expects a status therefore shows the error text when the command fails.
        auto result = backend.invoke("media_status", json{{"authorization", authorization}});
        return result ? result->dump() : result.error();
    }

    // The answer to one request, served from a fresh server that the running server's
    // settings point at.
    std::string ask_answered_by(const std::string &answer) {
        // The server lives only for this call, but its port stays recorded. A later step that
        // needs a new answer has to record another server first; one that reuses the recent answer
        // needs none.
        ScriptedHttpServer server(answer);
        record_server_at(server.port());
        return ask();
    }
};

TEST_F(MediaStatusTest, WithoutAServerAnswersNotAvailableAndConnectsNowhere) {
    // The server would report a live stream with one reader, so a connection made by mistake would
    // change the answer as well as the count.
    ScriptedHttpServer server(ok_head() + path_body(true, 1));
    // The second value holds a line break, which is refused once a server is running. Here it
    // still gives the plain status, because whether a server runs is decided before the
    // authorization is looked at.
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
    // Compares the whole request, so a changed header, order or line end fails here. Connection:
    // close matters to the reading side: the scripted answers mostly carry no length, and such a
    // body ends where the connection ends.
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

// A CR or LF inside the value would end the Authorization line and let the rest become a header of
// its own. The command gives an error instead, and the connection count of zero shows that this
// happens before it connects.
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

// One scripted answer and what the command must make of it. The script is a list of steps, so an
// answer can arrive in pieces with pauses between them. With prefix_only set, the answer must
// start with `expected` and have more text after it.
struct AnswerCase {
    const char *name;
    std::vector<ScriptedHttpServer::Step> script;
    std::string expected;
    bool prefix_only = false;
};

ScriptedHttpServer::Step send(std::string bytes) { return ScriptedHttpServer::send(bytes); }

TEST_F(MediaStatusTest, ReadsTheAnswerOfTheControlApi) {
    const std::string thirty = path_body(true, 30);
    // The chunked case below cuts this body at 2048 bytes. If the body were no longer than that,
    // it would fit in one chunk and joining several would go untested.
    ASSERT_GT(thirty.size(), 2048U);
    // Grouped by outcome: usable answers, bodies that can't be decoded, bad status lines or heads,
    // and invalid UTF-8. Byte offsets count from the start of the whole answer: "HTTP/1.1 200 OK"
    // and two CRLFs take 19 bytes and the JSON before the bad byte 20, which gives 39. The text
    // check comes before the status is judged, so an invalid byte is an error even in a 404.
    // Content-Length isn't used to detect a short body; the broken JSON does that.
    const std::vector<AnswerCase> cases = {
        {"404 with headers and any body",
         {send("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\n<p>")},
         idle},
        {"404 without a body", {send("HTTP/1.1 404\r\n\r\n")}, idle},
        {"200 with readers",
         {send(ok_head() + R"({"online": true, "readers": [ {"type":"a"}, {"id":[1,{}]} ]})")},
         R"({"available":true,"receiving":true,"liveViewerCount":2)" + no_health},
        {"200 online false only", {send(ok_head() + R"({"online": false})")}, idle},
        {"200 as MediaMTX sends it for the idle path",
         {send(ok_head() + path_body(false, 0))},
         idle},
        {"other members of any type are ignored",
         {send(ok_head() + R"({"x":{"online":7,"readers":null},"readers":[],"online":true,)"
                           R"("y":[{"readers":1}],"z":null})")},
         R"({"available":true,"receiving":true,"liveViewerCount":0)" + no_health},
        {"white space after the value",
         {send(ok_head() + "{\"online\":true} \t\r\n \n")},
         R"({"available":true,"receiving":true,"liveViewerCount":0)" + no_health},
        {"the answer in pieces",
         {send("HTTP/1.1 2"), ScriptedHttpServer::pause(50ms), send("00 OK\r\n\r\n{\"onl"),
          ScriptedHttpServer::pause(50ms), send("ine\":true,\"readers\":[1]}")},
         R"({"available":true,"receiving":true,"liveViewerCount":1)" + no_health},
        {"30 readers, chunked as the server does above its buffer size",
         {send(ok_head("Transfer-Encoding: chunked\r\n") + chunked(thirty, 2048))},
         R"({"available":true,"receiving":true,"liveViewerCount":30,"bitrate":null,"video":null,)"
         R"("audio":null,"onlineSeconds":null,"framesInError":0})"},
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
         R"({"available":true,"receiving":true,"liveViewerCount":0)" + no_health},
    };
    // The cases share the fixture's backend and the fake time stands still. Each has its own
    // server, so the port is recorded anew before asking.
    for (const AnswerCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server(c.script);
        record_server_at(server.port());
        const std::string answer = ask();
        if (c.prefix_only) {
            EXPECT_EQ(answer.substr(0, c.expected.size()), c.expected) << answer;
            // Rejects an answer that is only the prefix, because the message has to name a cause.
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
    // The error number differs between platforms, so the test only looks for the text that
    // introduces it.
    EXPECT_NE(answer.find(" (os error "), std::string::npos) << answer;
}

TEST_F(MediaStatusTest, AServerThatNeverAnswersFailsAfterTheReceiveTimeOut) {
    ScriptedHttpServer server({ScriptedHttpServer::silence()});
    record_server_at(server.port());
    // Uses the real steady clock and not the fixture's fake one, because the wait on the socket
    // passes in real time.
    const auto start = Clock::now();
    const std::string answer = ask();
    const auto elapsed = Clock::now() - start;
    const std::string prefix = "Could not read MediaMTX API response: ";
    EXPECT_EQ(answer.substr(0, prefix.size()), prefix) << answer;
    // The lower bound shows that the command really waited and did not fail at once. The upper
    // bound leaves room for a slow machine while still catching a wait that is far too long.
    EXPECT_GE(elapsed, 1900ms);
    EXPECT_LT(elapsed, 4s);
}

// Data that keeps coming resets the wait: the limit is per receive, not for the whole answer.
TEST_F(MediaStatusTest, TheReceiveTimeOutAppliesToEachWaitNotToTheWholeAnswer) {
    // Each pause is 1.2 s, well under the 1.9 s that the silent server test sets as the shortest
    // wait before failing. Together they take 2.4 s, so a limit of about two seconds on the whole
    // answer would fail here.
    ScriptedHttpServer server({send("HTTP/1.1 200 OK\r\n\r\n"), ScriptedHttpServer::pause(1200ms),
                               send("{\"online\":"), ScriptedHttpServer::pause(1200ms),
                               send("true}")});
    record_server_at(server.port());
    EXPECT_EQ(ask(), R"({"available":true,"receiving":true,"liveViewerCount":0)" + no_health);
}

TEST_F(MediaStatusTest, ARunningServerNeedsAUsablePortFromItsRunningSettings) {
    // Has to run first: the child is running but no settings have been recorded, which gives a
    // different error from a port that can't be used.
    record_server(std::nullopt);
    EXPECT_EQ(ask(), "MediaMTX control API port is unavailable");
    // The first two lie just outside the range 1 to 65535. The others check that the whole text
    // must be plain decimal digits, without spaces, sign or hex prefix, and that a number too
    // large for 64 bits is refused and not wrapped into range.
    for (const char *port :
         {"0", "65536", "", " 9997", "9997 ", "-1", "0x10", "99999999999999999999"}) {
        record_server(std::string(port));
        // The authorization is unusable as well, so getting the port error shows that the port is
        // checked first.
        EXPECT_EQ(ask("Basic \n"), "Control API port must be between 1 and 65535") << port;
    }
}

TEST_F(MediaStatusTest, UnusableStateLocksFailTheCommand) {
    // A recorded server is needed, since without one the command answers before it needs the
    // settings.
    record_server_at(test::closed_loopback_port());
    // The settings are poisoned while the child's lock still works, so the first error comes from
    // the settings lock alone.
    backend.state().running_settings->poison();
    EXPECT_EQ(ask(), "Process state is unavailable");
    backend.state().child->poison();
    EXPECT_EQ(ask(), "Process state is unavailable");
}

TEST_F(MediaStatusTest, TheBridgeRefusesAMissingOrNonTextAuthorization) {
    const std::string prefix = "invalid args `authorization` for command `media_status`: ";
    auto missing = backend.invoke("media_status", json::object());
    ASSERT_FALSE(missing.ok());
    // Only the start is compared for the missing argument, while the wrong type below is checked
    // to the last word.
    EXPECT_EQ(missing.error().substr(0, prefix.size()), prefix);
    auto number = backend.invoke("media_status", json{{"authorization", 5}});
    ASSERT_FALSE(number.ok());
    EXPECT_EQ(number.error(), prefix + "invalid type: integer `5`, expected a string");
}

// A live stream as the server describes it: the publisher's online time, the bytes received
// since and the tracks.
struct Live {
    json online_time = "2026-01-01T09:57:55Z"; // 125 s before the fake wall clock starts
    std::uint64_t bytes = 31250000;            // 2 Mbit/s over those 125 s
    json tracks2 = json::array(
        {{{"codec", "H264"},
          {"codecProps",
           {{"width", 1920},
            {"height", 1080},
            {"profile", "Constrained Baseline"},
            {"level", "4.0"}}}},
         {{"codec", "Opus"}, {"codecProps", {{"channelCount", 2}, {"sampleRate", 48000}}}}});
    std::uint64_t frames_in_error = 3;
    int readers = 2;
    // As a release before the byte counters and track details were renamed.
    bool older_shape = false;
    bool online = true;

    // Starts from the plain path body and fills in the live values. Both byte counters get the
    // same number, so a status has the same bitrate whichever of them is read.
    std::string answer() const {
        json body = json::parse(path_body(online, readers));
        body["onlineTime"] = online_time;
        body["tracks2"] = tracks2;
        body["inboundBytes"] = bytes;
        body["bytesReceived"] = bytes;
        body["inboundFramesInError"] = frames_in_error;
        // Leaves bytesReceived as the only incoming byte counter and bare codec names in `tracks`.
        // The bitrate must then come from the old counter, while video, audio and framesInError
        // become null.
        if (older_shape) {
            json names = json::array();
            // Each track needs a "codec" member, because reading a missing key from a const json
            // object is undefined.
            for (const json &track : tracks2) {
                names.push_back(track["codec"]);
            }
            body["tracks"] = names;
            for (const char *newer :
                 {"tracks2", "inboundBytes", "outboundBytes", "inboundFramesInError"}) {
                body.erase(newer);
            }
        }
        return ok_head() + body.dump();
    }
};

// Works on a copy, so the cases can derive several answers from one Live without changing it.
Live with_bytes(Live live, std::uint64_t bytes) {
    live.bytes = bytes;
    return live;
}

// The bitrate is 31250000 bytes times 8 over 125 s, which is 2000000 bit/s.
const std::string full_stream =
    R"({"available":true,"receiving":true,"liveViewerCount":2,"bitrate":2000000,)"
    R"("video":{"codec":"H264","width":1920,"height":1080},"audio":{"codec":"Opus"},)"
    R"("onlineSeconds":125,"framesInError":3})";

// Successive answers of the server, each some time after the one before, with the bitrate
// each must give, and the whole status of the last.
struct ShapeCase {
    struct Step {
        std::chrono::milliseconds after;
        std::string answer;
        json bitrate; // the figure of an answer, or what failed() makes of an error
    };
    const char *name;
    std::vector<Step> steps;
    // When empty, the case checks the bitrates of its steps and leaves the final status
    // uncompared.
    std::string last_status;
};

// The outcome of a step that answers an error instead of a status.
json failed(const std::string &error) { return json{{"error", error}}; }

TEST_F(MediaStatusTest, DescribesTheStreamFromEveryShapeOfAnswer) {
    const std::string not_found = "HTTP/1.1 404 Not Found\r\n\r\n";
    Live audio_only;
    // A null codecProps must be accepted like a missing one and must not make the answer fail.
    audio_only.tracks2 = json::array({{{"codec", "Opus"}, {"codecProps", nullptr}}});
    Live video_only;
    video_only.tracks2 =
        json::array({{{"codec", "H264"}, {"codecProps", {{"width", 1280}, {"height", 720}}}}});
    Live no_props;
    // KLV is neither video nor audio and comes first, so the tracks have to be told apart by codec
    // and not by position. VP8 and AC3 are still named, with a null width and height for the
    // video.
    no_props.tracks2 = json::array({{{"codec", "KLV"}}, {{"codec", "VP8"}}, {{"codec", "AC3"}}});
    Live odd_props;
    // The first track has a width yet is skipped because of its codec. The H265 height is a
    // string, so it becomes null while the valid width stays.
    odd_props.tracks2 =
        json::array({{{"codec", "MPEG-TS"}, {"codecProps", {{"width", 1}}}},
                     {{"codec", "H265"}, {"codecProps", {{"width", 3840}, {"height", "2160"}}}},
                     {{"codec", "Opus"}}});
    Live older;
    older.older_shape = true;
    Live unknown_start;
    // With no start time there is no average to give, so the first answer has a null bitrate. The
    // next grows by 125000 bytes in 1 s, which is 1000000 bit/s. When the counter falls to 1000
    // the figure is null again, and the step to 126000 is measured from there.
    unknown_start.online_time = nullptr;
    Live offset_start;
    // With the offset applied this is 09:59:50 UTC, 10 s before the fake clock's start, so 1250000
    // bytes average 1000000 bit/s.
    offset_start.online_time = "2026-01-01T11:59:50.000000000+02:00"; // 10 s ago
    offset_start.bytes = 1250000;
    Live future_start;
    // Asked at 10:00:01, this start is still 2 s ahead. The online seconds are held at 0 and there
    // is no bitrate, since no time has passed to divide by.
    future_start.online_time = "2026-01-01T10:00:03Z";
    Live next_session;
    // Asked at 10:00:02, half a second after this start: 150000 bytes over 0.5 s give 2400000
    // bit/s, and the online seconds are cut to 0. Measured as growth from the earlier 100000 bytes
    // over 2 s, the figure would wrongly be 200000.
    next_session.online_time = "2026-01-01T10:00:01.5Z";
    Live offline;
    // The byte counter, tracks and start time stay filled in, so the nulls in the status must come
    // from online being false. The two readers are still counted.
    offline.online = false;
    // The default byte count of Live, so a step written as b0 plus a number shows its growth
    // directly.
    const std::uint64_t b0 = 31250000;

    // Growth of 250000 bytes in 2 s is 1000000 bit/s. An answer 300 ms later repeats that figure
    // and does not become the new base, so the next one counts 1500000 bytes over 600 ms, or
    // 20000000 bit/s. A counter falling to 1000000 at 127 s is averaged from the start as 62992.
    // After a 404 the average is taken again, 31500000 bytes over 127 s or 1984252, while after a
    // 500 the growth still spans both steps and gives 1000000.
    const std::vector<ShapeCase> cases = {
        {"a full 1080p H264 + Opus stream: the first answer gives the session's average",
         {{0ms, Live().answer(), 2000000}},
         full_stream},
        {"the next answer gives the growth since the one before",
         {{0ms, Live().answer(), 2000000},
          {2000ms, with_bytes(Live(), b0 + 250000).answer(), 1000000}},
         R"({"available":true,"receiving":true,"liveViewerCount":2,"bitrate":1000000,)"
         R"("video":{"codec":"H264","width":1920,"height":1080},"audio":{"codec":"Opus"},)"
         R"("onlineSeconds":127,"framesInError":3})"},
        {"answers under 0.5 s apart keep the last figure and measure from the earlier answer",
         {{0ms, Live().answer(), 2000000},
          {2000ms, with_bytes(Live(), b0 + 250000).answer(), 1000000},
          {300ms, with_bytes(Live(), b0 + 1250000).answer(), 1000000},
          {300ms, with_bytes(Live(), b0 + 1750000).answer(), 20000000}},
         ""},
        {"audio only",
         {{0ms, audio_only.answer(), 2000000}},
         R"({"available":true,"receiving":true,"liveViewerCount":2,"bitrate":2000000,)"
         R"("video":null,"audio":{"codec":"Opus"},"onlineSeconds":125,"framesInError":3})"},
        {"video only",
         {{0ms, video_only.answer(), 2000000}},
         R"({"available":true,"receiving":true,"liveViewerCount":2,"bitrate":2000000,)"
         R"("video":{"codec":"H264","width":1280,"height":720},"audio":null,)"
         R"("onlineSeconds":125,"framesInError":3})"},
        {"tracks without codec details",
         {{0ms, no_props.answer(), 2000000}},
         R"({"available":true,"receiving":true,"liveViewerCount":2,"bitrate":2000000,)"
         R"("video":{"codec":"VP8","width":null,"height":null},"audio":{"codec":"AC3"},)"
         R"("onlineSeconds":125,"framesInError":3})"},
        {"data tracks skipped, a size that is not a number left out",
         {{0ms, odd_props.answer(), 2000000}},
         R"({"available":true,"receiving":true,"liveViewerCount":2,"bitrate":2000000,)"
         R"("video":{"codec":"H265","width":3840,"height":null},"audio":{"codec":"Opus"},)"
         R"("onlineSeconds":125,"framesInError":3})"},
        {"the older shape: bytes received and codec names only",
         {{0ms, older.answer(), 2000000},
          {1000ms, with_bytes(older, b0 + 125000).answer(), 1000000}},
         R"({"available":true,"receiving":true,"liveViewerCount":2,"bitrate":1000000,)"
         R"("video":null,"audio":null,"onlineSeconds":126,"framesInError":null})"},
        {"without an online time the first answer has no figure; a counter going down starts "
         "again",
         {{0ms, unknown_start.answer(), nullptr},
          {1000ms, with_bytes(unknown_start, b0 + 125000).answer(), 1000000},
          {1000ms, with_bytes(unknown_start, 1000).answer(), nullptr},
          {1000ms, with_bytes(unknown_start, 126000).answer(), 1000000}},
         R"({"available":true,"receiving":true,"liveViewerCount":2,"bitrate":1000000,)"
         R"("video":{"codec":"H264","width":1920,"height":1080},"audio":{"codec":"Opus"},)"
         R"("onlineSeconds":null,"framesInError":3})"},
        {"a counter that goes down in the same session starts a new one, never a negative rate",
         {{0ms, Live().answer(), 2000000}, {2000ms, with_bytes(Live(), 1000000).answer(), 62992}},
         ""},
        {"a new session, known by its online time, even when its counter is higher",
         {{0ms, with_bytes(Live(), 100000).answer(), 6400},
          {2000ms, with_bytes(next_session, 150000).answer(), 2400000}},
         R"({"available":true,"receiving":true,"liveViewerCount":2,"bitrate":2400000,)"
         R"("video":{"codec":"H264","width":1920,"height":1080},"audio":{"codec":"Opus"},)"
         R"("onlineSeconds":0,"framesInError":3})"},
        {"online times with an offset, or ahead of the clock",
         {{0ms, offset_start.answer(), 1000000}, {1000ms, future_start.answer(), nullptr}},
         R"({"available":true,"receiving":true,"liveViewerCount":2,"bitrate":null,)"
         R"("video":{"codec":"H264","width":1920,"height":1080},"audio":{"codec":"Opus"},)"
         R"("onlineSeconds":0,"framesInError":3})"},
        {"nothing received: online false",
         {{0ms, offline.answer(), nullptr}},
         R"({"available":true,"receiving":false,"liveViewerCount":2)" + no_health},
        {"a 404 ends the session",
         {{0ms, Live().answer(), 2000000},
          {1000ms, not_found, nullptr},
          {1000ms, with_bytes(Live(), b0 + 250000).answer(), 1984252}},
         ""},
        {"an answer that fails leaves the session as it was",
         {{0ms, Live().answer(), 2000000},
          {1000ms, "HTTP/1.1 500 Internal Server Error\r\n\r\n",
           failed("MediaMTX API returned HTTP/1.1 500 Internal Server Error")},
          {1000ms, with_bytes(Live(), b0 + 250000).answer(), 1000000}},
         ""},
    };
    for (const ShapeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The backend remembers the last answer and its session, so a shared one would measure a
        // case's first answer against the case before. The clock is put back to its start after
        // each case, because the expected online seconds count from there.
        Backend fresh(host, time->clock(time));
        std::string status;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("answer " + std::to_string(i + 1));
            time->advance(c.steps[i].after);
            // Each step gets its own server, child record and settings, yet the growth figures
            // reach across steps. The session is therefore known by what the answers say and must
            // survive these being replaced.
            ScriptedHttpServer server(c.steps[i].answer);
            **fresh.state().child->lock() = std::make_unique<StillRunning>();
            RunningSettings settings;
            settings.controlApiPort = std::to_string(server.port());
            **fresh.state().running_settings->lock() = settings;
            auto result = fresh.invoke("media_status", json{{"authorization", key}});
            // A failed step is compared as an object holding the error, so it can't match a number
            // or null. `status` keeps the last successful answer.
            if (!result) {
                EXPECT_EQ(failed(result.error()), c.steps[i].bitrate);
                continue;
            }
            status = result->dump();
            // Catches the opposite case, where the step should have failed but the command gave a
            // status.
            EXPECT_FALSE(c.steps[i].bitrate.is_object()) << "answered " << status;
            EXPECT_EQ(json::parse(status)["bitrate"], c.steps[i].bitrate) << status;
        }
        if (!c.last_status.empty()) {
            EXPECT_EQ(status, c.last_status);
        }
        *time = FakeTime();
    }
}

TEST_F(MediaStatusTest, TheStatusLineSaysHowTheStreamIsDoing) {
    // Builds a receiving status with just the members the line shows: bitrate and viewers.
    const auto receiving = [](std::optional<std::uint64_t> bitrate, std::uint64_t viewers) {
        MediaStatus status;
        status.available = true;
        status.receiving = true;
        status.live_viewer_count = viewers;
        status.bitrate = bitrate;
        return Result<MediaStatus>(status);
    };
    MediaStatus idle_status;
    idle_status.available = true;
    // Rates are rounded before the unit is chosen: 999499 stays at 999 kbit/s, but 999500 would
    // round to 1000 and so becomes 1.0 Mbit/s. An unknown bitrate drops that part of the line,
    // whereas a rate of zero is shown. An error still reads as online, because the server runs and
    // only its status is unknown. One viewer is singular; zero is plural.
    const std::vector<std::pair<Result<MediaStatus>, std::string>> cases = {
        {MediaStatus{}, "Offline"},
        {idle_status, "Online \u00b7 not receiving"},
        {make_error("Could not connect to MediaMTX API: refused"),
         "Online \u00b7 status unavailable"},
        {receiving(2000000, 2), "Live \u00b7 2.0 Mbit/s \u00b7 2 viewers"},
        {receiving(12349999, 0), "Live \u00b7 12.3 Mbit/s \u00b7 0 viewers"},
        {receiving(849500, 1), "Live \u00b7 850 kbit/s \u00b7 1 viewer"},
        {receiving(999499, 1), "Live \u00b7 999 kbit/s \u00b7 1 viewer"},
        {receiving(999500, 1), "Live \u00b7 1.0 Mbit/s \u00b7 1 viewer"},
        {receiving(0, 1), "Live \u00b7 0 kbit/s \u00b7 1 viewer"},
        {receiving(std::nullopt, 3), "Live \u00b7 3 viewers"},
    };
    for (const auto &[status, line] : cases) {
        EXPECT_EQ(status_line(status), line);
    }
}

// The application asks by itself every few seconds while a server runs, but never right after
// the page has asked: one request serves both.
TEST_F(MediaStatusTest, TheStatusLineReusesThePagesRecentAnswer) {
    // Differs from the key the page sends, so the request received later shows that the
    // application asked with its own authorization.
    const std::string own_key = "Basic b3duLWtleQ==";
    ServerSettings settings_in_force;
    settings_in_force.webAuth = own_key;

    {
        // Nothing is recorded as running yet and this port is never put into the settings, so the
        // line must be Offline without a connection.
        ScriptedHttpServer nobody(ok_head() + path_body(true, 1));
        EXPECT_EQ(backend.refresh_status_line(), "Offline");
        nobody.stop();
        EXPECT_EQ(nobody.connections(), 0U);
    }

    ScriptedHttpServer live(Live().answer());
    record_server_at(live.port());
    **backend.state().settings_in_force->lock() = settings_in_force;
    // The page asks at time zero. This is the answer the first refresh below has to reuse.
    EXPECT_EQ(json::parse(ask())["bitrate"], 2000000);
    const std::string live_line = "Live \u00b7 2.0 Mbit/s \u00b7 2 viewers";

    ScriptedHttpServer idle_server(ok_head() + path_body(false, 0));
    // The recorded port now leads to a server with a different answer, so the next line tells
    // whether the refresh reused the old answer or asked.
    record_server_at(idle_server.port());
    // At 4.9 s the page's answer still counts as recent and the line stays live. At 5.1 s it is
    // too old, so the refresh asks and learns that nothing is received.
    time->advance(4900ms);
    EXPECT_EQ(backend.refresh_status_line(), live_line);
    time->advance(200ms);
    EXPECT_EQ(backend.refresh_status_line(), "Online \u00b7 not receiving");
    idle_server.stop();
    EXPECT_EQ(idle_server.connections(), 1U) << "the reused answer was asked for again";
    EXPECT_NE(idle_server.request().find("\r\nAuthorization: " + own_key + "\r\n"),
              std::string::npos)
        << idle_server.request();

    ScriptedHttpServer after_stop(ok_head() + path_body(true, 1));
    record_server_at(after_stop.port());
    // Removes the child while the last answer is still fresh. The line must turn Offline anyway,
    // so a recent answer may be reused only while a server is running.
    backend.state().child->lock().value()->reset();
    EXPECT_EQ(backend.refresh_status_line(), "Offline");
    after_stop.stop();
    EXPECT_EQ(after_stop.connections(), 0U);

    // The host hears of each change once.
    EXPECT_EQ(
        host->status_lines(),
        (std::vector<std::string>{"Offline", live_line, "Online \u00b7 not receiving", "Offline"}));
}

// The application's own refresh is what the stream alert hears: its own questions and the
// page's recent answers alike. The switch silences the notification, not the log.
TEST_F(MediaStatusTest, TheStatusRefreshTellsOfAStreamThatStopped) {
    ServerSettings settings_in_force;
    settings_in_force.webAuth = key;
    **backend.state().settings_in_force->lock() = settings_in_force;
    // One refresh by the application at the current fake time, with a server that exists only for
    // the call. The result is dropped because the test looks at what reached the host.
    const auto refresh_with = [&](bool receiving) {
        ScriptedHttpServer server(ok_head() + path_body(receiving, 0));
        record_server_at(server.port());
        (void)backend.refresh_status_line();
    };
    const std::string stopped_line = "notice: Stream stopped: no video has arrived for 10 s.";
    const std::string stopped_notification =
        "Stream stopped: No video has arrived for 10 s. Recording resumes when the extension "
        "publishes again.";

    // Refreshes at 0, 5 and 10 s see a stream and the one at 15 s does not, so the stop counts
    // from 15 s. The loop leaves the clock at 20 s.
    for (bool receiving : {true, true, true, false}) {
        refresh_with(receiving);
        time->advance(5s);
    }
    // At 20 s the page asked; the refresh a moment later takes its answer.
    EXPECT_EQ(json::parse(ask_answered_by(ok_head() + path_body(false, 0)))["receiving"], false);
    // The server that answered the page is gone by now, so this refresh at 20.1 s depends on
    // reusing its answer. Only 5.1 s have passed since the stream stopped, too little for an
    // alert.
    time->advance(100ms);
    (void)backend.refresh_status_line();
    time->advance(4900ms);
    // The clock stands at 25 s, but the alert is raised by a refresh and not by time passing, so
    // nothing has been sent yet. The refresh that follows completes the 10 s and sends one
    // notification and one log line.
    EXPECT_TRUE(host->notifications().empty());
    refresh_with(false);
    EXPECT_EQ(host->notifications(), std::vector<std::string>{stopped_notification});
    EXPECT_EQ(host->log_lines(), std::vector<std::string>{stopped_line});
    // Video returns at 30 s, and the log counts from the first refresh without it at 15 s, hence
    // 15s.
    time->advance(5s);
    refresh_with(true);
    EXPECT_EQ(host->log_lines(), (std::vector<std::string>{
                                     stopped_line, "notice: Stream receiving again after 15s."}));

    ASSERT_TRUE(backend.invoke("set_stream_alerts", json{{"enabled", false}}).ok());
    // Here the clock moves before each refresh, since the last one was at 30 s. The stream is seen
    // at 35 and 40 s and missing at 45, 50 and 55 s, which again makes 10 s without video.
    for (bool receiving : {true, true, false, false, false}) {
        time->advance(5s);
        refresh_with(receiving);
    }
    // The second stop adds a third log line, after the first stop and the return, while the
    // notification count stays at one because alerts are switched off.
    EXPECT_EQ(host->notifications().size(), 1U);
    EXPECT_EQ(host->log_lines().size(), 3U);
    EXPECT_EQ(host->log_lines().back(), stopped_line);
}

} // namespace
} // namespace orlo
