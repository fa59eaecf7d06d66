#pragma once

#include <QWebEnginePage>
#include <QWidget>

#include <functional>

class QWebEngineProfile;
class QWebEngineView;
class QWebChannel;

namespace orlo::shell {

// Hands a link to the system's default handler (the browser, the mail program, ...).
using UrlOpener = std::function<void(const QUrl &)>;

// The page object of the window: it shows the panel's own files and nothing else. A link the
// user opens in a new window (target "_blank", or a click with Ctrl or Shift) goes to the
// system's handler (http, https, mailto, tel) or nowhere; new windows never open inside the
// application, and the window never navigates away.
class PanelPage : public QWebEnginePage {
    Q_OBJECT

  public:
    PanelPage(QWebEngineProfile *profile, UrlOpener open_external, QObject *parent = nullptr);

  protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool is_main_frame) override;

  private:
    UrlOpener m_open_external;
};

// The window labelled "main": the panel's page at 800 x 600. A close request asks
// `hide_instead_of_close` whether to hide the window instead (the minimize-to-tray option);
// an accepted close calls `on_closed`, which ends the application.
class WebWindow : public QWidget {
    Q_OBJECT

  public:
    WebWindow(QWebEngineProfile *profile, QWebChannel *channel, UrlOpener open_external,
              std::function<bool()> hide_instead_of_close, std::function<void()> on_closed);
    ~WebWindow() override;

    // Makes the window visible, raises it and gives it the input focus.
    void show_and_focus();

    // From now on a close request closes, whatever the option says: the application is ending.
    void set_quitting() { m_quitting = true; }

    PanelPage *page() const { return m_page; }

  protected:
    void closeEvent(QCloseEvent *event) override;

  private:
    QWebEngineView *m_view;
    PanelPage *m_page;
    std::function<bool()> m_hide_instead_of_close;
    std::function<void()> m_on_closed;
    bool m_quitting = false;
};

} // namespace orlo::shell
