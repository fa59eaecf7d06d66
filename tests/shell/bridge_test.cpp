/*
 * Drives the bridge the way a page does: a call goes in as an id, a command name and JSON text,
 * and its answer comes back among the batcher's JSON messages, matched by that id. Batches are
 * delivered while the test's thread processes Qt events, so waiting for an answer means pumping
 * the event loop, with a time limit. Some tests hold the command thread with a job that spins on a
 * flag, which fixes what is still queued at a given moment. The last test sends its stops and
 * starts down the same path and compares the process's memory early and late.
 */
#include "shell/bridge.h"

#include "core/base64.h"
#include "core/commands.h"
#include "heap_figures.h"
#include "shell/application.h"
#include "shell/command_runner.h"
#include "shell/event_batcher.h"
#include "shell/qt_host.h"
#include "support/mediamtx_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace orlo::shell {
namespace {

// One call's outcome. When `ok` is false, `value` holds the error text as a JSON string.
struct Answer {
    bool ok;
    nlohmann::json value;
};

// Wires a real backend, runner and bridge to a batcher and records what is delivered. Member order
// matters: members are destroyed in reverse, so the mutex and the list that the host's callback
// uses outlive the host, and the backend, runner and batcher outlive the bridge.
class BridgeTest : public testing::Test {
  protected:
    EventBatcher batcher;
    // The user's notifications, as the tray would show them: title and text.
    std::mutex notified_mutex;
    std::vector<std::pair<std::string, std::string>> notified;
    std::shared_ptr<QtHost> host =
        std::make_shared<QtHost>(batcher, "/nowhere", std::nullopt, nullptr,
                                 [this](const std::string &title, const std::string &text) {
                                     std::lock_guard lock(notified_mutex);
                                     notified.emplace_back(title, text);
                                 });
    Backend backend{host};
    CommandRunner runner;
    Bridge bridge{backend, runner, batcher};
    std::map<int, Answer> answers;
    std::vector<nlohmann::json> messages;
    // Sticky: one delivery from a wrong thread sets it for the rest of the test.
    bool delivered_off_the_ui_thread = false;

    void SetUp() override {
        // Direct, so that a delivery from another thread would be seen as such.
        QObject::connect(
            &bridge, &Bridge::messagesArrived, &bridge,
            [this](const QString &batch) {
                // With a direct connection the slot runs on whichever thread emits, so the current
                // thread here is the emitting one.
                delivered_off_the_ui_thread |=
                    QThread::currentThread() != QCoreApplication::instance()->thread();
                for (const auto &message : nlohmann::json::parse(batch.toStdString())) {
                    messages.push_back(message);
                    // Events carry no "answer" member; they are kept in `messages` alone, which
                    // holds both kinds in order of arrival.
                    if (message.contains("answer")) {
                        answers[message.at("answer").get<int>()] = {message.at("ok").get<bool>(),
                                                                    message.at("value")};
                    }
                }
            },
            Qt::DirectConnection);
    }

    // The runner is declared before the bridge, so the bridge would be destroyed first. Finishing
    // here ends the command thread while everything its jobs refer to still exists.
    void TearDown() override { runner.finish({}); }

    // Sends one call and pumps the event loop until its answer is in, for at most ten seconds.
    // Each call needs an id not used before in the test: with a used one the loop would end at
    // once on the old answer.
    Answer call(int id, const char *command, const char *args) {
        bridge.invoke(id, QString::fromUtf8(command), QString::fromUtf8(args));
        QElapsedTimer timer;
        timer.start();
        while (!answers.count(id) && timer.elapsed() < 10000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        EXPECT_TRUE(answers.count(id)) << command;
        // After a timeout this inserts an empty answer, `ok` false and `value` null, so the
        // caller's own checks fail too instead of reading something undefined.
        return answers[id];
    }
};

TEST_F(BridgeTest, AnswersEachCallByItsIdWithJsonOrAnErrorString) {
    // The cases run in order on one backend. "null" and "{}" both serve as no arguments, and the
    // text "true" is refused where a boolean is expected, not converted.
    const struct {
        const char *command;
        const char *args;
        bool ok;
        nlohmann::json value;
    } cases[] = {
        {"server_status",
         "null",
         true,
         {{"running", false}, {"settings", nullptr}, {"restarting", false}}},
        {"server_status",
         "{}",
         true,
         {{"running", false}, {"settings", nullptr}, {"restarting", false}}},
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
    // The third case switched the option on; the refused fourth one must have left it so.
    EXPECT_TRUE(backend.hides_window_on_close());
    EXPECT_FALSE(delivered_off_the_ui_thread);
}

TEST_F(BridgeTest, AnAnswerComesAfterTheEventsSentBeforeItAndTheTrayOptionDoesNotQueue) {
    // A body still running on the command thread: the option is set all the same, at once.
    std::atomic<bool> release{false};
    // Holds the command thread until `release` is set, so that call 2 below is still queued behind
    // this job while call 1 is answered.
    runner.post([&] {
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        host->emit_event("mediamtx-state", true);
    });
    bridge.invoke(1, "set_minimize_to_tray", R"({"enabled":true})");
    EXPECT_TRUE(backend.hides_window_on_close());
    bridge.invoke(2, "server_status", "null");
    release = true;
    // Answers keep their order, so once answer 3 is in, all that was sent before it has been
    // recorded as well.
    ASSERT_TRUE(call(3, "server_status", "null").ok);

    std::vector<std::string> order;
    for (const auto &message : messages) {
        order.push_back(message.contains("answer") ? "answer " + message.at("answer").dump()
                                                   : "event " + message.at("payload").dump());
    }
    // Answer 1 precedes the event because it did not wait for the held job. The event comes from
    // that job's end, and answers 2 and 3 from the calls queued behind it.
    EXPECT_EQ(order, (std::vector<std::string>{"answer 1", "event true", "answer 2", "answer 3"}));
}

TEST_F(BridgeTest, ARepeatedStatusPollJoinsTheOneStillWaitingAndGetsItsAnswer) {
    std::atomic<bool> release{false};
    // While this job holds the command thread no status poll can start, so the second poll surely
    // finds the first still waiting.
    runner.post([&] {
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    int runs = 0;
    // Counts the polls that were really run: a joined call is answered without a signal of its
    // own, so three calls give two.
    QObject::connect(&bridge, &Bridge::commandAnswered, &bridge, [&](const QString &command) {
        runs += command == QLatin1String("storage_status") ? 1 : 0;
    });
    const std::string folder = (std::filesystem::temp_directory_path() / "no-such-folder").string();
    const auto args = [&](const std::string &directory, bool reordered) {
        // nlohmann::json sorts object members by name, so this text has "outputDirectory" first;
        // the hand-written one below has it last. Joining must therefore compare parsed values,
        // not texts.
        nlohmann::json settings = {{"outputDirectory", directory}, {"retentionGigabytes", "10"}};
        const std::string text = nlohmann::json({{"settings", settings}}).dump();
        // The same arguments in another spelling: members reordered, spaces added.
        return QString::fromStdString(
            reordered ? R"({ "settings" : { "retentionGigabytes" : "10", "outputDirectory" : )" +
                            nlohmann::json(directory).dump() + " } }"
                      : text);
    };
    bridge.invoke(1, "storage_status", args(folder, false));
    bridge.invoke(2, "storage_status", args(folder, true));
    // Another folder makes this a different question, which needs a run of its own.
    bridge.invoke(3, "storage_status", args(folder + "-other", false));
    // A joined call still counts as in flight, since its id is owed an answer.
    EXPECT_EQ(bridge.calls_in_flight(), 3);
    release = true;
    QElapsedTimer timer;
    timer.start();
    // Waits for the run count too: it comes by another signal than the answers, and stopping at
    // the third answer could miss it.
    while ((answers.size() < 3 || runs < 2) && timer.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    ASSERT_EQ(answers.size(), 3U);
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(answers[1].ok);
    // Call 2 gets the result of call 1 under its own id.
    EXPECT_EQ(answers[1].value, answers[2].value);
    EXPECT_EQ(bridge.calls_in_flight(), 0);
}

TEST_F(BridgeTest, AFailedStartOnOpenIsToldWithThePagesReasonAndNoOtherStartIs) {
    // Copies the list under the lock the host's callback takes, so the comparisons below work on a
    // snapshot.
    const auto notifications = [&] {
        std::lock_guard lock(notified_mutex);
        return notified;
    };
    // No MediaMTX beside a program in /nowhere: every start fails.
    const char *start_args = R"({"settings":{}})";
    int id = 1;
    ASSERT_FALSE(call(id++, "start_server", start_args).ok);
    EXPECT_TRUE(notifications().empty()) << "a start the page did not make on open";

    // The first claim answers true and marks the next start as the one made on open; the second
    // claim, further down, answers false.
    ASSERT_EQ(call(id++, "claim_start_on_open", "null").value, true);
    const Answer failed = call(id++, "start_server", start_args);
    ASSERT_FALSE(failed.ok);
    ASSERT_TRUE(failed.value.is_string());
    using Notification = std::pair<std::string, std::string>;
    // The notification must carry the very text the page got as its error.
    const std::vector<Notification> expected = {
        {"MediaMTX did not start", failed.value.get<std::string>()}};
    EXPECT_EQ(notifications(), expected);

    // Only the start that follows the claim: the user's own later starts show in the page.
    ASSERT_FALSE(call(id++, "start_server", start_args).ok);
    ASSERT_EQ(call(id++, "claim_start_on_open", "null").value, false);
    ASSERT_FALSE(call(id++, "start_server", start_args).ok);
    // Four starts have failed by now, and there is still the single notification, from the one
    // right after the successful claim.
    EXPECT_EQ(notifications(), expected);
}

TEST_F(BridgeTest, APoisonedTrayOptionLetsTheWindowClose) {
    ASSERT_TRUE(call(1, "set_minimize_to_tray", R"({"enabled":true})").ok);
    // The option was just set to true, so the false below comes from the poisoning, not from the
    // stored value.
    backend.state().minimize_to_tray->poison();
    EXPECT_FALSE(backend.hides_window_on_close());
    EXPECT_EQ(call(2, "set_minimize_to_tray", R"({"enabled":false})").value,
              "Process state is unavailable");
}

// Hours of key rotations, in seconds. The page rotates the keys with a stop and then a start,
// and each start brings MediaMTX's threads anew (its output readers, its exit monitor, the
// storage manager) while it prints its log and records. Once the kept log is full, the
// supervisor's memory must not grow with the rotations, as it did while the threads of each
// run got heaps of their own.
TEST(Bridge, RotatingTheKeysAgainAndAgainHoldsNoMoreMemory) {
#ifndef ORLO_GLIBC_HEAP_FIGURES
    GTEST_SKIP() << "needs glibc's allocator, without a sanitizer";
#else
    // As the application does, before any thread of its own starts.
    keep_heap_compact();
    const test::MediaMtxResources resources;
    const std::filesystem::path notes = resources.root() / "notes";
    std::filesystem::create_directories(notes);
    // Its first start fills the kept log; each prints a few lines a second and records.
    const test::FakeScript script("soak:" + notes.string() + ":100000");
    EventBatcher batcher;
    auto host = std::make_shared<QtHost>(batcher, resources.resources(), std::nullopt, nullptr);
    Backend backend{host};
    CommandRunner runner;
    Bridge bridge{backend, runner, batcher};
    // Just the outcome of each call is kept, not its value, to hold little memory during the
    // measurement.
    std::map<int, bool> answers;
    // As the page does: each batch read and confirmed.
    QObject::connect(&bridge, &Bridge::messagesArrived, &bridge, [&](const QString &batch) {
        for (const auto &message : nlohmann::json::parse(batch.toStdString())) {
            if (message.contains("answer")) {
                answers[message.at("answer").get<int>()] = message.at("ok").get<bool>();
            }
        }
        batcher.acknowledge();
    });
    int next_id = 1;
    // Sends one call and waits for it; a timeout counts as failure. The answer is erased
    // afterwards, so the map does not grow with the rotations and blur the figures.
    const auto succeeds = [&](const char *command, const std::string &args) {
        const int id = next_id++;
        bridge.invoke(id, QString::fromUtf8(command), QString::fromStdString(args));
        QElapsedTimer timer;
        timer.start();
        while (!answers.count(id) && timer.elapsed() < 10000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        const bool ok = answers.count(id) != 0 && answers[id];
        answers.erase(id);
        return ok;
    };
    // The settings with the keys of rotation `n`.
    const auto settings_with_keys = [&](int n) {
        // 48 hex digits and the terminating zero. Rotation 5 gives 47 zeros and a "5", so the keys
        // differ each time while the settings keep the same length.
        char secret[49];
        std::snprintf(secret, sizeof secret, "%048x", n);
        nlohmann::json settings = resources.settings();
        settings["webAuth"] = "Basic " + encode_base64(std::string("tavrin-web-read:") + secret);
        settings["extensionAuth"] =
            "Basic " + encode_base64(std::string("tavrin-extension-publish:") + secret);
        return nlohmann::json{{"settings", settings}}.dump();
    };
    ASSERT_TRUE(succeeds("start_server", settings_with_keys(0)));
    QElapsedTimer filling;
    filling.start();
    // The baseline means something only once the log is full: until then each new line adds memory
    // rightly.
    while (batcher.kept_lines() < EventBatcher::kept_log_lines && filling.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    ASSERT_EQ(batcher.kept_lines(), EventBatcher::kept_log_lines);

    constexpr int rotations = 45;
    // The baseline is taken after rotation 5 and compared after 45. Growth of 2 KiB a rotation
    // would add 40 * 2 = 80 KiB in between, well over the 32 KiB allowed below.
    constexpr int settled_after = 5;
    std::size_t settled = 0;
    for (int rotation = 1; rotation <= rotations; ++rotation) {
        ASSERT_TRUE(succeeds("stop_server", "null"));
        ASSERT_TRUE(succeeds("start_server", settings_with_keys(rotation)));
        // A moment of this run's lines and recording.
        QElapsedTimer running;
        running.start();
        while (running.elapsed() < 100) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        if (rotation == settled_after) {
            settled = test::anonymous_memory_bytes();
        }
    }
    // Measured before the stop, with a server running, as the baseline was; stopping first would
    // compare two different states.
    const std::size_t at_end = test::anonymous_memory_bytes();
    ASSERT_TRUE(succeeds("stop_server", "null"));
    // Ends the command thread before the locals go, as the bridge is destroyed ahead of the
    // runner.
    runner.finish({});
    std::printf("anonymous memory %zu KiB after %d rotations, %zu KiB after %d\n", settled / 1024,
                settled_after, at_end / 1024, rotations);
    // Without shared heaps it grew by about 2 KiB a rotation.
    EXPECT_LT(at_end, settled + 32 * 1024);
#endif
}

} // namespace
} // namespace orlo::shell
