/*
 * Checks what the bridge between the page and the program sends and passes on. The fixture records
 * each outgoing message as JSON text, so the tests compare exact lines, key order included.
 * Batches going the other way are caught through the messagesArrived signal.
 */
#include "window/bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orlo::window {
namespace {

class BridgeTest : public testing::Test {
  protected:
    // Declared before `bridge`, whose callback writes to it, so it is built first and destroyed
    // last.
    std::vector<std::string> sent;
    Bridge bridge{
        [this](const nlohmann::ordered_json &message) { sent.push_back(message.dump()); }};
};

TEST_F(BridgeTest, ThePagesCallsGoOutWithTheirArgumentsAsJson) {
    // A null `line` means that nothing may be sent. The arguments go out as parsed JSON, not as
    // the text given: " [ 1 , 2 ] " becomes [1,2], while "b" stays ahead of "a" as the page wrote
    // them.
    const struct {
        int id;
        const char *command;
        const char *args;
        const char *line;
    } cases[] = {
        {1, "server_status", "null", R"({"call":1,"command":"server_status","args":null})"},
        {2147483647, "start_server", R"({"settings":{"b":1,"a":[true,"é"]}})",
         R"({"call":2147483647,"command":"start_server","args":{"settings":{"b":1,"a":[true,"é"]}}})"},
        {-4, "", R"("text")", R"({"call":-4,"command":"","args":"text"})"},
        {5, "set_minimize_to_tray", " [ 1 , 2 ] ",
         R"({"call":5,"command":"set_minimize_to_tray","args":[1,2]})"},
        // Only a hand-made call can carry arguments that are not JSON: it is dropped.
        {6, "server_status", "", nullptr},
        {7, "server_status", "{", nullptr},
        {8, "server_status", "undefined", nullptr},
        {9, "server_status", "{} {}", nullptr},
    };
    for (const auto &c : cases) {
        // The fixture lasts for the whole loop, so the line of the case before has to go first.
        sent.clear();
        bridge.invoke(c.id, QString::fromUtf8(c.command), QString::fromUtf8(c.args));
        if (c.line == nullptr) {
            EXPECT_TRUE(sent.empty()) << c.args;
        } else {
            EXPECT_EQ(sent, std::vector<std::string>{c.line}) << c.args;
        }
    }
}

TEST_F(BridgeTest, ConfirmationsAndConnectionsGoOutAndBatchesComeInUnchanged) {
    std::vector<QString> arrived;
    // Sender and receiver are on the same thread, so the slot runs inside deliver and `arrived` is
    // filled without an event loop.
    QObject::connect(&bridge, &Bridge::messagesArrived, &bridge,
                     [&](const QString &batch_json) { arrived.push_back(batch_json); });
    bridge.pageConnected();
    bridge.acknowledge();
    bridge.acknowledge();
    const QString batch = QStringLiteral(R"([{"event":"mediamtx-state","payload":true}])");
    bridge.deliver(batch);
    EXPECT_EQ(sent, (std::vector<std::string>{R"({"page":"connected"})", R"({"ack":true})",
                                              R"({"ack":true})"}));
    EXPECT_EQ(arrived, std::vector<QString>{batch});
    // The page reaches only what the shim uses: it cannot hand itself a batch.
    EXPECT_EQ(bridge.metaObject()->indexOfMethod("deliver(QString)"), -1);
}

} // namespace
} // namespace orlo::window
