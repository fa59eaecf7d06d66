#include "shell/bridge.h"

#include "core/commands.h"
#include "shell/command_runner.h"
#include "shell/event_batcher.h"

#include <nlohmann/json.hpp>

namespace orlo::shell {

Bridge::Bridge(Backend &backend, CommandRunner &runner, EventBatcher &messages, QObject *parent)
    : QObject(parent), m_backend(backend), m_runner(runner), m_messages(messages) {
    connect(&m_messages, &EventBatcher::batchReady, this, &Bridge::messagesArrived);
}

void Bridge::invoke(int id, const QString &command, const QString &args_json) {
    std::string name = command.toStdString();
    std::string args = args_json.toStdString();
    // The minimize-to-tray option is read by the window's close handler on this thread. Set
    // here at once, it holds from the moment the user ticks it, even while a slow body (a
    // status poll waiting on its time-outs) keeps the command thread busy. Its body only
    // takes the flag's own lock, so it cannot overlap any other body's work.
    if (name == "set_minimize_to_tray") {
        answer(id, name, args);
        return;
    }
    m_runner.post(
        [this, id, name = std::move(name), args = std::move(args)] { answer(id, name, args); });
}

void Bridge::acknowledge() { m_messages.acknowledge(); }

void Bridge::pageConnected() { m_messages.reset(); }

void Bridge::answer(int id, const std::string &command, const std::string &args_json) {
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
    }
    m_messages.push_answer(id, ok, std::move(value));
    // Dropped by Qt if the bridge is gone by then.
    QMetaObject::invokeMethod(
        this,
        [this, ok, name = QString::fromStdString(command)] { emit commandAnswered(name, ok); },
        Qt::QueuedConnection);
}

} // namespace orlo::shell
