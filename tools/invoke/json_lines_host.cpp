#include "json_lines_host.h"

#include <algorithm>

namespace orlo::invoke {

void EventBacklog::record(std::string_view name, const nlohmann::ordered_json &payload) {
    // Compared as plain JSON: an object's member order is not part of what a wait asks for.
    Event event{std::string(name), nlohmann::json(payload)};
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_events.size() == m_capacity) {
            m_events.pop_front();
            ++m_first;
        }
        m_events.push_back(std::move(event));
    }
    m_recorded.notify_all();
}

namespace {

// A wanted object names only the members that matter: a log line is found by its message and
// kind, whatever number it got.
bool payload_matches(const nlohmann::json &payload, const nlohmann::json &wanted) {
    if (!wanted.is_object() || !payload.is_object()) {
        return payload == wanted;
    }
    return std::all_of(wanted.items().begin(), wanted.items().end(), [&](const auto &member) {
        const auto found = payload.find(member.key());
        return found != payload.end() && *found == member.value();
    });
}

} // namespace

bool EventBacklog::wait_for(const std::string &name, const std::optional<nlohmann::json> &payload,
                            std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Each event is looked at once, however many arrive while waiting.
    std::uint64_t next = m_first;
    std::optional<std::uint64_t> match;
    const auto look = [&] {
        for (next = std::max(next, m_first); next < m_first + m_events.size(); ++next) {
            const Event &event = m_events[static_cast<std::size_t>(next - m_first)];
            if (event.name == name && (!payload || payload_matches(event.payload, *payload))) {
                match = next;
                return true;
            }
        }
        return false;
    };
    if (!m_recorded.wait_for(lock, limit, look)) {
        return false;
    }
    const auto forget = static_cast<std::ptrdiff_t>(*match - m_first + 1);
    m_events.erase(m_events.begin(), m_events.begin() + forget);
    m_first = *match + 1;
    return true;
}

void JsonLinesWriter::write(const nlohmann::ordered_json &line) {
    // Replace rather than throw on text that is not UTF-8: a diagnostic tool must not die on it.
    std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    text += '\n';
    std::lock_guard<std::mutex> guard(m_mutex);
    std::fwrite(text.data(), 1, text.size(), m_out);
    std::fflush(m_out);
}

void JsonLinesHost::emit_event(std::string_view name, const nlohmann::ordered_json &payload) {
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["event"] = name;
    line["payload"] = payload;
    m_writer.write(line);
    // After the line is out, so a wait that returns has its event printed before it.
    m_backlog.record(name, payload);
}

void JsonLinesHost::notify_user(const std::string &title, const std::string &text) {
    nlohmann::ordered_json notice = nlohmann::ordered_json::object();
    notice["title"] = title;
    notice["text"] = text;
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["notify"] = std::move(notice);
    m_writer.write(line);
}

void JsonLinesHost::set_status_line(const std::string &text) {
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["status"] = text;
    m_writer.write(line);
}

Result<std::filesystem::path> JsonLinesHost::resource_directory() {
    if (!m_resources) {
        return make_error("the executable's location is unknown");
    }
    return *m_resources;
}

void JsonLinesTrayItem::set_text(const std::string &text) {
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["tray"] = text;
    m_writer.write(line);
}

} // namespace orlo::invoke
