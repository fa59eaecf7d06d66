#include "shell/bridge.h"

#include "core/commands.h"
#include "shell/command_runner.h"
#include "shell/event_batcher.h"

#include <nlohmann/json.hpp>

namespace orlo::shell {
namespace {

constexpr const char *start_on_open_failed_title = "MediaMTX did not start";

// The polls a page repeats on a timer: one waiting call of each serves every repeat.
bool joins_waiting_call(const std::string &command) {
    return command == "storage_status" || command == "media_status";
}

} // namespace

Bridge::Bridge(Backend &backend, CommandRunner &runner, EventBatcher &messages, QObject *parent)
    : QObject(parent), m_backend(backend), m_runner(runner), m_messages(messages) {
    connect(&m_messages, &EventBatcher::batchReady, this, &Bridge::messagesArrived);
}

void Bridge::invoke(int id, const QString &command, const QString &args_json) {
    std::string name = command.toStdString();
    std::string args = args_json.toStdString();
    ++m_in_flight;
    // The minimize-to-tray option is read by the window's close handler on this thread. Set
    // here at once, it holds from the moment the user ticks it, even while a slow body (a
    // status poll waiting on its time-outs) keeps the command thread busy. Its body only
    // takes the flag's own lock, so it cannot overlap any other body's work.
    if (name == "set_minimize_to_tray") {
        answer({id}, name, args);
        return;
    }
    if (joins_waiting_call(name)) {
        // The same arguments in another spelling are the same call: compare them parsed.
        const auto parsed = nlohmann::json::parse(args, nullptr, false);
        if (!parsed.is_discarded()) {
            const std::string key = name + '\n' + parsed.dump();
            std::lock_guard lock(m_waiting_mutex);
            const auto found = m_waiting.find(key);
            if (found != m_waiting.end()) {
                found->second->ids.push_back(id);
                return;
            }
            auto waiting = std::make_shared<WaitingCall>();
            waiting->ids.push_back(id);
            m_waiting.emplace(key, waiting);
            m_runner.post([this, key, waiting, name = std::move(name), args = std::move(args)] {
                std::vector<int> ids;
                {
                    // From here on a repeat waits for the next run: this one may already have
                    // read what it asks about.
                    std::lock_guard taking(m_waiting_mutex);
                    const auto entry = m_waiting.find(key);
                    if (entry != m_waiting.end() && entry->second == waiting) {
                        m_waiting.erase(entry);
                    }
                    ids = waiting->ids;
                }
                answer(ids, name, args);
            });
            return;
        }
    }
    m_runner.post(
        [this, id, name = std::move(name), args = std::move(args)] { answer({id}, name, args); });
}

void Bridge::acknowledge() { m_messages.acknowledge(); }

void Bridge::pageConnected() { m_messages.reset(); }

void Bridge::note_start_on_open(const std::string &command,
                                const Result<nlohmann::ordered_json> &result) {
    // The page calls `start_server` as soon as its claim is granted, when it starts on open
    // at all; the first start answered after the claim is that one.
    if (command == "claim_start_on_open") {
        if (result && *result == true) {
            m_start_on_open_claimed = true;
        }
    } else if (command == "start_server" && m_start_on_open_claimed.exchange(false) && !result) {
        m_backend.app().host->notify_user(start_on_open_failed_title, result.error());
    }
}

void Bridge::answer(const std::vector<int> &ids, const std::string &command,
                    const std::string &args_json) {
    bool ok = false;
    std::string value;
    const auto parsed = nlohmann::json::parse(args_json, nullptr, false);
    if (parsed.is_discarded()) {
        value = nlohmann::json("invalid args for command " + command + ": not a JSON value").dump();
    } else {
        auto result = m_backend.invoke(command, parsed);
        ok = static_cast<bool>(result);
        const auto &shown = ok ? *result : nlohmann::ordered_json(result.error());
        value = shown.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        note_start_on_open(command, result);
    }
    for (const int id : ids) {
        m_messages.push_answer(id, ok, value);
    }
    m_in_flight -= static_cast<int>(ids.size());
    // Dropped by Qt if the bridge is gone by then.
    QMetaObject::invokeMethod(
        this,
        [this, ok, name = QString::fromStdString(command)] { emit commandAnswered(name, ok); },
        Qt::QueuedConnection);
}

} // namespace orlo::shell
