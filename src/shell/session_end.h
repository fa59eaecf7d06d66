#pragma once

#include <QAbstractNativeEventFilter>
#include <QWidget>

#include <functional>
#include <memory>

namespace orlo::shell {

// Windows ends a program at log-off and shut-down as soon as it has answered WM_ENDSESSION, so
// work that must happen before the process ends (MediaMTX stopped in order, its configuration
// file removed) cannot wait for the event loop to return: it runs here, inside that message,
// before the toolkit's own quit. A hidden top-level window of our own receives the message
// (message-only windows, like the tray's, do not). Elsewhere the session's end reaches the
// application as an ordinary quit, and this filter never fires.
class SessionEndFilter : public QAbstractNativeEventFilter {
  public:
    explicit SessionEndFilter(std::function<void()> on_session_end);
    ~SessionEndFilter() override;

    bool nativeEventFilter(const QByteArray &event_type, void *message, qintptr *result) override;

  private:
    std::function<void()> m_on_session_end;
    std::unique_ptr<QWidget> m_receiver;
};

} // namespace orlo::shell
