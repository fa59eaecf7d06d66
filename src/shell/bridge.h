#pragma once

#include <QObject>
#include <QString>

#include <string>

namespace orlo {
class Backend;
}

namespace orlo::shell {

class CommandRunner;
class EventBatcher;

// The object the page reaches over the web channel. The injected shim turns it into
// `window.orloBridge`: each invoke carries an id, and the answer comes back later, in the same
// ordered stream as the page events (`messagesArrived`), so the UI thread never waits on a
// command body and an answer never overtakes the events sent before it.
class Bridge : public QObject {
    Q_OBJECT

  public:
    Bridge(Backend &backend, CommandRunner &runner, EventBatcher &messages,
           QObject *parent = nullptr);

    // Runs `command` with the arguments in `args_json` ("null" when there are none) on the
    // command thread, then queues the answer: ok with the result's JSON, or not ok with the
    // error as a JSON string. UI thread (the web channel calls it there).
    Q_INVOKABLE void invoke(int id, const QString &command, const QString &args_json);

    // The page has handled a batch of `messagesArrived`; the next one may follow.
    Q_INVOKABLE void acknowledge();

    // The page has connected to the channel (a load or a reload).
    Q_INVOKABLE void pageConnected();

  signals:
    // A batch of page events and answers, see EventBatcher::batchReady.
    void messagesArrived(const QString &batch_json);
    // Each time a command has been answered, for observers inside the application (the
    // start-up benchmark). UI thread.
    void commandAnswered(const QString &command, bool ok);

  private:
    // Runs the body on the calling thread and queues its answer.
    void answer(int id, const std::string &command, const std::string &args_json);

    Backend &m_backend;
    CommandRunner &m_runner;
    EventBatcher &m_messages;
};

} // namespace orlo::shell
