#include "shell/window_host.h"

#include "common/utf8_path.h"
#include "common/window_channel.h"
#include "platform/foreground.h"
#include "shell/bridge.h"

#include <QCoreApplication>
#include <QProcessEnvironment>

#include <nlohmann/json.hpp>

#include <cstdio>

namespace orlo::shell {
namespace {

constexpr qint64 restart_window_ms = 60000;

QByteArray order_line(const char *order) { return QByteArray(R"({"order":")") + order + "\"}\n"; }

} // namespace

WindowHost::WindowHost(Options options, Bridge &bridge, std::function<bool()> hide_on_close,
                       std::function<void()> close_accepted, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_bridge(bridge),
      m_hide_on_close(std::move(hide_on_close)), m_close_accepted(std::move(close_accepted)) {
    m_idle_close.setSingleShot(true);
    connect(&m_idle_close, &QTimer::timeout, this, [this] {
        if (m_process == nullptr || m_visible || m_want_shown || m_closing) {
            return;
        }
        // A page still waiting for an answer keeps its window program a moment longer.
        if (m_bridge.calls_in_flight() > 0) {
            m_idle_close.start(1000);
            return;
        }
        end_program();
    });
    // A hidden page's work ends with its last answer: a start-up that took long, or a start
    // of the server it made once its claim was answered, still gets the whole hidden lifetime
    // after it.
    connect(&m_bridge, &Bridge::commandAnswered, this, [this] {
        if (m_bridge.calls_in_flight() == 0) {
            arm_idle_close();
        }
    });
    m_connect_deadline.setSingleShot(true);
    connect(&m_connect_deadline, &QTimer::timeout, this, &WindowHost::on_connect_limit);
    m_close_deadline.setSingleShot(true);
    connect(&m_close_deadline, &QTimer::timeout, this, [this] {
        if (m_process == nullptr || !m_closing || m_process->state() == QProcess::NotRunning) {
            return;
        }
        std::fprintf(stderr,
                     "orlo-media-server: the window did not end after it was asked to close; "
                     "ending it\n");
        // Its end arrives as `finished`, which starts a window shown meanwhile.
        m_process->kill();
    });
    connect(&m_bridge, &Bridge::messagesArrived, this, [this](const QString &batch) {
        // Before its page has connected, a window has no one to hand a batch to; the page gets
        // everything kept when it connects.
        if (m_process == nullptr || m_closing || !m_page_connected) {
            return;
        }
        QByteArray line = R"({"batch":)" + batch.toUtf8() + "}\n";
        send_line(line);
    });
}

WindowHost::~WindowHost() { shutdown(std::chrono::milliseconds(2000)); }

qint64 WindowHost::window_process_id() const {
    return m_process != nullptr ? m_process->processId() : 0;
}

void WindowHost::show() {
    if (m_shut_down) {
        return;
    }
    m_want_shown = true;
    m_idle_close.stop();
    // A show asked for by the user starts afresh after the window gave up restarting.
    m_recent_restarts.clear();
    m_connect_retries = 1;
    if (m_process != nullptr && m_closing) {
        // The window comes once the program that is ending has gone, killed if need be.
        return;
    }
    if (m_process == nullptr) {
        launch(true);
        return;
    }
    platform::allow_foreground(static_cast<std::uint64_t>(m_process->processId()));
    send_line(order_line("show"));
}

void WindowHost::close_requested() {
    if (m_hide_on_close()) {
        m_want_shown = false;
        send_line(order_line("hide"));
        arm_idle_close();
    } else {
        m_close_accepted();
    }
}

void WindowHost::start_hidden() {
    if (m_shut_down || m_process != nullptr) {
        return;
    }
    m_connect_retries = 1;
    // Once the page has connected and done its start-up work, a window never shown weighs
    // nothing either: the hidden lifetime counts from there.
    launch(false);
}

void WindowHost::launch(bool shown) {
    m_closing = false;
    m_start_after_close = false;
    m_visible = false;
    m_page_connected = false;
    m_connect_deadline.start(static_cast<int>(m_options.connect_limit.count()));
    m_process = new QProcess(this);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(window_channel::supervisor_variable),
                       QString::number(QCoreApplication::applicationPid()));
    m_process->setProcessEnvironment(environment);
    // Its diagnostics go where ours go; its output is the channel.
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QProcess *process = m_process;
    connect(process, &QProcess::readyReadStandardOutput, this, [this, process] {
        if (process == m_process) {
            on_output();
        }
    });
    connect(process, &QProcess::finished, this, [this, process] {
        if (process == m_process) {
            on_finished();
        }
        process->deleteLater();
    });
    connect(process, &QProcess::started, this, [this, process] {
        if (process == m_process) {
            m_failed_starts.clear();
            m_failed_starts_reported = false;
        }
    });
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            if (process == m_process) {
                on_start_failed(process->errorString());
            }
            process->deleteLater();
        }
    });
    // Where the system reports a failed start inside start() itself (Windows), the handler
    // above has already given this process up when start() returns.
    process->start(m_options.program, {});
    if (process != m_process) {
        return;
    }
    if (shown) {
        platform::allow_foreground(static_cast<std::uint64_t>(process->processId()));
        send_line(order_line("show"));
    }
}

void WindowHost::on_start_failed(const QString &reason) {
    std::fprintf(stderr, "orlo-media-server: cannot start the window: %s\n",
                 reason.toLocal8Bit().constData());
    forget_process();
    // No program ran, so there is nothing to restart: starting it again at once would fail the
    // same way. The next show tries again.
    m_want_shown = false;
    while (!m_failed_starts.empty() && m_failed_starts.front().elapsed() > restart_window_ms) {
        m_failed_starts.pop_front();
    }
    QElapsedTimer now;
    now.start();
    m_failed_starts.push_back(now);
    emit startFailed(reason);
    if (!m_failed_starts_reported &&
        static_cast<int>(m_failed_starts.size()) >= m_options.restarts_per_minute) {
        m_failed_starts_reported = true;
        emit startsKeepFailing(reason);
    }
}

void WindowHost::forget_process() {
    m_process = nullptr;
    m_visible = false;
    m_page_connected = false;
    m_closing = false;
    m_start_after_close = false;
    m_idle_close.stop();
    m_connect_deadline.stop();
    m_close_deadline.stop();
    answer_save_requests_as_cancelled();
}

void WindowHost::send_line(const QByteArray &line) {
    if (m_process != nullptr && m_process->state() != QProcess::NotRunning) {
        m_process->write(line);
    }
}

void WindowHost::on_output() {
    while (m_process != nullptr && m_process->canReadLine()) {
        const QByteArray line = m_process->readLine();
        on_message(line);
    }
}

void WindowHost::on_message(const QByteArray &line) {
    const auto message =
        nlohmann::json::parse(line.constData(), line.constData() + line.size(), nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        return;
    }
    if (const auto call = message.find("call"); call != message.end()) {
        const auto command = message.find("command");
        if (!call->is_number_integer() || command == message.end() || !command->is_string()) {
            return;
        }
        const auto args = message.find("args");
        const std::string args_json = args == message.end() ? "null" : args->dump();
        m_bridge.invoke(call->get<int>(), QString::fromStdString(command->get<std::string>()),
                        QString::fromStdString(args_json));
        return;
    }
    if (message.contains("ack")) {
        m_bridge.acknowledge();
        return;
    }
    if (const auto page = message.find("page"); page != message.end() && page->is_string()) {
        if (*page == "connected") {
            m_page_connected = true;
            m_connect_deadline.stop();
            m_bridge.pageConnected();
            arm_idle_close();
        } else if (*page == "loaded") {
            emit pageLoaded();
        }
        return;
    }
    if (const auto window = message.find("window");
        window != message.end() && window->is_string()) {
        if (*window == "close-requested") {
            close_requested();
        } else if (*window == "shown") {
            m_visible = true;
            m_idle_close.stop();
        } else if (*window == "hidden") {
            m_visible = false;
            arm_idle_close();
        }
        return;
    }
    if (const auto chosen = message.find("chosen-save-path");
        chosen != message.end() && chosen->is_object()) {
        const auto id = chosen->find("id");
        if (id == chosen->end() || !id->is_number_integer()) {
            return;
        }
        const auto request = m_save_requests.find(id->get<int>());
        if (request == m_save_requests.end()) {
            return;
        }
        auto done = std::move(request->second);
        m_save_requests.erase(request);
        const auto path = chosen->find("path");
        if (path != chosen->end() && path->is_string() && !path->get<std::string>().empty()) {
            done(path_from_utf8(path->get<std::string>()));
        } else {
            done(std::nullopt);
        }
    }
}

void WindowHost::arm_idle_close() {
    // Before its page has connected, a program may still be loading it (a cold start, a slow
    // disk): the connect limit watches it instead.
    if (m_process != nullptr && m_page_connected && !m_closing && !m_want_shown && !m_visible) {
        m_idle_close.start(static_cast<int>(m_options.hidden_lifetime.count()));
    }
}

void WindowHost::end_program() {
    m_closing = true;
    m_idle_close.stop();
    m_connect_deadline.stop();
    send_line(order_line("close"));
    if (m_process != nullptr) {
        m_process->closeWriteChannel();
    }
    m_close_deadline.start(static_cast<int>(m_options.close_grace.count()));
}

void WindowHost::on_connect_limit() {
    if (m_process == nullptr || m_page_connected || m_closing || m_shut_down) {
        return;
    }
    const bool again = m_connect_retries > 0;
    const QString limit =
        QString::number(static_cast<double>(m_options.connect_limit.count()) / 1000.0);
    QString notice = QStringLiteral("The panel's window did not finish loading within %1 s and "
                                    "was ended. ")
                         .arg(limit);
    if (again) {
        --m_connect_retries;
        notice += QStringLiteral("Starting it once more.");
    } else {
        // The window stays away until the user asks for it.
        m_want_shown = false;
        notice += QStringLiteral("Choose Show Media Server to open it again.");
    }
    std::fprintf(stderr, "orlo-media-server: %s\n", notice.toLocal8Bit().constData());
    if (m_options.log_notice) {
        m_options.log_notice(notice);
    }
    end_program();
    m_start_after_close = again;
}

void WindowHost::on_finished() {
    const bool asked_to_end = m_closing;
    const bool start_again = m_start_after_close;
    forget_process();
    if (m_shut_down) {
        return;
    }
    if (asked_to_end) {
        // Shown while it was ending, or ended for a page that did not connect.
        if (m_want_shown || start_again) {
            launch(m_want_shown);
        }
        return;
    }
    if (!m_want_shown) {
        // Hidden and gone: the next show starts it again.
        return;
    }
    while (!m_recent_restarts.empty() && m_recent_restarts.front().elapsed() > restart_window_ms) {
        m_recent_restarts.pop_front();
    }
    if (static_cast<int>(m_recent_restarts.size()) >= m_options.restarts_per_minute) {
        m_want_shown = false;
        emit restartsExhausted();
        return;
    }
    QElapsedTimer now;
    now.start();
    m_recent_restarts.push_back(now);
    launch(true);
}

void WindowHost::begin_shutdown() {
    if (m_shut_down) {
        return;
    }
    m_shut_down = true;
    m_idle_close.stop();
    m_connect_deadline.stop();
    m_close_deadline.stop();
    answer_save_requests_as_cancelled();
    if (m_process != nullptr && m_process->state() != QProcess::NotRunning) {
        m_process->write(order_line("close"));
        m_process->closeWriteChannel();
    }
}

void WindowHost::shutdown(std::chrono::milliseconds grace) {
    begin_shutdown();
    QProcess *process = m_process;
    m_process = nullptr;
    if (process == nullptr) {
        return;
    }
    if (process->state() != QProcess::NotRunning &&
        !process->waitForFinished(static_cast<int>(grace.count()))) {
        process->kill();
        process->waitForFinished(-1);
    }
    delete process;
}

void WindowHost::choose_save_path(const std::string &suggested_name,
                                  std::function<void(std::optional<std::filesystem::path>)> done) {
    if (m_process == nullptr || m_closing) {
        done(std::nullopt);
        return;
    }
    const int id = m_next_save_request++;
    m_save_requests.emplace(id, std::move(done));
    nlohmann::json order = nlohmann::json::object();
    order["order"] = "choose-save-path";
    order["id"] = id;
    order["suggestedName"] = suggested_name;
    send_line(QByteArray::fromStdString(
        order.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"));
}

void WindowHost::answer_save_requests_as_cancelled() {
    auto requests = std::move(m_save_requests);
    m_save_requests.clear();
    for (auto &[id, done] : requests) {
        (void)id;
        done(std::nullopt);
    }
}

} // namespace orlo::shell
