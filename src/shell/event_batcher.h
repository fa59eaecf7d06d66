#pragma once

#include <QObject>
#include <QString>

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace orlo::shell {

// Collects page events from any thread and hands them to the UI thread in batches: one
// queued call per burst instead of one per line, so a flood of MediaMTX output cannot bury
// the window's own input events. Order is kept across batches.
class EventBatcher : public QObject {
    Q_OBJECT

  public:
    // At most this many events go into one batch; the rest follow in the next one, so the
    // page gets to draw between batches during a flood.
    static constexpr std::size_t max_batch_events = 2000;

    explicit EventBatcher(QObject *parent = nullptr);

    // Queues one event whose payload is already JSON text. Any thread; takes one short lock.
    void push(std::string_view name, std::string payload_json);

  signals:
    // A JSON array of {"event": name, "payload": payload}, oldest first. UI thread.
    void batchReady(const QString &batch_json);

  private:
    void flush();

    std::mutex m_mutex;
    std::deque<std::string> m_pending; // each a whole {"event": ..., "payload": ...} text
    bool m_flush_queued = false;
};

} // namespace orlo::shell
