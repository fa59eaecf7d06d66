#include "json_lines_host.h"

namespace orlo::invoke {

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
