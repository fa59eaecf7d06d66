/*
 * Runs a callback at most once, from inside native message dispatch, when Windows ends the
 * session; the filter is registered on construction, so the application object must already exist.
 */
#include "shell/session_end.h"

#include <QCoreApplication>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace orlo::shell {

SessionEndFilter::SessionEndFilter(std::function<void()> on_session_end)
    : m_on_session_end(std::move(on_session_end)) {
#ifdef Q_OS_WIN
    m_receiver = std::make_unique<QWidget>();
    m_receiver->setAttribute(Qt::WA_DontShowOnScreen);
    (void)m_receiver->winId(); // creates the native window, which stays hidden
#endif
    QCoreApplication::instance()->installNativeEventFilter(this);
}

SessionEndFilter::~SessionEndFilter() {
    // The filter may outlive the application object, in which case there is nothing left to
    // unregister from.
    if (QCoreApplication::instance() != nullptr) {
        QCoreApplication::instance()->removeNativeEventFilter(this);
    }
}

bool SessionEndFilter::nativeEventFilter(const QByteArray &event_type, void *message,
                                         qintptr *result) {
    (void)result;
#ifdef Q_OS_WIN
    if (event_type == "windows_generic_MSG") {
        const MSG *msg = static_cast<const MSG *>(message);
        // A wParam of FALSE means the session end was called off, so the callback stays armed for
        // a later one.
        if (msg->message == WM_ENDSESSION && msg->wParam != FALSE && m_on_session_end) {
            // Emptied before the call, so another WM_ENDSESSION, sent to a second top-level window
            // or arriving during the callback, finds nothing to run. A moved-from std::function
            // has an unspecified value, hence the explicit reset.
            const auto on_end = std::move(m_on_session_end);
            m_on_session_end = nullptr;
            on_end();
        }
    }
#else
    (void)event_type;
    (void)message;
#endif
    // The toolkit still gets the message and quits on its own.
    return false;
}

} // namespace orlo::shell
