#include "shell/event_batcher.h"

#include <nlohmann/json.hpp>

namespace orlo::shell {

EventBatcher::EventBatcher(QObject *parent, std::size_t kept_lines)
    : QObject(parent), m_kept_lines(kept_lines == 0 ? 1 : kept_lines) {
    // Its pages are touched only as lines arrive.
    m_log.reserve(m_kept_lines);
}

void EventBatcher::push(std::string_view name, std::string payload_json) {
    std::string text = R"({"event":)" + nlohmann::json(name).dump() + R"(,"payload":)";
    text += payload_json;
    text += '}';
    if (name != "mediamtx-log") {
        enqueue_other(std::move(text));
        return;
    }
    std::lock_guard lock(m_mutex);
    if (m_log.size() < m_kept_lines) {
        m_log.push_back({m_next_order++, std::move(text)});
    } else {
        // The oldest line's slot takes the new one.
        Message &slot = m_log[static_cast<std::size_t>(m_first_line % m_kept_lines)];
        slot.order = m_next_order++;
        keep_text(slot.text, std::move(text));
        ++m_first_line;
    }
    // A log line waits while the page is still busy with an earlier batch.
    if (m_unconfirmed == 0) {
        queue_flush_locked();
    }
}

void EventBatcher::keep_text(std::string &slot, std::string &&text) {
    // A slot keeps its buffer when the new line fits, so that once the log is full a steady
    // stream of lines leaves no allocation behind here. Each line's own buffer would be made by
    // the reader thread of one MediaMTX run and freed, minutes or restarts later, by another;
    // the allocator keeps the holes that pattern leaves, and the supervisor's memory crept up
    // with every restart. A buffer far larger than the line (from a burst of very long lines
    // now gone) is let go.
    constexpr std::size_t small_buffer = 1024;
    if (text.size() <= slot.capacity() &&
        (slot.capacity() <= small_buffer || slot.capacity() / 4 <= text.size())) {
        slot.assign(text);
    } else {
        slot = std::move(text);
    }
}

void EventBatcher::push_answer(int id, bool ok, std::string value_json) {
    std::string text = R"({"answer":)" + std::to_string(id) + R"(,"ok":)" +
                       (ok ? "true" : "false") + R"(,"value":)";
    text += value_json;
    text += '}';
    enqueue_other(std::move(text));
}

void EventBatcher::enqueue_other(std::string text) {
    std::lock_guard lock(m_mutex);
    m_others.push_back({m_next_order++, std::move(text)});
    queue_flush_locked();
}

void EventBatcher::acknowledge() {
    std::lock_guard lock(m_mutex);
    if (m_unconfirmed > 0) {
        --m_unconfirmed;
    }
    if (m_next_for_page < m_first_line + m_log.size() || !m_others.empty()) {
        queue_flush_locked();
    }
}

void EventBatcher::reset() {
    std::lock_guard lock(m_mutex);
    m_unconfirmed = 0;
    m_others.clear();
    // From the oldest kept line: the lines dropped before it are reported as such.
    m_next_for_page = 0;
    queue_flush_locked();
}

std::uint64_t EventBatcher::dropped_log_lines() const {
    std::lock_guard lock(m_mutex);
    return m_first_line;
}

std::size_t EventBatcher::kept_lines() const {
    std::lock_guard lock(m_mutex);
    return m_log.size();
}

std::vector<std::string> EventBatcher::kept_log() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> lines;
    lines.reserve(m_log.size());
    for (std::uint64_t line = m_first_line; line < m_first_line + m_log.size(); ++line) {
        lines.push_back(m_log[static_cast<std::size_t>(line % m_kept_lines)].text);
    }
    return lines;
}

void EventBatcher::queue_flush_locked() {
    if (m_flush_queued) {
        return;
    }
    m_flush_queued = true;
    // Behind whatever input arrived meanwhile, so the application stays responsive.
    QMetaObject::invokeMethod(this, &EventBatcher::flush, Qt::QueuedConnection);
}

void EventBatcher::flush() {
    std::string text = "[";
    bool any = false;
    const auto add = [&](const std::string &message) {
        if (any) {
            text += ',';
        }
        text += message;
        any = true;
    };
    {
        std::lock_guard lock(m_mutex);
        m_flush_queued = false;
        std::size_t log_quota = m_unconfirmed == 0 ? max_batch_log_lines : 0;
        if (log_quota > 0 && m_next_for_page < m_first_line) {
            // Lines the page never got, because it connected late or did not keep up: it is
            // told how many, so that its log says so.
            add(R"({"event":"mediamtx-log-dropped","payload":)" +
                std::to_string(m_first_line - m_next_for_page) + "}");
            m_next_for_page = m_first_line;
        }
        const auto next_line = [&]() -> const Message * {
            return m_next_for_page - m_first_line < m_log.size()
                       ? &m_log[static_cast<std::size_t>(m_next_for_page % m_kept_lines)]
                       : nullptr;
        };
        // The log and the other messages merged in push order, until the log's share is used
        // up; the other messages all go, after the log lines pushed before them that fit.
        for (;;) {
            const Message *line = log_quota > 0 ? next_line() : nullptr;
            if (line == nullptr && m_others.empty()) {
                break;
            }
            if (line != nullptr && (m_others.empty() || line->order < m_others.front().order)) {
                add(line->text);
                ++m_next_for_page;
                --log_quota;
            } else {
                add(m_others.front().text);
                m_others.pop_front();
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
