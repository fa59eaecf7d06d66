#include "platform/env.h"
#include "platform/port_probe.h"
#include "support/held_socket.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace orlo {
namespace {

using platform::ListenAddress;
using platform::Transport;
using test::HeldAddress;
using test::HeldSocket;

std::string own_program_name() {
    auto exe = platform::current_executable();
    return exe ? exe->filename().string() : std::string();
}

// Wine's owner tables give process 0 for every socket, so there the holder stays unknown.
bool holders_are_known() {
#ifdef _WIN32
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
#else
    return true;
#endif
}

const char *name_of(Transport transport) { return transport == Transport::tcp ? "tcp" : "udp"; }

TEST(PortProbe, FindsASocketHeldOnAnyInterfaceAndNamesItsHolder) {
    struct Case {
        Transport transport;
        HeldAddress held;
        ListenAddress probed;
        bool reuse;
    };
    const std::vector<Case> cases = {
        {Transport::tcp, HeldAddress::ipv4_any, ListenAddress::all_interfaces, false},
        {Transport::tcp, HeldAddress::ipv4_any, ListenAddress::loopback, false},
        {Transport::tcp, HeldAddress::ipv4_loopback, ListenAddress::all_interfaces, false},
        {Transport::tcp, HeldAddress::ipv4_loopback, ListenAddress::loopback, false},
        // A listener that allows address reuse keeps its port all the same.
        {Transport::tcp, HeldAddress::ipv4_any, ListenAddress::all_interfaces, true},
        {Transport::tcp, HeldAddress::ipv4_loopback, ListenAddress::loopback, true},
        {Transport::tcp, HeldAddress::ipv6_any, ListenAddress::all_interfaces, false},
        {Transport::udp, HeldAddress::ipv4_any, ListenAddress::all_interfaces, false},
        {Transport::udp, HeldAddress::ipv4_loopback, ListenAddress::all_interfaces, false},
        {Transport::udp, HeldAddress::ipv6_any, ListenAddress::all_interfaces, false},
    };
    for (const Case &c : cases) {
        const std::string name = std::string(name_of(c.transport)) + " held " +
                                 std::to_string(static_cast<int>(c.held)) + " probed " +
                                 std::to_string(static_cast<int>(c.probed)) +
                                 (c.reuse ? " with reuse" : "");
        auto held = HeldSocket::open(c.transport, c.held, 0, c.reuse);
        if (!held) {
            ASSERT_EQ(c.held, HeldAddress::ipv6_any) << name; // a machine without IPv6
            continue;
        }
        EXPECT_TRUE(platform::port_in_use(c.transport, c.probed, held->port())) << name;
        auto holder = platform::port_holder(c.transport, held->port());
        if (!holder && !holders_are_known()) {
            continue;
        }
        ASSERT_TRUE(holder.has_value()) << name;
        EXPECT_EQ(holder->program, own_program_name()) << name;
        EXPECT_EQ(holder->process_id, platform::process_id()) << name;
    }
}

TEST(PortProbe, AFreePortIsFreeAndTheProbesLetItGo) {
    for (Transport transport : {Transport::tcp, Transport::udp}) {
        std::uint16_t port = 0;
        {
            auto held = HeldSocket::open(transport, HeldAddress::ipv4_any);
            ASSERT_TRUE(held.has_value());
            port = held->port();
        }
        for (ListenAddress address : {ListenAddress::all_interfaces, ListenAddress::loopback}) {
            EXPECT_FALSE(platform::port_in_use(transport, address, port)) << name_of(transport);
        }
        EXPECT_FALSE(platform::port_holder(transport, port).has_value()) << name_of(transport);
        // Nothing of the probes stays: the port can be taken at once without reuse.
        EXPECT_TRUE(HeldSocket::open(transport, HeldAddress::ipv4_any, port).has_value())
            << name_of(transport);
    }
}

TEST(PortProbe, OneProtocolDoesNotTakeTheOther) {
    auto tcp = HeldSocket::open(Transport::tcp, HeldAddress::ipv4_any);
    ASSERT_TRUE(tcp.has_value());
    EXPECT_FALSE(platform::port_in_use(Transport::udp, ListenAddress::all_interfaces, tcp->port()));
}

#ifndef _WIN32
TEST(PortProbe, ConnectionsOfAnEndedListenerDoNotHoldItsPort) {
    // Without address reuse on the probe this port would count as taken for a minute.
    auto port = test::leave_closing_connection_on();
    ASSERT_TRUE(port.has_value());
    EXPECT_FALSE(platform::port_in_use(Transport::tcp, ListenAddress::loopback, *port));
    EXPECT_FALSE(platform::port_in_use(Transport::tcp, ListenAddress::all_interfaces, *port));
}
#endif

TEST(PortProbe, ARefusedBindCountsOnlyWithAListedSocketAndAccessDeniedAloneIsAReservedRange) {
    using platform::BindRefusal;
    using platform::PortState;
    struct Case {
        BindRefusal refusal;
        std::optional<bool> listed;
        PortState expected;
    };
    const std::vector<Case> cases = {
        {BindRefusal::none, std::nullopt, PortState::free},
        {BindRefusal::none, true, PortState::free},
        {BindRefusal::address_in_use, true, PortState::in_use},
        // Connections lingering in TIME_WAIT: refused, but no listener holds the port.
        {BindRefusal::address_in_use, false, PortState::free},
        // A listener that allows reuse refuses an exclusive bind with "access denied".
        {BindRefusal::access_denied, true, PortState::in_use},
        {BindRefusal::access_denied, false, PortState::reserved},
        // Tables the system would not give: the refusal keeps its word.
        {BindRefusal::address_in_use, std::nullopt, PortState::in_use},
        {BindRefusal::access_denied, std::nullopt, PortState::in_use},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(platform::port_verdict(c.refusal, c.listed), c.expected)
            << static_cast<int>(c.refusal) << " listed "
            << (c.listed ? (*c.listed ? "yes" : "no") : "unknown");
    }
}

#ifdef _WIN32
// Wine shows neither lingering connections nor reserved ranges, so the system's tables are
// stood in for: a listener the tables do not list is how Windows shows a port whose bind is
// refused for connections in TIME_WAIT.
TEST(PortProbe, AnExclusiveRefusalWithNoListedListenerIsNoHolder) {
    auto held = HeldSocket::open(Transport::tcp, HeldAddress::ipv4_loopback);
    ASSERT_TRUE(held.has_value());
    const auto port = held->port();
    ASSERT_EQ(platform::port_state(Transport::tcp, ListenAddress::loopback, port),
              platform::PortState::in_use);

    std::vector<std::uint16_t> asked;
    platform::set_port_table_lookup([&](Transport, std::uint16_t asked_port) {
        asked.push_back(asked_port);
        return std::optional<bool>(false);
    });
    const auto unlisted = platform::port_state(Transport::tcp, ListenAddress::loopback, port);
    platform::set_port_table_lookup([](Transport, std::uint16_t) { return std::optional<bool>(); });
    const auto unreadable = platform::port_state(Transport::tcp, ListenAddress::loopback, port);
    platform::set_port_table_lookup({});

    EXPECT_EQ(unlisted, platform::PortState::free);
    EXPECT_EQ(asked, std::vector<std::uint16_t>{port});
    EXPECT_EQ(unreadable, platform::PortState::in_use);
}
#endif

} // namespace
} // namespace orlo
