#pragma once

#include "common/result.h"

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace orlo {

// The tray menu's storage item. set_text may be called from any thread and must not block.
class TrayItem {
  public:
    virtual ~TrayItem() = default;
    virtual void set_text(const std::string &text) = 0;
};

// What the core asks of whoever hosts it: the Qt shell, orlo-invoke or a test.
class Host {
  public:
    virtual ~Host() = default;

    // Sends a page event. Callable from any thread; never blocks the caller for long and never
    // fails it: an event that cannot be delivered is dropped.
    virtual void emit_event(std::string_view name, const nlohmann::ordered_json &payload) = 0;

    // The folder of files installed beside the executable, or why it cannot be named.
    virtual Result<std::filesystem::path> resource_directory() = 0;

    // The source tree's resource folder for unpackaged builds; absent when the host has none.
    virtual std::optional<std::filesystem::path> development_resource_directory() = 0;

    // Told, after the page has had the exit line and the stopped state, that MediaMTX ended
    // without being asked to. Any thread; must not block. Hosts with no use for it ignore it.
    virtual void server_ended_on_its_own(const std::string &exit_line) { (void)exit_line; }

    // Tells the user something that needs them even while no window is shown: a notification
    // headed `title` (the tray's balloon in the shell). Any thread; must not block. Hosts
    // without a way to reach the user ignore it.
    virtual void notify_user(const std::string &title, const std::string &text) {
        (void)title;
        (void)text;
    }

    // The second line of the tray's tool tip, which says how the stream is doing ("Live ·
    // 2.0 Mbit/s · 2 viewers", "Online · not receiving", "Offline"). Called on the thread that
    // runs commands, each time the line changes; must not block. Hosts without a tray ignore
    // it.
    virtual void set_status_line(const std::string &text) { (void)text; }

    // Asks the user where to save a file, offering `suggested_name`. Answers the chosen path,
    // nothing when the user cancelled, or why no choice can be offered. Called on the command
    // thread; may wait as long as the user takes.
    virtual Result<std::optional<std::filesystem::path>>
    choose_save_path(const std::string &suggested_name) {
        (void)suggested_name;
        return make_error("Saving is not available here");
    }
};

} // namespace orlo
