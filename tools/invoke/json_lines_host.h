#pragma once

#include "core/host.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace orlo::invoke {

// Writes every happening as one JSON line on a stream, whole and flushed, whatever thread it
// comes from.
class JsonLinesWriter {
  public:
    explicit JsonLinesWriter(std::FILE *out) : m_out(out) {}
    void write(const nlohmann::ordered_json &line);

  private:
    std::mutex m_mutex;
    std::FILE *m_out;
};

// The page events not yet matched by a wait, so that a wait also sees an event that came
// before it began. Each event matches one wait only. Keeps the newest `capacity` of them.
class EventBacklog {
  public:
    explicit EventBacklog(std::size_t capacity) : m_capacity(capacity) {}

    // Keeps one event; any thread.
    void record(std::string_view name, const nlohmann::ordered_json &payload);

    // Waits at most `limit` for an unmatched event of this name and, when one is given, this
    // payload. On a match returns true and forgets that event and every one before it; on a
    // time-out returns false and keeps them all.
    bool wait_for(const std::string &name, const std::optional<nlohmann::json> &payload,
                  std::chrono::milliseconds limit);

  private:
    struct Event {
        std::string name;
        nlohmann::json payload;
    };

    std::mutex m_mutex;
    std::condition_variable m_recorded;
    std::deque<Event> m_events;
    std::uint64_t m_first = 0; // the number of the oldest event kept, counting from the first
    std::size_t m_capacity;
};

class JsonLinesHost : public Host {
  public:
    JsonLinesHost(JsonLinesWriter &writer, EventBacklog &backlog,
                  std::optional<std::filesystem::path> resources,
                  std::optional<std::filesystem::path> dev_resources,
                  std::optional<std::filesystem::path> save_path)
        : m_writer(writer), m_backlog(backlog), m_resources(std::move(resources)),
          m_dev_resources(std::move(dev_resources)), m_save_path(std::move(save_path)) {}

    void emit_event(std::string_view name, const nlohmann::ordered_json &payload) override;
    Result<std::filesystem::path> resource_directory() override;
    std::optional<std::filesystem::path> development_resource_directory() override {
        return m_dev_resources;
    }
    // Prints {"notify": {"title": title, "text": text}}.
    void notify_user(const std::string &title, const std::string &text) override;
    // Prints {"status": text}.
    void set_status_line(const std::string &text) override;
    // The path given with --save-path, as if the user had chosen it; cancelled without one.
    Result<std::optional<std::filesystem::path>>
    choose_save_path(const std::string &suggested_name) override {
        (void)suggested_name;
        return m_save_path;
    }

  private:
    JsonLinesWriter &m_writer;
    EventBacklog &m_backlog;
    std::optional<std::filesystem::path> m_resources;
    std::optional<std::filesystem::path> m_dev_resources;
    std::optional<std::filesystem::path> m_save_path;
};

// The tray's storage item: prints {"tray": text} each time the label is set.
class JsonLinesTrayItem : public TrayItem {
  public:
    explicit JsonLinesTrayItem(JsonLinesWriter &writer) : m_writer(writer) {}
    void set_text(const std::string &text) override;

  private:
    JsonLinesWriter &m_writer;
};

} // namespace orlo::invoke
