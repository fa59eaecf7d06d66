#pragma once

#include <QObject>
#include <QString>
#include <QWebEngineScript>

#include <nlohmann/json.hpp>

#include <functional>

namespace orlo::window {

// The web channel's client followed by our shim, which builds `window.orloBridge` on the object
// "orloBackend", for the page's main frame before any of the page's own script runs.
QWebEngineScript bridge_script();

// The object the page reaches over the web channel as "orloBackend"; the injected shim turns it
// into `window.orloBridge`. It only relays: the page's calls, confirmations and connections go
// to the supervisor as messages, and the supervisor's batches (events and answers, in order)
// come back to the page through `messagesArrived`.
class Bridge : public QObject {
    Q_OBJECT

  public:
    // Where the page's messages go (the channel to the supervisor).
    using Sink = std::function<void(const nlohmann::ordered_json &message)>;

    explicit Bridge(Sink sink, QObject *parent = nullptr);

    // The page calls `command` with the arguments in `args_json` ("null" when there are none).
    // Arguments that are not JSON are dropped with a note on standard error: the shim never
    // sends such. UI thread (the web channel calls it there).
    Q_INVOKABLE void invoke(int id, const QString &command, const QString &args_json);

    // The page has handled one batch of `messagesArrived`.
    Q_INVOKABLE void acknowledge();

    // A page has connected to the channel (a load or a reload).
    Q_INVOKABLE void pageConnected();

    // Hands the page a batch from the supervisor: the JSON text of its array. Not reachable
    // from the page. UI thread.
    void deliver(const QString &batch_json);

  signals:
    void messagesArrived(const QString &batch_json);

  private:
    Sink m_sink;
};

} // namespace orlo::window
