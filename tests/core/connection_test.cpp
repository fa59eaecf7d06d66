#include "core/commands.h"
#include "core/connection.h"
#include "support/recording_host.h"

#include <gtest/gtest.h>

#include <regex>

namespace orlo {
namespace {

bool is_dotted_ipv4(const std::string &text) {
    static const std::regex form(
        R"((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3})");
    return std::regex_match(text, form);
}

// Whether the machine has a route out or not, the answer is a bare address, and the same one
// twice.
TEST(ConnectionIp, AnswersAnAddressWithoutPortThroughTheBridge) {
    Backend backend(std::make_shared<test::RecordingHost>());
    auto first = backend.invoke("connection_ip", nlohmann::json());
    auto second = backend.invoke("connection_ip", nlohmann::json::object());
    ASSERT_TRUE(first.ok() && second.ok());
    ASSERT_TRUE(first->is_string()) << first->dump();
    EXPECT_TRUE(is_dotted_ipv4(first->get<std::string>())) << first->dump();
    EXPECT_EQ(*first, *second);
}

TEST(ConnectionIp, TheRouteQuestionNamesTheInterfaceTowardsTheTarget) {
    EXPECT_EQ(local_address_towards(platform::net::loopback(80)), "127.0.0.1");
    EXPECT_EQ(local_address_towards(platform::net::Ipv4Endpoint{0x7F000102U, 80}), "127.0.0.1");
}

// No route can be chosen towards the broadcast address without permission to broadcast.
TEST(ConnectionIp, FallsBackToLoopbackWhenTheQuestionFails) {
    auto route = platform::net::udp_local_endpoint_towards({0xFFFFFFFFU, 80});
    if (route.ok()) {
        GTEST_SKIP() << "this system connects to the broadcast address";
    }
    EXPECT_EQ(local_address_towards({0xFFFFFFFFU, 80}), "127.0.0.1");
}

} // namespace
} // namespace orlo
