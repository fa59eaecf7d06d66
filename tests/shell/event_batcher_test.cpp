#include "shell/event_batcher.h"
#include "shell/qt_host.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace orlo::shell {
namespace {

struct Delivered {
    std::vector<nlohmann::json> events;
    std::vector<std::size_t> batch_sizes;
};

void collect(EventBatcher &batcher, Delivered &delivered) {
    QObject::connect(&batcher, &EventBatcher::batchReady, &batcher, [&](const QString &text) {
        const auto batch = nlohmann::json::parse(text.toStdString());
        delivered.batch_sizes.push_back(batch.size());
        for (const auto &event : batch) {
            delivered.events.push_back(event);
        }
    });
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
            nlohmann::ordered_json line = nlohmann::ordered_json::object();
            line["message"] = "flood line " + std::to_string(i);
            line["kind"] = "notice";
            host.emit_event("mediamtx-log", line);
        }
        host.emit_event("mediamtx-state", false);
    });
    reader.join();
    ASSERT_TRUE(process_until([&] { return delivered.events.size() == lines + 1; }))
        << delivered.events.size();

    for (int i = 0; i < lines; ++i) {
        const auto &event = delivered.events[static_cast<std::size_t>(i)];
        ASSERT_EQ(event.at("event"), "mediamtx-log");
        ASSERT_EQ(event.at("payload").at("message"), "flood line " + std::to_string(i));
    }
    EXPECT_EQ(delivered.events.back(),
              (nlohmann::json{{"event", "mediamtx-state"}, {"payload", false}}));
    for (const std::size_t size : delivered.batch_sizes) {
        EXPECT_LE(size, EventBatcher::max_batch_events);
    }
    // Full batches, not one call per line.
    EXPECT_EQ(delivered.batch_sizes.size(),
              (lines + 1 + EventBatcher::max_batch_events - 1) / EventBatcher::max_batch_events);
    // Work queued after the first batch runs after the second: the flood takes turns.
    EXPECT_EQ(batches_before_other_work, 2);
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
    EXPECT_EQ(delivered.events[0].at("payload").dump(), nlohmann::json(line).dump());
    EXPECT_EQ(ended, std::vector<std::string>{"MediaMTX exited with status exit code: 1."});

    host.detach();
    host.emit_event("mediamtx-state", true);
    host.server_ended_on_its_own("late");
    QCoreApplication::processEvents();
    EXPECT_EQ(delivered.events.size(), 1U);
    EXPECT_EQ(ended.size(), 1U);
}

} // namespace
} // namespace orlo::shell
