// media_status against the MediaMTX stand-in started by start_server: the credentials it checks
// come from the configuration the panel rendered.

#include "core/commands.h"
#include "support/mediamtx_fixture.h"
#include "support/recording_host.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <chrono>

namespace orlo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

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
};

// The read key with another 48-digit password.
const std::string wrong_key = "Basic dGF2cmluLXdlYi1yZWFkOjAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAw"
                              "MDAwMDAwMDAwMDAwMDAwMDAwMA==";

TEST_F(MediaStatusServerTest, AnIdleServerAnswersAvailableWithoutVideo) {
    EXPECT_EQ(ask(web_key()), R"({"available":false,"receiving":false,"liveViewerCount":0})");
    start();
    EXPECT_EQ(ask(web_key()), R"({"available":true,"receiving":false,"liveViewerCount":0})");
    ASSERT_TRUE(backend.invoke("stop_server", json()).ok());
    EXPECT_EQ(ask(web_key()), R"({"available":false,"receiving":false,"liveViewerCount":0})");
}

// Thirty readers make the answer larger than the server's buffer, so it comes chunked.
TEST_F(MediaStatusServerTest, CountsThirtyReadersOfAChunkedAnswer) {
    test::ScopedEnv env;
    env.set("FAKE_MEDIAMTX_READERS", "30");
    env.set("FAKE_MEDIAMTX_ONLINE", "1");
    start();
    EXPECT_EQ(ask(web_key()), R"({"available":true,"receiving":true,"liveViewerCount":30})");
}

TEST_F(MediaStatusServerTest, AWrongKeyRefusedAtOnceShowsTheStatusLine) {
    start();
    EXPECT_EQ(ask(wrong_key), "MediaMTX API returned HTTP/1.1 401 Unauthorized");
    // The publishing key has no right to the control API.
    EXPECT_EQ(ask(settings["extensionAuth"].get<std::string>()),
              "MediaMTX API returned HTTP/1.1 401 Unauthorized");
}

TEST_F(MediaStatusServerTest, AWrongKeyRefusedLateRunsIntoTheReceiveTimeOut) {
    test::ScopedEnv env;
    env.set("FAKE_MEDIAMTX_AUTH_FAIL_DELAY_MS", "3000");
    start();
    const auto begin = Clock::now();
    const std::string answer = ask(wrong_key);
    const auto elapsed = Clock::now() - begin;
    const std::string prefix = "Could not read MediaMTX API response: ";
    EXPECT_EQ(answer.substr(0, prefix.size()), prefix) << answer;
    EXPECT_GE(elapsed, 1900ms);
    EXPECT_LT(elapsed, 2900ms);
    // The right key is still answered at once.
    EXPECT_EQ(ask(web_key()), R"({"available":true,"receiving":false,"liveViewerCount":0})");
}

} // namespace
} // namespace orlo
