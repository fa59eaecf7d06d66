#include "shell/bridge.h"

#include "core/commands.h"
#include "shell/command_runner.h"

#include <nlohmann/json.hpp>

namespace orlo::shell {

Bridge::Bridge(Backend &backend, CommandRunner &runner, QObject *parent)
    : QObject(parent), m_backend(backend), m_runner(runner) {}

void Bridge::invoke(int id, const QString &command, const QString &args_json) {
    m_runner.post([this, id, command = command.toStdString(), args = args_json.toStdString()] {
        bool ok = false;
        std::string answer;
        const auto parsed = nlohmann::json::parse(args, nullptr, false);
        if (parsed.is_discarded()) {
            answer =
                nlohmann::json("invalid args for command " + command + ": not a JSON value").dump();
        } else {
            auto result = m_backend.invoke(command, parsed);
            ok = static_cast<bool>(result);
            const auto &value = ok ? *result : nlohmann::ordered_json(result.error());
            answer = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        }
        // Queued to the UI thread; dropped by Qt if the bridge is gone by then.
        QMetaObject::invokeMethod(
            this,
            [this, id, ok, text = QString::fromStdString(answer), name = command] {
                emit answered(id, ok, text);
                emit commandAnswered(QString::fromStdString(name), ok);
            },
            Qt::QueuedConnection);
    });
}

} // namespace orlo::shell
