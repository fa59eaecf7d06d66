#pragma once

#include "core/host.h"

#include <cstdio>
#include <mutex>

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

class JsonLinesHost : public Host {
  public:
    JsonLinesHost(JsonLinesWriter &writer, std::optional<std::filesystem::path> resources,
                  std::optional<std::filesystem::path> dev_resources,
                  std::optional<std::filesystem::path> save_path)
        : m_writer(writer), m_resources(std::move(resources)),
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
