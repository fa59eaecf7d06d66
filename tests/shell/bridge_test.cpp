#include "shell/bridge.h"

#include "core/commands.h"
#include "shell/command_runner.h"
#include "shell/event_batcher.h"
#include "shell/qt_host.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

namespace orlo::shell {
namespace {

struct Answer {
    bool ok;
    nlohmann::json value;
};

class BridgeTest : public testing::Test {
  protected:
    EventBatcher batcher;
    std::shared_ptr<QtHost> host =
        std::make_shared<QtHost>(batcher, "/nowhere", std::nullopt, nullptr);
    Backend backend{host};
    CommandRunner runner;
    Bridge bridge{backend, runner};
    std::map<int, Answer> answers;

    void SetUp() override {
        QObject::connect(&bridge, &Bridge::answered, &bridge,
                         [this](int id, bool ok, const QString &json) {
                             answers[id] = {ok, nlohmann::json::parse(json.toStdString())};
                         });
    }

    Answer call(int id, const char *command, const char *args) {
        bridge.invoke(id, QString::fromUtf8(command), QString::fromUtf8(args));
        QElapsedTimer timer;
        timer.start();
        while (!answers.count(id) && timer.elapsed() < 10000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        EXPECT_TRUE(answers.count(id)) << command;
        return answers[id];
    }
};

TEST_F(BridgeTest, AnswersEachCallByItsIdWithJsonOrAnErrorString) {
    const struct {
        const char *command;
        const char *args;
        bool ok;
        nlohmann::json value;
    } cases[] = {
        {"server_status", "null", true, {{"running", false}, {"settings", nullptr}}},
        {"server_status", "{}", true, {{"running", false}, {"settings", nullptr}}},
        {"set_minimize_to_tray", R"({"enabled":true})", true, nullptr},
        {"set_minimize_to_tray", R"({"enabled":"true"})", false,
         "invalid args `enabled` for command `set_minimize_to_tray`: invalid type: string "
         "\"true\", expected a boolean"},
        {"no_such_command", "null", false, "command no_such_command not found"},
        {"server_status", "{not json", false,
         "invalid args for command server_status: not a JSON value"},
    };
    int id = 1;
    for (const auto &c : cases) {
        const Answer answer = call(id++, c.command, c.args);
        EXPECT_EQ(answer.ok, c.ok) << c.command << " " << c.args;
        EXPECT_EQ(answer.value, c.value) << c.command << " " << c.args;
    }
    EXPECT_TRUE(backend.hides_window_on_close());
}

TEST_F(BridgeTest, AFlagThatCannotBeReadLetsTheWindowClose) {
    ASSERT_TRUE(call(1, "set_minimize_to_tray", R"({"enabled":true})").ok);
    backend.state().minimize_to_tray->poison();
    EXPECT_FALSE(backend.hides_window_on_close());
    EXPECT_EQ(call(2, "set_minimize_to_tray", R"({"enabled":false})").value,
              "Process state is unavailable");
}

} // namespace
} // namespace orlo::shell
