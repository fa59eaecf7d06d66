#include "shell/event_batcher.h"

#include <nlohmann/json.hpp>

namespace orlo::shell {

EventBatcher::EventBatcher(QObject *parent) : QObject(parent) {}

void EventBatcher::push(std::string_view name, std::string payload_json) {
    std::string element = R"({"event":)" + nlohmann::json(name).dump() + R"(,"payload":)";
    element += payload_json;
    element += '}';
    enqueue(std::move(element));
}

void EventBatcher::push_answer(int id, bool ok, std::string value_json) {
    std::string element = R"({"answer":)" + std::to_string(id) + R"(,"ok":)" +
                          (ok ? "true" : "false") + R"(,"value":)";
    element += value_json;
    element += '}';
    enqueue(std::move(element));
}

void EventBatcher::enqueue(std::string element) {
    bool queue_flush = false;
    {
        std::lock_guard lock(m_mutex);
        m_pending.push_back(std::move(element));
        queue_flush = !m_flush_queued;
        m_flush_queued = true;
    }
    if (queue_flush) {
        QMetaObject::invokeMethod(this, &EventBatcher::flush, Qt::QueuedConnection);
    }
}

void EventBatcher::flush() {
    std::deque<std::string> batch;
    bool more = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_pending.size() <= max_batch_events) {
            batch.swap(m_pending);
        } else {
            const auto end = m_pending.begin() + static_cast<std::ptrdiff_t>(max_batch_events);
            batch.assign(std::make_move_iterator(m_pending.begin()), std::make_move_iterator(end));
            m_pending.erase(m_pending.begin(), end);
            more = true;
        }
        m_flush_queued = more;
    }
    if (more) {
        // Behind whatever input arrived meanwhile, so the window stays responsive.
        QMetaObject::invokeMethod(this, &EventBatcher::flush, Qt::QueuedConnection);
    }
    if (batch.empty()) {
        return;
    }
    std::string text = "[";
    for (const std::string &element : batch) {
        if (text.size() > 1) {
            text += ',';
        }
        text += element;
    }
    text += ']';
    emit batchReady(QString::fromStdString(text));
}

} // namespace orlo::shell
