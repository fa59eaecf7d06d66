#pragma once

#include <QObject>
#include <QString>

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace orlo::shell {

// Collects what goes to the page, page events and command answers alike, from any thread, and
// hands it to the UI thread in batches: one queued call per burst instead of one per line, so
// a flood of MediaMTX output cannot bury the window's own input events. Everything keeps the
// order in which it was pushed, across batches: an answer never overtakes the events that
// its command sent before it ended (the page judges its state by that order).
class EventBatcher : public QObject {
    Q_OBJECT

  public:
    // At most this many events go into one batch; the rest follow in the next one, so the
    // page gets to draw between batches during a flood.
    static constexpr std::size_t max_batch_events = 2000;

    explicit EventBatcher(QObject *parent = nullptr);

    // Queues one event whose payload is already JSON text. Any thread; takes one short lock.
    void push(std::string_view name, std::string payload_json);

    // Queues the answer to the page's call `id`: its result, or its error as a JSON string,
    // already JSON text. Any thread.
    void push_answer(int id, bool ok, std::string value_json);

  signals:
    // A JSON array, oldest first, of {"event": name, "payload": payload} and
    // {"answer": id, "ok": bool, "value": value}. UI thread.
    void batchReady(const QString &batch_json);

  private:
    void enqueue(std::string element);
    void flush();

    std::mutex m_mutex;
    std::deque<std::string> m_pending; // each one whole element of a batch, as JSON text
    bool m_flush_queued = false;
};

} // namespace orlo::shell
