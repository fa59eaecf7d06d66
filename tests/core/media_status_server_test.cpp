// media_status against the MediaMTX stand-in started by start_server: the credentials it checks
// come from the configuration the panel rendered.

#include "core/commands.h"
#include "support/mediamtx_fixture.h"
#include "support/recording_host.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace orlo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string no_health =
    R"(,"bitrate":null,"video":null,"audio":null,"onlineSeconds":null,"framesInError":null})";

// What the stand-in's answer shape makes of the stream's tracks and errors.
struct StreamShape {
    const char *api_shape;
    json video;
    json audio;
    json frames_in_error;
};

class MediaStatusServerTest : public ::testing::Test {
  protected:
    std::shared_ptr<test::RecordingHost> host = std::make_shared<test::RecordingHost>();
    Backend backend{host};
    test::MediaMtxResources resources;
    json settings = resources.settings();

    void SetUp() override { host->set_resource_directory(resources.resources()); }
    void TearDown() override { (void)backend.invoke("stop_server", json()); }

    void start() {
        auto started = backend.invoke("start_server", json{{"settings", settings}});
        ASSERT_TRUE(started.ok()) << started.error();
        const std::string listening = "INF [API] started with listener on 127.0.0.1:" +
                                      settings["controlApiPort"].get<std::string>() + " (TCP/HTTP)";
        ASSERT_TRUE(host->wait_for_log(listening)) << testing::PrintToString(host->log_lines());
    }

    std::string ask(const std::string &authorization) {
        auto result = backend.invoke("media_status", json{{"authorization", authorization}});
        return result ? result->dump() : result.error();
    }
    std::string web_key() const { return settings["webAuth"].get<std::string>(); }

    void measure_stream(const StreamShape &shape);
};

// The read key with another 48-digit password.
const std::string wrong_key = "Basic dGF2cmluLXdlYi1yZWFkOjAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAw"
                              "MDAwMDAwMDAwMDAwMDAwMDAwMA==";

TEST_F(MediaStatusServerTest, AnIdleServerAnswersAvailableWithoutVideo) {
    EXPECT_EQ(ask(web_key()),
              R"({"available":false,"receiving":false,"liveViewerCount":0)" + no_health);
    start();
    EXPECT_EQ(ask(web_key()),
              R"({"available":true,"receiving":false,"liveViewerCount":0)" + no_health);
    ASSERT_TRUE(backend.invoke("stop_server", json()).ok());
    EXPECT_EQ(ask(web_key()),
              R"({"available":false,"receiving":false,"liveViewerCount":0)" + no_health);
}

// Thirty readers make the answer larger than the server's buffer, so it comes chunked.
TEST_F(MediaStatusServerTest, CountsThirtyReadersOfAChunkedAnswer) {
    test::ScopedEnv env;
    env.set("FAKE_MEDIAMTX_READERS", "30");
    env.set("FAKE_MEDIAMTX_ONLINE", "1");
    start();
    const json status = json::parse(ask(web_key()));
    EXPECT_EQ(status["receiving"], true);
    EXPECT_EQ(status["liveViewerCount"], 30);
}

// The stand-in plays a stream at a set rate; the bitrate follows it over real time, first as
// the session's average and then as the growth between two answers.
void MediaStatusServerTest::measure_stream(const StreamShape &shape) {
    const double rate = 2000000;
    test::ScopedEnv env;
    env.set("FAKE_MEDIAMTX_ONLINE", "1");
    env.set("FAKE_MEDIAMTX_READERS", "2");
    env.set("FAKE_MEDIAMTX_BITRATE", "2000000");
    env.set("FAKE_MEDIAMTX_VIDEO", "H264:1920x1080");
    env.set("FAKE_MEDIAMTX_AUDIO", "Opus");
    env.set("FAKE_MEDIAMTX_ONLINE_FOR", "125");
    env.set("FAKE_MEDIAMTX_FRAMES_IN_ERROR", "4");
    env.set("FAKE_MEDIAMTX_API_SHAPE", shape.api_shape);
    start();

    const auto first_asked = Clock::now();
    const json first = json::parse(ask(web_key()));
    const auto first_answered = Clock::now();
    // The average over the 125 s the stream has been online: 10 % is more than 12 s of delay.
    EXPECT_NEAR(first["bitrate"].get<double>(), rate, rate * 0.1) << first;
    EXPECT_GE(first["onlineSeconds"].get<int>(), 125) << first;
    EXPECT_LT(first["onlineSeconds"].get<int>(), 185) << first;
    EXPECT_EQ(first["video"], shape.video);
    EXPECT_EQ(first["audio"], shape.audio);
    EXPECT_EQ(first["framesInError"], shape.frames_in_error);

    // The interval the rate is measured over, not a wait for something to happen.
    std::this_thread::sleep_for(1s);
    const auto second_asked = Clock::now();
    const json second = json::parse(ask(web_key()));
    const auto second_answered = Clock::now();

    // The stand-in counts its bytes and the panel reads its clock somewhere inside each
    // request, and the count grows by whole frames (30 a second). So the growth spans at
    // least the gap between the two requests and at most both requests end to end, give or
    // take one frame; a slow request widens the bounds instead of failing the check.
    const double shortest = std::chrono::duration<double>(second_asked - first_answered).count();
    const double longest = std::chrono::duration<double>(second_answered - first_asked).count();
    const double frame = 1.0 / 30;
    const double measured = second["bitrate"].get<double>();
    EXPECT_GE(measured, rate * (shortest - frame) / longest - 1) << second;
    EXPECT_LE(measured, rate * (longest + frame) / shortest + 1) << second;
}

TEST_F(MediaStatusServerTest, MeasuresTheStreamTheServerReceives) {
    measure_stream(
        {"", {{"codec", "H264"}, {"width", 1920}, {"height", 1080}}, {{"codec", "Opus"}}, 4});
}

TEST_F(MediaStatusServerTest, MeasuresTheStreamOfAnOlderServer) {
    measure_stream({"v1.16", nullptr, nullptr, nullptr});
}

TEST_F(MediaStatusServerTest, AWrongKeyRefusedAtOnceShowsTheStatusLine) {
    start();
    EXPECT_EQ(ask(wrong_key), "MediaMTX API returned HTTP/1.1 401 Unauthorized");
    // The publishing key has no right to the control API.
    EXPECT_EQ(ask(settings["extensionAuth"].get<std::string>()),
              "MediaMTX API returned HTTP/1.1 401 Unauthorized");
}

TEST_F(MediaStatusServerTest, AWrongKeyRefusedLateRunsIntoTheReceiveTimeOut) {
    // The panel gives up on a silent control API after this long; the refusal comes far later.
    constexpr auto receive_time_out = 2000ms;
    test::ScopedEnv env;
    env.set("FAKE_MEDIAMTX_AUTH_FAIL_DELAY_MS", std::to_string((5 * receive_time_out).count()));
    start();
    const auto begin = Clock::now();
    const std::string answer = ask(wrong_key);
    const auto elapsed = Clock::now() - begin;
    const std::string prefix = "Could not read MediaMTX API response: ";
    EXPECT_EQ(answer.substr(0, prefix.size()), prefix) << answer;
    EXPECT_GE(elapsed, receive_time_out - 100ms);
    // A whole time-out of room for a loaded machine, and still far short of the refusal.
    EXPECT_LT(elapsed, 2 * receive_time_out);
    // The right key is still answered at once.
    EXPECT_EQ(ask(web_key()),
              R"({"available":true,"receiving":false,"liveViewerCount":0)" + no_health);
}

} // namespace
} // namespace orlo
