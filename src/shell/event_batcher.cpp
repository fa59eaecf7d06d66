#include "shell/event_batcher.h"

#include <nlohmann/json.hpp>

namespace orlo::shell {

EventBatcher::EventBatcher(QObject *parent) : QObject(parent) {}

void EventBatcher::push(std::string_view name, std::string payload_json) {
    std::string text = R"({"event":)" + nlohmann::json(name).dump() + R"(,"payload":)";
    text += payload_json;
    text += '}';
    enqueue(std::move(text), name == "mediamtx-log");
}

void EventBatcher::push_answer(int id, bool ok, std::string value_json) {
    std::string text = R"({"answer":)" + std::to_string(id) + R"(,"ok":)" +
                       (ok ? "true" : "false") + R"(,"value":)";
    text += value_json;
    text += '}';
    enqueue(std::move(text), false);
}

void EventBatcher::enqueue(std::string text, bool log_line) {
    std::lock_guard lock(m_mutex);
    (log_line ? m_log_lines : m_others).push_back({m_next_order++, std::move(text)});
    // A log line waits while the page is still busy with an earlier batch.
    if (!log_line || m_unconfirmed == 0) {
        queue_flush_locked();
    }
}

void EventBatcher::acknowledge() {
    std::lock_guard lock(m_mutex);
    if (m_unconfirmed > 0) {
        --m_unconfirmed;
    }
    if (!m_log_lines.empty() || !m_others.empty()) {
        queue_flush_locked();
    }
}

void EventBatcher::reset() {
    std::lock_guard lock(m_mutex);
    m_unconfirmed = 0;
    if (!m_log_lines.empty() || !m_others.empty()) {
        queue_flush_locked();
    }
}

void EventBatcher::queue_flush_locked() {
    if (m_flush_queued) {
        return;
    }
    m_flush_queued = true;
    // Behind whatever input arrived meanwhile, so the window stays responsive.
    QMetaObject::invokeMethod(this, &EventBatcher::flush, Qt::QueuedConnection);
}

void EventBatcher::flush() {
    std::string text = "[";
    bool any = false;
    const auto take = [&](std::deque<Message> &from) {
        if (any) {
            text += ',';
        }
        text += from.front().text;
        from.pop_front();
        any = true;
    };
    {
        std::lock_guard lock(m_mutex);
        m_flush_queued = false;
        std::size_t log_quota = m_unconfirmed == 0 ? max_batch_log_lines : 0;
        // Both queues merged in push order, until the log lines' share is used up; the other
        // messages all go, after the log lines pushed before them that fit.
        while (!m_others.empty() || (log_quota > 0 && !m_log_lines.empty())) {
            const bool log_first =
                log_quota > 0 && !m_log_lines.empty() &&
                (m_others.empty() || m_log_lines.front().order < m_others.front().order);
            if (log_first) {
                take(m_log_lines);
                --log_quota;
            } else {
                take(m_others);
            }
        }
        if (any) {
            ++m_unconfirmed;
        }
    }
    if (!any) {
        return;
    }
    text += ']';
    emit batchReady(QString::fromStdString(text));
}

} // namespace orlo::shell
