#include "core/events.h"
#include "heap_figures.h"
#include "shell/application.h"
#include "shell/event_batcher.h"
#include "shell/qt_host.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace orlo::shell {
namespace {

struct Delivered {
    std::vector<nlohmann::json> events;
    std::vector<std::size_t> batch_sizes;
};

// Records every batch; confirms each one as the page does, unless told not to.
void collect(EventBatcher &batcher, Delivered &delivered, const bool *confirm = nullptr) {
    QObject::connect(&batcher, &EventBatcher::batchReady, &batcher,
                     [&, confirm](const QString &text) {
                         const auto batch = nlohmann::json::parse(text.toStdString());
                         delivered.batch_sizes.push_back(batch.size());
                         for (const auto &event : batch) {
                             delivered.events.push_back(event);
                         }
                         if (confirm == nullptr || *confirm) {
                             batcher.acknowledge();
                         }
                     });
}

nlohmann::ordered_json log_line(const std::string &message) {
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["message"] = message;
    line["kind"] = "notice";
    return line;
}

bool process_until(const std::function<bool()> &done, int limit_ms = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < limit_ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return done();
}

TEST(EventBatcher, AFloodArrivesWholeInOrderInBoundedBatchesBetweenOtherWork) {
    constexpr int lines = 20000;
    EventBatcher batcher;
    Delivered delivered;
    collect(batcher, delivered);
    QtHost host(batcher, "/nowhere", std::nullopt, nullptr);

    // Other work queued on the UI thread while the flood is delivered: it must not wait for
    // the whole flood.
    int batches_before_other_work = -1;
    QObject::connect(&batcher, &EventBatcher::batchReady, &batcher, [&] {
        if (delivered.batch_sizes.size() == 1) {
            QMetaObject::invokeMethod(
                &batcher,
                [&] { batches_before_other_work = static_cast<int>(delivered.batch_sizes.size()); },
                Qt::QueuedConnection);
        }
    });

    // The whole flood is pending before the UI thread looks, so the batch limit must split it.
    std::thread reader([&] {
        for (int i = 0; i < lines; ++i) {
            host.emit_event("mediamtx-log", log_line("flood line " + std::to_string(i)));
        }
        host.emit_event("mediamtx-state", false);
    });
    reader.join();
    ASSERT_TRUE(process_until([&] { return delivered.events.size() == lines + 1; }))
        << delivered.events.size();

    // The state event is not held behind the log lines still waiting: it comes in the first
    // batch, after the log lines that were pushed before it and fit.
    ASSERT_EQ(delivered.events[EventBatcher::max_batch_log_lines],
              (nlohmann::json{{"event", "mediamtx-state"}, {"payload", false}}));
    delivered.events.erase(delivered.events.begin() + EventBatcher::max_batch_log_lines);
    for (int i = 0; i < lines; ++i) {
        const auto &event = delivered.events[static_cast<std::size_t>(i)];
        ASSERT_EQ(event.at("event"), "mediamtx-log");
        ASSERT_EQ(event.at("payload").at("message"), "flood line " + std::to_string(i));
    }
    // Full batches, not one call per line.
    EXPECT_EQ(delivered.batch_sizes.size(), lines / EventBatcher::max_batch_log_lines);
    // Work queued after the first batch runs after the second: the flood takes turns.
    EXPECT_EQ(batches_before_other_work, 2);
}

TEST(EventBatcher, LogLinesWaitForThePageToConfirmWhileAnswersAndOtherEventsDoNot) {
    EventBatcher batcher;
    Delivered delivered;
    bool confirm = false;
    collect(batcher, delivered, &confirm);
    const auto message = [&](std::size_t i) { return delivered.events.at(i).dump(); };

    batcher.push("mediamtx-log", nlohmann::json(log_line("one")).dump());
    batcher.push("mediamtx-log", nlohmann::json(log_line("two")).dump());
    QCoreApplication::processEvents();
    ASSERT_EQ(delivered.batch_sizes, std::vector<std::size_t>{2});

    // Unconfirmed: new log lines wait, an event and an answer go at once, in their order.
    batcher.push("mediamtx-log", nlohmann::json(log_line("three")).dump());
    batcher.push("mediamtx-state", "true");
    batcher.push_answer(7, false, R"("MediaMTX is already running")");
    QCoreApplication::processEvents();
    ASSERT_EQ(delivered.batch_sizes, (std::vector<std::size_t>{2, 2}));
    EXPECT_EQ(message(2), R"({"event":"mediamtx-state","payload":true})");
    EXPECT_EQ(message(3), R"({"answer":7,"ok":false,"value":"MediaMTX is already running"})");

    // One confirmation still leaves a batch open; the second lets the waiting line through.
    batcher.acknowledge();
    QCoreApplication::processEvents();
    EXPECT_EQ(delivered.batch_sizes.size(), 2U);
    batcher.acknowledge();
    QCoreApplication::processEvents();
    ASSERT_EQ(delivered.batch_sizes.size(), 3U);
    EXPECT_EQ(delivered.events.at(4).at("payload").at("message"), "three");

    // A page that reloads never confirms what it had; a new page starts afresh, with the
    // whole kept log, and nothing that was still waiting for the old page.
    batcher.push("mediamtx-log", nlohmann::json(log_line("four")).dump());
    QCoreApplication::processEvents();
    EXPECT_EQ(delivered.batch_sizes.size(), 3U);
    batcher.reset();
    QCoreApplication::processEvents();
    ASSERT_EQ(delivered.batch_sizes.size(), 4U);
    std::vector<std::string> replayed;
    for (std::size_t i = 5; i < delivered.events.size(); ++i) {
        replayed.push_back(delivered.events[i].at("payload").at("message"));
    }
    EXPECT_EQ(replayed, (std::vector<std::string>{"one", "two", "three", "four"}));
}

TEST(EventBatcher, KeepsTheNewestLinesForAPageThatDoesNotConfirmAndTellsItWhatItMissed) {
    EventBatcher batcher(nullptr, 3);
    Delivered delivered;
    bool confirm = false;
    collect(batcher, delivered, &confirm);
    batcher.push("mediamtx-log", nlohmann::json(log_line("0")).dump());
    QCoreApplication::processEvents();
    ASSERT_EQ(delivered.events.size(), 1U);
    // The page is stuck: lines beyond the log's bound are dropped here, not queued.
    for (int i = 1; i < 10; ++i) {
        batcher.push("mediamtx-log", nlohmann::json(log_line(std::to_string(i))).dump());
    }
    EXPECT_EQ(batcher.kept_lines(), 3U);
    EXPECT_EQ(batcher.dropped_log_lines(), 7U);
    std::vector<std::string> kept;
    for (const std::string &text : batcher.kept_log()) {
        kept.push_back(nlohmann::json::parse(text).at("payload").at("message"));
    }
    EXPECT_EQ(kept, (std::vector<std::string>{"7", "8", "9"}));
    confirm = true;
    batcher.acknowledge();
    ASSERT_TRUE(process_until([&] { return delivered.events.size() == 5; }));
    EXPECT_EQ(delivered.events[1].dump(), R"({"event":"mediamtx-log-dropped","payload":6})");
    for (std::size_t i = 2; i < 5; ++i) {
        EXPECT_EQ(delivered.events[i].at("payload").at("message"), std::to_string(i + 5));
    }
    // A new page hears of every line dropped before the kept ones.
    batcher.reset();
    ASSERT_TRUE(process_until([&] { return delivered.events.size() == 9; }));
    EXPECT_EQ(delivered.events[5].dump(), R"({"event":"mediamtx-log-dropped","payload":7})");
    EXPECT_EQ(delivered.events[8].at("payload").at("message"), "9");
}

TEST(EventBatcher, AConfirmationOfTheOldPageAfterAReloadStillLetsLaterLinesThrough) {
    EventBatcher batcher;
    Delivered delivered;
    bool confirm = false;
    collect(batcher, delivered, &confirm);
    const auto push_line = [&](const std::string &message) {
        batcher.push("mediamtx-log", nlohmann::json(log_line(message)).dump());
        QCoreApplication::processEvents();
    };
    const auto last_line = [&] {
        for (auto event = delivered.events.rbegin(); event != delivered.events.rend(); ++event) {
            if (event->at("event") == "mediamtx-log") {
                return event->at("payload").at("message").get<std::string>();
            }
        }
        return std::string("(none)");
    };

    push_line("before the reload");
    ASSERT_EQ(last_line(), "before the reload");
    // The old page's confirmation arrives after the new page connected, then twice more.
    batcher.reset();
    for (int i = 0; i < 3; ++i) {
        batcher.acknowledge();
    }
    push_line("after the reload");
    EXPECT_EQ(last_line(), "after the reload");

    // Still one batch at a time: the next line waits for the new page's confirmation.
    const auto batches = delivered.batch_sizes.size();
    push_line("waits");
    EXPECT_EQ(delivered.batch_sizes.size(), batches);
    EXPECT_EQ(last_line(), "after the reload");
    batcher.acknowledge();
    QCoreApplication::processEvents();
    EXPECT_EQ(last_line(), "waits");
}

TEST(QtHost, AWindowOpenedAgainGetsEachKeptLineWholeWithItsNumber) {
    EventBatcher batcher;
    Delivered delivered;
    collect(batcher, delivered);
    QtHost host(batcher, "/nowhere", std::nullopt, nullptr);
    emit_log(host, "first", LogKind::notice);
    emit_log(host, "second", LogKind::error);
    ASSERT_TRUE(process_until([&] { return delivered.events.size() == 2; }));
    const std::vector<nlohmann::json> live = delivered.events;
    const auto &first = live[0].at("payload");
    const auto &second = live[1].at("payload");
    EXPECT_EQ(second.at("seq").get<std::uint64_t>(), first.at("seq").get<std::uint64_t>() + 1);
    EXPECT_TRUE(first.contains("time"));

    // The page of a new window: the kept lines come again, exactly as the first page had them,
    // so that it can tell which of them the user cleared.
    batcher.reset();
    ASSERT_TRUE(process_until([&] { return delivered.events.size() == 4; }));
    EXPECT_EQ(std::vector<nlohmann::json>(delivered.events.begin() + 2, delivered.events.end()),
              live);
}

TEST(QtHost, DropsEventsOnceDetachedAndKeepsPayloadTextsIntact) {
    EventBatcher batcher;
    Delivered delivered;
    collect(batcher, delivered);
    std::vector<std::string> ended;
    QtHost host(batcher, "/nowhere", std::nullopt,
                [&](const std::string &line) { ended.push_back(line); });

    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["message"] = "quote \" backslash \\ and \xE2\x82\xAC";
    line["kind"] = "error";
    host.emit_event("mediamtx-log", line);
    host.server_ended_on_its_own("MediaMTX exited with status exit code: 1.");
    ASSERT_TRUE(process_until([&] { return delivered.events.size() == 1; }));
    // The line as sent, stamped with the time it came, for pages that get it later.
    auto payload = delivered.events[0].at("payload");
    ASSERT_TRUE(payload.contains("time") && payload.at("time").is_number_integer());
    const auto stamped = std::chrono::milliseconds(payload.at("time").get<std::int64_t>());
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    EXPECT_LE(now - stamped, std::chrono::minutes(1));
    payload.erase("time");
    EXPECT_EQ(payload.dump(), nlohmann::json(line).dump());
    EXPECT_EQ(ended, std::vector<std::string>{"MediaMTX exited with status exit code: 1."});

    host.detach();
    host.emit_event("mediamtx-state", true);
    host.server_ended_on_its_own("late");
    QCoreApplication::processEvents();
    EXPECT_EQ(delivered.events.size(), 1U);
    EXPECT_EQ(ended.size(), 1U);
}

// Hours in the tray, in seconds: the kept log turns over again and again while MediaMTX is
// restarted (its output readers are new threads each time) and windows open again (the kept log
// is sent anew). What the allocator holds must settle once the log is full, not creep up with
// every restart, as it did while each kept line's buffer was made by one reader thread and freed
// by a later one.
TEST(EventBatcher, TurningTheKeptLogOverAcrossRestartsHoldsNoMoreMemory) {
#ifndef ORLO_GLIBC_HEAP_FIGURES
    GTEST_SKIP() << "needs glibc's allocator, without a sanitizer";
#else
    EventBatcher batcher;
    QObject::connect(&batcher, &EventBatcher::batchReady, &batcher,
                     [&](const QString &) { batcher.acknowledge(); });
    QtHost host(batcher, "/nowhere", std::nullopt, nullptr);
    constexpr int restarts = 60;
    constexpr int settled_after = 10;
    constexpr int lines_per_reader = 3000; // two readers: the log turns over every 3 or 4
    std::size_t held_when_settled = 0;
    std::atomic<std::uint64_t> number{0};
    for (int restart = 0; restart < restarts; ++restart) {
        // MediaMTX's two output readers of this run, while the UI thread sends and the page
        // confirms.
        std::vector<std::thread> readers;
        for (int reader = 0; reader < 2; ++reader) {
            readers.emplace_back([&host, &number] {
                for (int i = 0; i < lines_per_reader; ++i) {
                    emit_log(host,
                             "2026/12/18 07:00:00 INF [path live] [recorder] line " +
                                 std::to_string(number++) +
                                 std::string(static_cast<std::size_t>(i % 40), '.'),
                             LogKind::notice);
                }
            });
        }
        QElapsedTimer running;
        running.start();
        while (running.elapsed() < 100) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        for (std::thread &reader : readers) {
            reader.join();
        }
        // A window opened again: the whole kept log goes out once more.
        batcher.reset();
        process_until([] { return false; }, 50);
        if (restart + 1 == settled_after) {
            held_when_settled = orlo::test::held_allocator_bytes();
        }
    }
    ASSERT_EQ(batcher.kept_lines(), EventBatcher::kept_log_lines);
    const std::size_t held_at_end = orlo::test::held_allocator_bytes();
    std::printf("allocator holds %zu KiB after %d restarts, %zu KiB after %d\n",
                held_when_settled / 1024, settled_after, held_at_end / 1024, restarts);
    // Some slack for the allocator's own bookkeeping and the test framework's.
    EXPECT_LT(held_at_end, held_when_settled + 128 * 1024);
#endif
}

// A window that opens gets the whole kept log again, a thousand lines to a batch, each batch
// a few hundred KiB of text turned into the channel's line. Once that is over, the memory it
// took must be back with the system, window after window.
TEST(EventBatcher, SendingTheKeptLogToWindowsHoldsNoMoreMemory) {
#ifndef ORLO_GLIBC_HEAP_FIGURES
    GTEST_SKIP() << "needs glibc's allocator, without a sanitizer";
#else
    keep_heap_compact();
    EventBatcher batcher;
    std::size_t sent_bytes = 0;
    // As the window host does with each batch: the channel's line in UTF-8.
    QObject::connect(&batcher, &EventBatcher::batchReady, &batcher, [&](const QString &batch) {
        const QByteArray line = R"({"batch":)" + batch.toUtf8() + "}\n";
        sent_bytes += static_cast<std::size_t>(line.size());
        batcher.acknowledge();
    });
    QtHost host(batcher, "/nowhere", std::nullopt, nullptr);
    // The log filled a few lines at a time, as MediaMTX writes it: small batches only.
    for (std::size_t i = 0; i < EventBatcher::kept_log_lines; ++i) {
        emit_log(host,
                 "2026/12/18 07:00:00 INF [path live] [recorder] line " + std::to_string(i) +
                     std::string(i % 40, '.'),
                 LogKind::notice);
        if (i % 10 == 9) {
            QCoreApplication::processEvents();
        }
    }
    process_until([] { return false; }, 200);
    ASSERT_EQ(batcher.kept_lines(), EventBatcher::kept_log_lines);
    const std::size_t held_before = orlo::test::held_allocator_bytes();
    for (int window = 0; window < 5; ++window) {
        sent_bytes = 0;
        batcher.reset();
        process_until([] { return false; }, 200);
        ASSERT_GT(sent_bytes, 2000000U) << "the kept log was not sent again";
    }
    const std::size_t held_after = orlo::test::held_allocator_bytes();
    std::printf("allocator holds %zu KiB before the windows, %zu KiB after\n", held_before / 1024,
                held_after / 1024);
    EXPECT_LT(held_after, held_before + 256 * 1024);
#endif
}

} // namespace
} // namespace orlo::shell
