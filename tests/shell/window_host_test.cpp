#include "shell/window_host.h"

#include "core/commands.h"
#include "shell/bridge.h"
#include "shell/command_runner.h"
#include "shell/event_batcher.h"
#include "shell/qt_host.h"
#include "shell/tray.h"
#include "shell/wiring.h"
#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/types.h>
#endif

namespace orlo::shell {
namespace {

using namespace std::chrono_literals;

bool process_until(const std::function<bool()> &done, int limit_ms = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < limit_ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return done();
}

nlohmann::ordered_json log_line(const std::string &message) {
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["message"] = message;
    line["kind"] = "notice";
    return line;
}

// A window host over the stand-in window program, with the parts of the supervisor it talks
// to, and what the stand-in received.
class WindowHostTest : public testing::Test {
  protected:
    test::TempDir dir;
    std::filesystem::path record = dir.path() / "received.txt";
    EventBatcher batcher{nullptr, 5};
    std::shared_ptr<QtHost> host =
        std::make_shared<QtHost>(batcher, "/nowhere", std::nullopt, nullptr);
    Backend backend{host};
    CommandRunner runner;
    Bridge bridge{backend, runner, batcher};
    bool hide_on_close = true;
    int closes_accepted = 0;
    std::vector<std::string> notices; // put in the log by the host
    std::unique_ptr<WindowHost> window;

    void SetUp() override {
        qputenv("FAKE_WINDOW_RECORD", QByteArray::fromStdString(record.string()));
        qunsetenv("FAKE_WINDOW_MODE");
        qunsetenv("FAKE_WINDOW_SAVE_PATH");
        qunsetenv("FAKE_WINDOW_CONNECT_CUE");
        qunsetenv("FAKE_WINDOW_CLOSE_GATE");
    }

    void TearDown() override {
        window.reset();
        runner.finish({});
    }

    // The product's connect limit and close grace unless a test needs them short.
    void make_window(int restarts_per_minute = 3,
                     const std::function<void(WindowHost::Options &)> &adjust = {}) {
        WindowHost::Options options;
        options.program = QStringLiteral(ORLO_FAKE_WINDOW);
        options.hidden_lifetime = 300ms;
        options.restarts_per_minute = restarts_per_minute;
        options.log_notice = [this](const QString &text) { notices.push_back(text.toStdString()); };
        if (adjust) {
            adjust(options);
        }
        window = std::make_unique<WindowHost>(
            options, bridge, [this] { return hide_on_close; }, [this] { ++closes_accepted; });
    }

    // Each start of the stand-in with the orders it received, in order.
    std::vector<std::vector<std::string>> orders_by_start() {
        std::vector<std::vector<std::string>> starts;
        for (const auto &line : received()) {
            if (line.contains("started")) {
                starts.emplace_back();
            } else if (line.contains("order") && !starts.empty()) {
                starts.back().push_back(line["order"].get<std::string>());
            }
        }
        return starts;
    }

    std::vector<nlohmann::json> received() {
        std::ifstream in(record);
        std::vector<nlohmann::json> lines;
        std::string line;
        while (std::getline(in, line)) {
            lines.push_back(nlohmann::json::parse(line));
        }
        return lines;
    }

    bool received_order(const std::string &order) {
        for (const auto &line : received()) {
            if (line.value("order", "") == order) {
                return true;
            }
        }
        return false;
    }

    // The answer the page got to its call `id`, as the stand-in received it.
    std::optional<nlohmann::json> answer_to(int id) {
        for (const auto &line : received()) {
            for (const auto &message : line.value("batch", nlohmann::json::array())) {
                if (message.value("answer", -1) == id) {
                    return message;
                }
            }
        }
        return std::nullopt;
    }

    // The window's user acts; the stand-in passes it on as the real window would.
    void user_closes_the_window() { host->emit_event("fake-window:close", nullptr); }
    void page_calls(int id, const std::string &command, const nlohmann::json &args) {
        host->emit_event(
            "fake-window:call",
            {{"id", id}, {"command", command}, {"args", nlohmann::ordered_json(args)}});
    }

    bool program_gone(qint64 pid) {
        if (window->window_process_id() == pid) {
            return false;
        }
#ifdef _WIN32
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
        if (process == nullptr) {
            return true;
        }
        const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
        CloseHandle(process);
        return ended;
#else
        return ::kill(static_cast<pid_t>(pid), 0) != 0;
#endif
    }
};

TEST_F(WindowHostTest, ANewPageGetsTheKeptLogFirstWithTheCountOfDroppedLines) {
    // Seven lines with room for five: the first two are dropped before any window exists.
    for (int i = 0; i < 7; ++i) {
        host->emit_event("mediamtx-log", log_line("line " + std::to_string(i)));
    }
    make_window();
    window->show();
    ASSERT_TRUE(process_until([&] { return window->window_visible(); }));
    ASSERT_TRUE(process_until([&] {
        int lines = 0;
        for (const auto &line : received()) {
            lines += line.contains("batch") ? static_cast<int>(line["batch"].size()) : 0;
        }
        return lines >= 6;
    }));
    std::vector<std::string> seen;
    for (const auto &line : received()) {
        if (!line.contains("batch")) {
            continue;
        }
        for (const auto &message : line["batch"]) {
            seen.push_back(message["event"] == "mediamtx-log-dropped"
                               ? "dropped " + message["payload"].dump()
                               : message["payload"]["message"].get<std::string>());
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"dropped 2", "line 2", "line 3", "line 4", "line 5",
                                              "line 6"}));
}

TEST_F(WindowHostTest, AHiddenWindowWithNoCallInFlightEndsItsProgramAndAShowStartsItAgain) {
    make_window();
    window->show();
    ASSERT_TRUE(process_until([&] { return window->window_visible(); }));
    const qint64 first = window->window_process_id();
    ASSERT_NE(first, 0);

    // Closed with the tray option on: hidden at once, and its program ends once the window
    // has stayed hidden for the host's hidden lifetime.
    user_closes_the_window();
    ASSERT_TRUE(process_until([&] { return received_order("hide"); }));
    EXPECT_TRUE(process_until([&] { return window->window_process_id() == 0; }));
    EXPECT_EQ(closes_accepted, 0);

    window->show();
    ASSERT_TRUE(process_until([&] { return window->window_visible(); }));
    EXPECT_NE(window->window_process_id(), first);
}

TEST_F(WindowHostTest, AProgramStartedHiddenEndsOnceItsPageHasNoCallInFlight) {
    make_window();
    window->start_hidden();
    ASSERT_TRUE(process_until([&] { return window->window_process_id() != 0; }));
    EXPECT_TRUE(process_until([&] { return window->window_process_id() == 0; }));
    // The stand-in records each order before it acts, and the close order ended it: every
    // line it was sent is on record, a show at launch among them if there had been one.
    ASSERT_TRUE(received_order("close"));
    EXPECT_FALSE(received_order("show"));
}

TEST_F(WindowHostTest, ACallInFlightKeepsAHiddenWindowsProgram) {
    make_window();
    window->show();
    ASSERT_TRUE(process_until([&] { return window->window_visible(); }));
    // A body that holds the command thread: the page's call waits behind it.
    std::atomic<bool> release{false};
    runner.post([&] {
        while (!release) {
            std::this_thread::sleep_for(1ms);
        }
    });
    host->emit_event("fake-window:call", {{"id", 7}, {"command", "server_status"}});
    ASSERT_TRUE(process_until([&] { return bridge.calls_in_flight() == 1; }));
    user_closes_the_window();
    ASSERT_TRUE(process_until([&] { return received_order("hide"); }));
    // Well past the hidden lifetime, the program still runs while its call is unanswered.
    process_until([] { return false; }, 1000);
    EXPECT_NE(window->window_process_id(), 0);
    release = true;
    EXPECT_TRUE(process_until([&] { return window->window_process_id() == 0; }));
}

TEST_F(WindowHostTest, AHiddenProgramIsNotClosedBeforeItsPageConnects) {
    const std::filesystem::path cue = dir.path() / "connect";
    qputenv("FAKE_WINDOW_CONNECT_CUE", QByteArray::fromStdString(cue.string()));
    make_window();
    window->start_hidden();
    ASSERT_TRUE(process_until([&] { return window->window_process_id() != 0; }));
    const qint64 pid = window->window_process_id();
    // Many hidden lifetimes pass while the page loads (a cold start, a slow disk).
    process_until([] { return false; }, 1500);
    EXPECT_EQ(window->window_process_id(), pid);
    EXPECT_FALSE(received_order("close"));

    std::ofstream(cue).put('\n');
    EXPECT_TRUE(process_until([&] { return program_gone(pid); }));
    EXPECT_EQ(orders_by_start().size(), 1U);
    EXPECT_TRUE(notices.empty());
}

TEST_F(WindowHostTest, AHiddenPagesLifetimeCountsFromItsLastAnswer) {
    make_window(3, [](WindowHost::Options &options) { options.hidden_lifetime = 2000ms; });
    // A body that holds the command thread: the page's start-up call waits behind it.
    std::atomic<bool> release{false};
    runner.post([&] {
        while (!release) {
            std::this_thread::sleep_for(1ms);
        }
    });
    // The kept log goes to the page once it has connected; events before that are not kept.
    host->emit_event("mediamtx-log", log_line("before the window"));
    window->start_hidden();
    ASSERT_TRUE(process_until([&] {
        const auto lines = received();
        return std::any_of(lines.begin(), lines.end(),
                           [](const auto &line) { return line.contains("batch"); });
    }));
    host->emit_event("fake-window:call", {{"id", 1}, {"command", "server_status"}});
    ASSERT_TRUE(process_until([&] { return bridge.calls_in_flight() == 1; }));
    // Past the hidden lifetime counted from the connection.
    process_until([] { return false; }, 2500);
    ASSERT_NE(window->window_process_id(), 0);

    QElapsedTimer since_answer;
    since_answer.start();
    release = true;
    ASSERT_TRUE(process_until([&] { return window->window_process_id() == 0; }));
    // The whole lifetime again after the answer (timers may fire a little early).
    EXPECT_GE(since_answer.elapsed(), 1800);
}

TEST_F(WindowHostTest, APageThatNeverConnectsIsEndedWithANoticeAndStartedOnceMore) {
    qputenv("FAKE_WINDOW_MODE", "no-page");
    const struct { bool shown; } cases[] = {{false}, {true}};
    for (const auto &c : cases) {
        std::filesystem::remove(record);
        notices.clear();
        make_window(3, [](WindowHost::Options &options) { options.connect_limit = 500ms; });
        if (c.shown) {
            window->show();
        } else {
            window->start_hidden();
        }
        ASSERT_TRUE(process_until([&] { return notices.size() == 2; }, 20000)) << c.shown;
        ASSERT_TRUE(process_until([&] { return window->window_process_id() == 0; })) << c.shown;
        // Twice, and no more.
        process_until([] { return false; }, 1500);
        EXPECT_EQ(window->window_process_id(), 0) << c.shown;
        const std::vector<std::string> expected_notices = {
            "The panel's window did not finish loading within 0.5 s and was ended. Starting it "
            "once more.",
            "The panel's window did not finish loading within 0.5 s and was ended. Choose Show "
            "Media Server to open it again.",
        };
        EXPECT_EQ(notices, expected_notices) << c.shown;
        // Each start in the manner of the first, each ended by a close order.
        const std::vector<std::string> orders =
            c.shown ? std::vector<std::string>{"show", "close"} : std::vector<std::string>{"close"};
        EXPECT_EQ(orders_by_start(), (std::vector<std::vector<std::string>>{orders, orders}))
            << c.shown;
        window.reset();
    }
}

TEST_F(WindowHostTest, AProgramThatIgnoresCloseIsKilledAndAShowMeanwhileOpensANewWindow) {
    qputenv("FAKE_WINDOW_MODE", "stuck-on-close");
    make_window(3, [](WindowHost::Options &options) { options.close_grace = 2000ms; });
    window->show();
    ASSERT_TRUE(process_until([&] { return window->window_visible(); }));
    const qint64 first = window->window_process_id();

    // Hidden, asked to close once the hidden lifetime has passed, and shown meanwhile.
    user_closes_the_window();
    ASSERT_TRUE(process_until([&] { return received_order("close"); }));
    window->show();
    ASSERT_TRUE(process_until([&] { return window->window_visible(); }));
    EXPECT_TRUE(program_gone(first));
    const qint64 second = window->window_process_id();
    EXPECT_NE(second, 0);
    EXPECT_EQ(orders_by_start().size(), 2U);

    // Without a show, it is killed and nothing follows.
    user_closes_the_window();
    EXPECT_TRUE(process_until([&] { return program_gone(second); }));
    EXPECT_EQ(window->window_process_id(), 0);
    EXPECT_EQ(orders_by_start().size(), 2U);
}

TEST_F(WindowHostTest, ACloseWithTheTrayOptionOffEndsTheApplication) {
    hide_on_close = false;
    make_window();
    window->show();
    ASSERT_TRUE(process_until([&] { return window->window_visible(); }));
    user_closes_the_window();
    EXPECT_TRUE(process_until([&] { return closes_accepted == 1; }));
    EXPECT_FALSE(received_order("hide"));
}

TEST_F(WindowHostTest, AProgramThatDiesWhileShownIsRestartedAFewTimesThenLeftUntilTheNextShow) {
    qputenv("FAKE_WINDOW_MODE", "crash-on-show");
    make_window(2);
    int exhausted = 0;
    QObject::connect(window.get(), &WindowHost::restartsExhausted, [&] { ++exhausted; });
    window->show();
    // The first launch and two restarts each die on their show order.
    ASSERT_TRUE(process_until([&] { return exhausted == 1; }));
    const auto shows = [&] {
        int count = 0;
        for (const auto &line : received()) {
            count += line.value("order", "") == "show" ? 1 : 0;
        }
        return count;
    };
    EXPECT_EQ(shows(), 3);
    EXPECT_EQ(window->window_process_id(), 0);

    // The next show tries again, with the full number of restarts.
    window->show();
    EXPECT_TRUE(process_until([&] { return shows() >= 4; }));
    ASSERT_TRUE(process_until([&] { return exhausted == 2; }));
    // Each stand-in recorded its show before it died, and the last died before the host gave up.
    EXPECT_EQ(shows(), 6);
    EXPECT_EQ(window->window_process_id(), 0);
}

// A window program that is missing or cannot be run (removed, quarantined, a broken install)
// costs the window only: the host stays up with no program, starts none on its own, tries again
// at each show, and reports the repeated failure once.
TEST_F(WindowHostTest, AProgramThatCannotStartIsTriedAgainAtEachShowAndReportedOnce) {
    std::ofstream(dir.path() / "not-a-program.exe") << "text, not a program\n";
    for (const char *name : {"missing.exe", "not-a-program.exe"}) {
        SCOPED_TRACE(name);
        make_window(3, [&](WindowHost::Options &options) {
            options.program = QString::fromStdString((dir.path() / name).string());
        });
        int failures = 0;
        QStringList reports;
        QObject::connect(window.get(), &WindowHost::startFailed, [&] { ++failures; });
        QObject::connect(window.get(), &WindowHost::startsKeepFailing,
                         [&](const QString &reason) { reports.append(reason); });
        for (int show = 1; show <= 4; ++show) {
            window->show();
            ASSERT_TRUE(process_until([&] { return failures >= show; }));
            EXPECT_EQ(failures, show);
            EXPECT_EQ(window->window_process_id(), 0);
            EXPECT_FALSE(window->window_visible());
            EXPECT_EQ(reports.size(), show >= 3 ? 1 : 0);
        }
        ASSERT_EQ(reports.size(), 1);
        EXPECT_FALSE(reports.front().isEmpty());
        // Hidden starts fail the same way, quietly.
        window->start_hidden();
        EXPECT_TRUE(process_until([&] { return failures == 5; }));
        EXPECT_EQ(reports.size(), 1);
    }
}

TEST_F(WindowHostTest, ShutdownEndsEvenAProgramThatIgnoresItsOrders) {
    qputenv("FAKE_WINDOW_MODE", "deaf");
    make_window();
    window->start_hidden();
    ASSERT_TRUE(process_until([&] { return window->window_process_id() != 0; }));
    const qint64 pid = window->window_process_id();
    QElapsedTimer timer;
    timer.start();
    window->shutdown(300ms);
    EXPECT_LT(timer.elapsed(), 3000);
    EXPECT_TRUE(process_until([&] { return program_gone(pid); }));
    // Nothing starts it again.
    window->show();
    EXPECT_EQ(window->window_process_id(), 0);
}

TEST_F(WindowHostTest, ASavePathIsChosenInTheWindowOrCancelledWhenItGoes) {
    qputenv("FAKE_WINDOW_SAVE_PATH", "/tmp/chosen.txt");
    make_window();
    window->show();
    ASSERT_TRUE(process_until([&] { return window->window_visible(); }));
    std::optional<std::optional<std::filesystem::path>> chosen;
    window->choose_save_path("log.txt", [&](auto path) { chosen = path; });
    ASSERT_TRUE(process_until([&] { return chosen.has_value(); }));
    EXPECT_EQ(*chosen, std::filesystem::path("/tmp/chosen.txt"));

    // A request still open when the window goes is answered as cancelled.
    qputenv("FAKE_WINDOW_MODE", "deaf");
    window->shutdown(100ms);
    make_window();
    window->show();
    ASSERT_TRUE(process_until([&] { return window->window_process_id() != 0; }));
    chosen.reset();
    window->choose_save_path("log.txt", [&](auto path) { chosen = path; });
    window->shutdown(100ms);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, std::nullopt);
}

// A click on the tray icon (a show) while the hidden window's program is still closing: the
// window comes, from a program started once the closing one has gone.
TEST_F(WindowHostTest, AShowWhileTheHiddenWindowsProgramIsClosingBringsAWindow) {
    const auto gate = dir.path() / "may-end";
    qputenv("FAKE_WINDOW_CLOSE_GATE", QByteArray::fromStdString(gate.string()));
    make_window();
    window->start_hidden();
    ASSERT_TRUE(process_until([&] { return window->window_process_id() != 0; }));
    const qint64 closing = window->window_process_id();
    // The hidden lifetime has passed: the program was told to close and is ending.
    ASSERT_TRUE(process_until([&] { return received_order("close"); }));
    window->show();
    EXPECT_EQ(window->window_process_id(), closing);
    EXPECT_FALSE(window->window_visible());

    std::ofstream(gate) << "done\n";
    ASSERT_TRUE(process_until([&] { return window->window_visible(); }));
    EXPECT_NE(window->window_process_id(), closing);
    EXPECT_TRUE(process_until([&] { return program_gone(closing); }));
}

// The exit line of a server that ended on its own is in the page's log: a notification tells
// only a user who does not see the window.
TEST_F(WindowHostTest, TheServersEndIsNotifiedOnlyWhileTheWindowIsNotShown) {
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::darkGreen);
    Tray tray(
        QIcon(pixmap), [] {}, [] {});
    const QString line = QStringLiteral("MediaMTX exited with status exit code: 1.");
    make_window();
    EXPECT_TRUE(tell_server_ended(&tray, window.get(), line)) << "no window program yet";

    window->show();
    ASSERT_TRUE(process_until([&] { return window->window_visible(); }));
    EXPECT_FALSE(tell_server_ended(&tray, window.get(), line)) << "shown";

    user_closes_the_window();
    ASSERT_TRUE(process_until([&] { return !window->window_visible(); }));
    EXPECT_TRUE(tell_server_ended(&tray, window.get(), line)) << "hidden, its program running";
    EXPECT_TRUE(process_until([&] { return window->window_process_id() == 0; }));
    EXPECT_TRUE(tell_server_ended(&tray, window.get(), line)) << "hidden, its program gone";
    EXPECT_TRUE(tell_server_ended(&tray, nullptr, line)) << "before the window host exists";
    EXPECT_FALSE(tell_server_ended(nullptr, window.get(), line)) << "after the tray went";
}

// The page asks to save the log and the user cancels the dialog: the page's call is answered
// with nothing, the answer the page reads as "cancelled".
TEST_F(WindowHostTest, ASaveCancelledInTheDialogAnswersThePagesCallWithNothing) {
    choose_save_paths_in_window(*host, batcher, window);
    make_window();
    window->show();
    ASSERT_TRUE(process_until([&] { return window->window_visible(); }));
    page_calls(11, "save_log", {{"text", "14:05:09 MediaMTX process started.\n"}});
    ASSERT_TRUE(process_until([&] { return answer_to(11).has_value(); }));
    EXPECT_TRUE(received_order("choose-save-path"));
    EXPECT_EQ(*answer_to(11), nlohmann::json::parse(R"({"answer":11,"ok":true,"value":null})"));
}

// Quit while the save dialog is open: the command waiting for the user's choice is answered,
// the exit handler runs after it, and the end completes with the window program gone.
TEST_F(WindowHostTest, QuitWhileTheSaveDialogIsOpenReleasesTheWaitingCommandAndEnds) {
    qputenv("FAKE_WINDOW_MODE", "dialog-open");
    choose_save_paths_in_window(*host, batcher, window);
    make_window();
    window->show();
    ASSERT_TRUE(process_until([&] { return window->window_visible(); }));
    page_calls(12, "save_log", {{"text", "kept"}});
    ASSERT_TRUE(process_until([&] { return received_order("choose-save-path"); }));
    ASSERT_EQ(bridge.calls_in_flight(), 1);
    const qint64 pid = window->window_process_id();

    std::atomic<bool> queued_ran{false};
    runner.post([&] { queued_ran = true; }); // dropped: the exit handler takes its place
    end_application(*window, *host, runner, backend, 2000ms);
    EXPECT_EQ(bridge.calls_in_flight(), 0);
    EXPECT_FALSE(queued_ran);
    EXPECT_TRUE(program_gone(pid));
    EXPECT_EQ(window->window_process_id(), 0);
}

} // namespace
} // namespace orlo::shell
