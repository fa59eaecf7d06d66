#pragma once

#include "common/result.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orlo {
class Backend;
}

namespace orlo::shell {

class CommandRunner;
class EventBatcher;

// Where the page's calls meet the backend. Each call carries an id, and its answer comes back
// later, in the same ordered stream as the page events (`messagesArrived`), so the UI thread
// never waits on a command body and an answer never overtakes the events sent before it.
//
// A start of the server that the page makes by itself when it opens (it claims the start, then
// calls `start_server`) may happen in a window nobody sees, as at a start with the computer:
// when that start fails, the user is told through the host's notification, with the reason the
// page shows.
//
// The status polls that a page repeats (`storage_status`, `media_status`) never pile up behind
// a slow body: a call that finds one with the same arguments still waiting joins it and gets
// its answer, so the queue holds at most one of each per argument set.
class Bridge : public QObject {
    Q_OBJECT

  public:
    Bridge(Backend &backend, CommandRunner &runner, EventBatcher &messages,
           QObject *parent = nullptr);

    // Runs `command` with the arguments in `args_json` ("null" when there are none) on the
    // command thread, then queues the answer: ok with the result's JSON, or not ok with the
    // error as a JSON string. UI thread.
    void invoke(int id, const QString &command, const QString &args_json);

    // The page has handled a batch of `messagesArrived`; the next one may follow.
    void acknowledge();

    // A page has connected (a load or a reload).
    void pageConnected();

    // Calls made and not yet answered. Any thread.
    int calls_in_flight() const { return m_in_flight.load(); }

  signals:
    // A batch of page events and answers, see EventBatcher::batchReady.
    void messagesArrived(const QString &batch_json);
    // Each time a command has been answered, for observers inside the application (the
    // window's idle time, the start-up benchmark). UI thread.
    void commandAnswered(const QString &command, bool ok);

  private:
    struct WaitingCall {
        std::vector<int> ids;
    };

    // Runs the body on the calling thread and queues its answer to every id.
    void answer(const std::vector<int> &ids, const std::string &command,
                const std::string &args_json);
    // Follows the start the page makes on open and has a failed one told. Command thread.
    void note_start_on_open(const std::string &command,
                            const Result<nlohmann::ordered_json> &result);

    Backend &m_backend;
    CommandRunner &m_runner;
    EventBatcher &m_messages;
    std::atomic<int> m_in_flight{0};
    // The start-on-open was claimed and its start has not been answered yet.
    std::atomic<bool> m_start_on_open_claimed{false};
    std::mutex m_waiting_mutex;
    // Status polls queued and not yet started, by command and arguments.
    std::map<std::string, std::shared_ptr<WaitingCall>> m_waiting;
};

} // namespace orlo::shell
