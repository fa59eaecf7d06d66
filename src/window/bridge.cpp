#include "window/bridge.h"

#include "window/channel.h"

#include <cstdio>
#include <utility>

namespace orlo::window {

Bridge::Bridge(Sink sink, QObject *parent) : QObject(parent), m_sink(std::move(sink)) {}

void Bridge::invoke(int id, const QString &command, const QString &args_json) {
    auto args = nlohmann::ordered_json::parse(args_json.toStdString(), nullptr, false);
    if (args.is_discarded()) {
        std::fprintf(stderr,
                     "orlo-media-server-window: call %d (%s) dropped: its arguments are "
                     "not JSON\n",
                     id, command.toLocal8Bit().constData());
        return;
    }
    m_sink(outgoing::call(id, command, std::move(args)));
}

void Bridge::acknowledge() { m_sink(outgoing::ack()); }

void Bridge::pageConnected() { m_sink(outgoing::page("connected")); }

void Bridge::deliver(const QString &batch_json) { emit messagesArrived(batch_json); }

} // namespace orlo::window
