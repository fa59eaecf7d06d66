/*
 * Joins the page's script to the supervisor's messages: one function assembles the script injected
 * into the page, and the object behind it turns what the page calls into JSON messages for the
 * sink and passes batches back as a signal, still as text.
 */
#include "window/bridge.h"

#include "window/channel.h"

#include <QFile>

#include <cstdio>
#include <utility>

namespace orlo::window {
namespace {

// A resource that cannot be opened gives an empty string, so the script is then built without that
// part and no error is raised.
QString read_resource(const QString &name) {
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

} // namespace

QWebEngineScript bridge_script() {
    QWebEngineScript script;
    script.setName(QStringLiteral("orlo-bridge"));
    script.setSourceCode(read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js")) +
                         QStringLiteral("\n") +
                         read_resource(QStringLiteral(":/window/bridge_shim.js")));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    return script;
}

Bridge::Bridge(Sink sink, QObject *parent) : QObject(parent), m_sink(std::move(sink)) {}

void Bridge::invoke(int id, const QString &command, const QString &args_json) {
    // With exceptions off, bad text yields a discarded value instead of a throw; "null" parses to
    // JSON null and is passed on.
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
