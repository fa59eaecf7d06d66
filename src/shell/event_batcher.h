#pragma once

#include <QObject>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace orlo::shell {

// Collects what goes to the page, page events and command answers, from any thread, and hands
// it to the UI thread in batches: one queued call per burst instead of one per line, so a
// flood of MediaMTX output cannot bury the window's own input events.
//
// The page confirms each batch once it has handled it. MediaMTX's log lines wait in here until
// the page has caught up, at most `max_batch_log_lines` of them in one batch, so a flood never
// piles up inside the page ahead of what the user asked for. Answers and the other events are
// sent at once, in the order they were pushed; they may pass log lines still waiting here, but
// never one another, so an answer never overtakes a state event its command sent before it
// ended (the page judges its state by that order). Log lines keep their order too.
class EventBatcher : public QObject {
    Q_OBJECT

  public:
    static constexpr std::size_t max_batch_log_lines = 1000;

    explicit EventBatcher(QObject *parent = nullptr);

    // Queues one event whose payload is already JSON text. Any thread; takes one short lock.
    void push(std::string_view name, std::string payload_json);

    // Queues the answer to the page's call `id`: its result, or its error as a JSON string,
    // already JSON text. Any thread.
    void push_answer(int id, bool ok, std::string value_json);

    // The page has handled a batch. UI thread.
    void acknowledge();

    // A page has just connected (a first load or a reload): batches sent before are not
    // waited for. UI thread.
    void reset();

  signals:
    // A JSON array, in order, of {"event": name, "payload": payload} and
    // {"answer": id, "ok": bool, "value": value}. UI thread.
    void batchReady(const QString &batch_json);

  private:
    struct Message {
        std::uint64_t order;
        std::string text;
    };

    void enqueue(std::string text, bool log_line);
    void queue_flush_locked();
    void flush();

    std::mutex m_mutex;
    std::deque<Message> m_log_lines;
    std::deque<Message> m_others; // answers and events other than log lines
    std::uint64_t m_next_order = 0;
    std::size_t m_unconfirmed = 0; // batches sent and not yet confirmed by the page
    bool m_flush_queued = false;
};

} // namespace orlo::shell
