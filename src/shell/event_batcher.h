#pragma once

#include <QObject>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orlo::shell {

// Collects what goes to the page, page events and command answers, from any thread, and hands
// it to the UI thread in batches: one queued call per burst instead of one per line, so a
// flood of MediaMTX output cannot bury the supervisor's own work.
//
// It also keeps the log: the newest `kept_log_lines` MediaMTX log lines and the count of those
// dropped before them, whether or not a page is there to see them. A page that connects (a
// window opened, a reload) gets the kept lines first, from the oldest, preceded by the count of
// earlier lines dropped ("mediamtx-log-dropped"), then the live ones.
//
// The page confirms each batch once it has handled it. Log lines wait in here until the page has
// caught up, at most `max_batch_log_lines` of them in one batch, so a flood never piles up inside
// the page ahead of what the user asked for, and the lines kept for a page that does not confirm
// never exceed the log's own bound. Answers and the other events are sent at once, in the order
// they were pushed; they may pass log lines still waiting here, but never one another, so an
// answer never overtakes a state event its command sent before it ended (the page judges its
// state by that order). Log lines keep their order too.
class EventBatcher : public QObject {
    Q_OBJECT

  public:
    static constexpr std::size_t max_batch_log_lines = 1000;
    static constexpr std::size_t kept_log_lines = 20000;

    explicit EventBatcher(QObject *parent = nullptr, std::size_t kept_lines = kept_log_lines);

    // Queues one event whose payload is already JSON text. Any thread; takes one short lock.
    void push(std::string_view name, std::string payload_json);

    // Queues the answer to the page's call `id`: its result, or its error as a JSON string,
    // already JSON text. Any thread.
    void push_answer(int id, bool ok, std::string value_json);

    // The page has handled a batch. UI thread.
    void acknowledge();

    // A page has just connected (a first load or a reload): it holds nothing of what was sent
    // before. Messages still waiting for the old page are dropped, batches sent to it are not
    // waited for, and the kept log goes out again from its oldest line. UI thread.
    void reset();

    // The log as kept now: the number of lines dropped before the oldest kept one, and the
    // kept lines' count. Any thread.
    std::uint64_t dropped_log_lines() const;
    std::size_t kept_lines() const;
    // The kept lines themselves, oldest first, each the JSON text a page gets. Any thread.
    std::vector<std::string> kept_log() const;

  signals:
    // A JSON array, in order, of {"event": name, "payload": payload} and
    // {"answer": id, "ok": bool, "value": value}. UI thread.
    void batchReady(const QString &batch_json);

  private:
    struct Message {
        std::uint64_t order;
        std::string text;
    };

    static void keep_text(std::string &slot, std::string &&text);
    void enqueue_other(std::string text);
    void queue_flush_locked();
    void flush();

    const std::size_t m_kept_lines;
    mutable std::mutex m_mutex;
    // The kept log lines as a ring: line number n (counted from 0) in slot n % m_kept_lines.
    std::vector<Message> m_log;
    std::uint64_t m_first_line = 0;    // the line number of the oldest kept line
    std::uint64_t m_next_for_page = 0; // the line number of the next line the page gets
    std::deque<Message> m_others;      // answers and events other than log lines
    std::uint64_t m_next_order = 0;
    std::size_t m_unconfirmed = 0; // batches sent and not yet confirmed by the page
    bool m_flush_queued = false;
};

} // namespace orlo::shell
