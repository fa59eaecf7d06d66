#pragma once

#include <QObject>
#include <QString>

namespace orlo {
class Backend;
}

namespace orlo::shell {

class CommandRunner;

// The object the page reaches over the web channel. The injected shim turns it into
// `window.orloBridge`: each invoke carries an id, and the answer comes back later through
// `answered` with the same id, so the UI thread never waits on a command body.
class Bridge : public QObject {
    Q_OBJECT

  public:
    Bridge(Backend &backend, CommandRunner &runner, QObject *parent = nullptr);

    // Runs `command` with the arguments in `args_json` ("null" when there are none) on the
    // command thread, then emits `answered`: ok with the result's JSON text, or not ok with
    // the error as a JSON string.
    Q_INVOKABLE void invoke(int id, const QString &command, const QString &args_json);

  signals:
    void answered(int id, bool ok, const QString &json);
    // Alongside `answered`, for observers inside the application (the start-up benchmark).
    void commandAnswered(const QString &command, bool ok);
    // A batch of page events, see EventBatcher::batchReady.
    void eventsArrived(const QString &batch_json);

  private:
    Backend &m_backend;
    CommandRunner &m_runner;
};

} // namespace orlo::shell
