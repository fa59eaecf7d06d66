/*
 * Drives a whole WindowProgram through its channel and checks what it writes back. Lines written
 * to a pipe are read by the Channel and carried out by the program, and each line it sends is
 * parsed and appended to out, where the tests look for it. The save dialog, the tray check and the
 * finish notice are callbacks that read or set members of the fixture. Results arrive
 * asynchronously, so a test waits for an expected line or state before it judges.
 */
#include "window/window_program.h"

#include "window/bridge.h"
#include "window/channel.h"
#include "window_test_support.h"

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace orlo::window {
namespace {

using nlohmann::json;
using test::wait_until;

// The program with a real page in a real web engine, on a pipe the test writes as the
// supervisor would, its output collected line by line.
class WindowProgramTest : public testing::Test {
  protected:
    QTemporaryDir folder;
    // The channel reads from input[0] and the test writes to input[1]; -1 marks an end that is not
    // open.
    int input[2] = {-1, -1};
    // Shared with the read function, so the flag stays valid for as long as the reader holds that
    // function, even beyond the fixture.
    std::shared_ptr<std::atomic<bool>> reader_done = std::make_shared<std::atomic<bool>>(false);
    // Holds everything written since the start and is never cleared, so counts taken from it are
    // totals for the whole test.
    std::vector<json> out;
    bool tray = true;
    int finished = 0;
    bool input_ended = false;
    std::vector<QString> suggestions;
    // What the save dialog callback returns; std::nullopt stands for a dialog the user cancelled.
    std::optional<QString> chooser_answer;
    std::unique_ptr<Channel> channel;
    std::unique_ptr<WindowProgram> program;

    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        ASSERT_EQ(::pipe(input), 0);
        channel = std::make_unique<Channel>(
            [fd = input[0], done = reader_done](char *buffer, std::size_t size) {
                const auto got = ::read(fd, buffer, size);
                if (got <= 0) {
                    *done = true;
                }
                return static_cast<std::ptrdiff_t>(got);
            },
            [this](std::string_view data) {
                // The first newline must also be the last character, so each write is exactly one
                // line.
                EXPECT_EQ(data.find('\n'), data.size() - 1) << data;
                out.push_back(json::parse(data));
                return true;
            });
        QObject::connect(channel.get(), &Channel::inputEnded, [this] { input_ended = true; });
        program = std::make_unique<WindowProgram>(
            *channel, WindowProgram::Options{{folder.filePath(QStringLiteral("storage")),
                                              folder.filePath(QStringLiteral("cache"))},
                                             [](const QUrl &) {},
                                             [this](QWidget &parent, const QString &suggested) {
                                                 EXPECT_EQ(&parent, &program->window());
                                                 suggestions.push_back(suggested);
                                                 return chooser_answer;
                                             },
                                             [this] { return tray; },
                                             [this] { ++finished; }});
        // Comes last, so that the program and the inputEnded handler are in place before the first
        // line can arrive.
        channel->start();
    }

    // The order matters. Closing the write end lets a blocked read return 0; only once the reader
    // has seen that may input[0] be closed, or it could read from a closed or reused descriptor.
    // The program goes before the channel because it was built on a reference to it.
    void TearDown() override {
        end_input();
        EXPECT_TRUE(wait_until([this] { return reader_done->load(); }, 10000));
        program.reset();
        channel.reset();
        ::close(input[0]);
    }

    void send(const std::string &line) {
        const std::string data = line + "\n";
        ASSERT_EQ(::write(input[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }

    void end_input() {
        if (input[1] >= 0) {
            ::close(input[1]);
            // Makes a second call harmless: tests end the input themselves and TearDown does it
            // again.
            input[1] = -1;
        }
    }

    std::size_t count(const json &line) const {
        // Compares whole JSON values, so a line with an extra member does not match, while the
        // order of members makes no difference.
        return static_cast<std::size_t>(std::count(out.begin(), out.end(), line));
    }

    // The calls the page has made of `command`.
    std::vector<json> calls(const std::string &command) const {
        std::vector<json> found;
        for (const auto &line : out) {
            // Checking contains first keeps value() away from lines that are not objects, on which
            // it would throw.
            if (line.contains("call") && line.value("command", "") == command) {
                found.push_back(line);
            }
        }
        return found;
    }

    // runJavaScript answers later through its callback, so this waits for the answer and gives the
    // test a plain return value.
    QVariant evaluate(const QString &script) {
        QVariant result;
        bool done = false;
        program->window().page()->runJavaScript(script, [&](const QVariant &value) {
            result = value;
            done = true;
        });
        EXPECT_TRUE(wait_until([&] { return done; })) << script.toStdString();
        return result;
    }

    // A page counts as ready when it has loaded, connected and made its first server_status call.
    // The number of loads is a total since the start, so after a renderer is replaced the caller
    // passes 2, not 1.
    void wait_for_page(std::size_t loads = 1) {
        ASSERT_TRUE(wait_until([&] {
            return count({{"page", "loaded"}}) >= loads &&
                   count({{"page", "connected"}}) >= loads &&
                   calls("server_status").size() >= loads;
        })) << json(out).dump();
    }
};

TEST_F(WindowProgramTest, StartsHiddenWithThePageLoadedAndRelaysBetweenPageAndSupervisor) {
    WebWindow &window = program->window();
    EXPECT_EQ(window.objectName(), QStringLiteral("main"));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("orlo-media-server"));
    EXPECT_EQ(window.size(), QSize(800, 600));
    wait_for_page();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(count({{"window", "shown"}}) + count({{"window", "hidden"}}), 0U);
    EXPECT_EQ(calls("server_status").front().at("args"), nullptr);

    // The page listens only for mediamtx-log, so the mediamtx-state event sent below must leave
    // nothing in seen. The two invoke calls stay pending until answers with their call numbers
    // arrive.
    evaluate(QStringLiteral(R"(
        window.seen = [];
        orloBridge.listen("mediamtx-log", (line) => seen.push(line));
        orloBridge.invoke("probe", {b: 1, a: ["é", null]}).then((v) => seen.push({settled: v}),
                                                                (e) => seen.push({failed: e}));
        orloBridge.invoke("bare").catch((e) => seen.push({failed: e}));
    )"));
    ASSERT_TRUE(wait_until([&] { return !calls("probe").empty() && !calls("bare").empty(); }));
    const json probe = calls("probe").front();
    EXPECT_EQ(probe.at("args"), json::parse(R"({"b":1,"a":["é",null]})"));
    EXPECT_EQ(calls("bare").front().at("args"), nullptr);

    // A baseline: the batch of four entries below must add exactly one ack, not one per entry.
    const std::size_t acks = count({{"ack", true}});
    send(json{{"batch",
               {{{"event", "mediamtx-log"}, {"payload", {{"line", "one"}}}},
                {{"event", "mediamtx-state"}, {"payload", true}},
                {{"answer", probe.at("call")}, {"ok", true}, {"value", 42}},
                {{"answer", calls("bare").front().at("call")}, {"ok", false}, {"value", "no"}}}}}
             .dump());
    ASSERT_TRUE(wait_until([&] { return count({{"ack", true}}) == acks + 1; }));
    // Passed back as a JSON string, so that nested values can be compared exactly. The order of
    // seen shows that the entries of a batch are applied in turn.
    EXPECT_EQ(
        json::parse(evaluate(QStringLiteral("JSON.stringify(seen)")).toString().toStdString()),
        json::parse(R"([{"line":"one"},{"settled":42},{"failed":"no"}])"));

    // A line the program cannot read changes nothing.
    send("{\"batch\":");
    send(R"({"order":"explode"})");
    end_input();
    ASSERT_TRUE(wait_until([&] { return finished == 1; }));
    EXPECT_FALSE(window.isVisible());
}

TEST_F(WindowProgramTest, CarriesOutOrdersAndOnlyAsksWhenTheUserClosesTheWindow) {
    WebWindow &window = program->window();
    const json shown = {{"window", "shown"}};
    const json hidden = {{"window", "hidden"}};
    // Orders are carried out in turn: once a later one is answered, the earlier ones are done.
    int next_id = 100;
    // Sends a save order under a fresh id and waits for its null answer. It is needed after orders
    // that produce no output of their own, such as hiding without a tray.
    const auto sync = [&] {
        const int id = next_id++;
        chooser_answer.reset();
        send(json{{"order", "choose-save-path"}, {"id", id}, {"suggestedName", "x"}}.dump());
        ASSERT_TRUE(wait_until([&] {
            return count({{"chosen-save-path", {{"id", id}, {"path", nullptr}}}}) == 1;
        }));
    };

    send(R"({"order":"show"})");
    ASSERT_TRUE(wait_until([&] { return count(shown) == 1; }));
    EXPECT_TRUE(window.isVisible());

    // Stands for the user closing the window: the program only reports the wish, and the window
    // stays until an order comes.
    window.close();
    ASSERT_TRUE(wait_until([&] { return count({{"window", "close-requested"}}) == 1; }));
    EXPECT_TRUE(window.isVisible());

    send(R"({"order":"hide"})");
    ASSERT_TRUE(wait_until([&] { return count(hidden) == 1; }));
    EXPECT_FALSE(window.isVisible());
    send(R"({"order":"show"})");
    ASSERT_TRUE(wait_until([&] { return count(shown) == 2; }));

    // Without a tray the window could not come back from hiding: it goes to the task bar, and
    // the supervisor hears of no change.
    tray = false;
    send(R"({"order":"hide"})");
    sync();
    EXPECT_TRUE(window.isMinimized());
    // Qt counts a minimized window as visible, so this tells minimizing from hiding.
    EXPECT_TRUE(window.isVisible());
    send(R"({"order":"show"})");
    sync();
    EXPECT_FALSE(window.isMinimized());
    EXPECT_EQ(count(hidden), 1U);
    EXPECT_EQ(count(shown), 2U);

    const QDir documents(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    const struct {
        const char *suggested;
        std::optional<QString> answer;
        // Only the last part of the suggested name is kept and placed in the documents folder:
        // "../../etc/clip.mp4" is offered as "clip.mp4" there. A name of ".." leaves no file name,
        // so the folder itself is offered.
        QString offered;
        json path;
    } saves[] = {
        {"clip.mp4", QStringLiteral("/tmp/chosen.mp4"), documents.filePath("clip.mp4"),
         "/tmp/chosen.mp4"},
        {"../../etc/clip.mp4", std::nullopt, documents.filePath("clip.mp4"), nullptr},
        {"/etc/passwd", QString(), documents.filePath("passwd"), nullptr},
        {"..", QStringLiteral("/tmp/é.mp4"), documents.path(), "/tmp/é.mp4"},
    };
    for (const auto &save : saves) {
        // Drops what earlier rows and sync() left behind, so the check below also proves that the
        // dialog was opened exactly once.
        suggestions.clear();
        chooser_answer = save.answer;
        const int id = next_id++;
        send(json{{"order", "choose-save-path"}, {"id", id}, {"suggestedName", save.suggested}}
                 .dump());
        ASSERT_TRUE(wait_until([&] {
            return count({{"chosen-save-path", {{"id", id}, {"path", save.path}}}}) == 1;
        })) << save.suggested;
        EXPECT_EQ(suggestions, std::vector<QString>{save.offered}) << save.suggested;
    }

    send(R"({"order":"close"})");
    ASSERT_TRUE(wait_until([&] { return finished == 1; }));
    EXPECT_FALSE(window.isVisible());
    // Nothing after the close is carried out, the end of input included.
    send(R"({"order":"show"})");
    end_input();
    // Waits for the end of input because finished is already 1 and will not change. Lines arrive
    // in order, so by then the show order has been delivered and had its chance to act.
    ASSERT_TRUE(wait_until([&] { return input_ended; }));
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(finished, 1);
}

TEST_F(WindowProgramTest, AKilledRendererIsReplacedByAFreshPage) {
    wait_for_page();
    const qint64 renderer = program->window().page()->renderProcessPid();
    // Guards the kill below: a pid of 0 would signal the test's own process group, and a negative
    // one a group or every process it may signal.
    ASSERT_GT(renderer, 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(renderer), SIGKILL), 0);
    // The new page connects, so the supervisor gives it the log again, and does its start-up
    // work once more.
    wait_for_page(2);
    // A different process id shows that the second load came from a new renderer; the script below
    // then checks that the bridge was installed in it again.
    EXPECT_NE(program->window().page()->renderProcessPid(), renderer);
    EXPECT_EQ(evaluate(QStringLiteral("typeof window.orloBridge.invoke")).toString(),
              QStringLiteral("function"));
}

} // namespace
} // namespace orlo::window
