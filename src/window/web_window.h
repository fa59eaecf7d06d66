#pragma once

#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWidget>

#include <functional>

class QWebEngineProfile;
class QWebEngineView;
class QWebChannel;

namespace orlo::window {

// Hands a link to the system's default handler (the browser, the mail program, ...).
using UrlOpener = std::function<void(const QUrl &)>;

// The page object of the window: it shows the panel's own files and nothing else. A link the
// user opens in a new window (target "_blank", or a click with Ctrl or Shift) goes to the
// system's handler (http, https, mailto, tel) or nowhere; new windows never open inside the
// program, and the window never navigates away. When its renderer ends (a crash, or the system
// ending it for memory), the page loads again at once.
class PanelPage : public QWebEnginePage {
    Q_OBJECT

  public:
    // `script` runs in every document the page loads, before the document's own scripts.
    PanelPage(QWebEngineProfile *profile, const QWebEngineScript &script, UrlOpener open_external,
              QObject *parent = nullptr);
    ~PanelPage() override;

    // From now on an ended renderer stays ended: the program is closing.
    void stop_reloading() { m_reloads = false; }

  protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool is_main_frame) override;

  private:
    UrlOpener m_open_external;
    bool m_reloads = true;
};

// The window labelled "main": the panel's page at 800 x 600. It starts hidden with the page
// loading. A close by the user is only a request (`closeRequested`): the supervisor decides
// whether the window hides or the program ends.
class WebWindow : public QWidget {
    Q_OBJECT

  public:
    // `tray_available` tells whether a hidden window can be brought back from a tray icon.
    WebWindow(QWebEngineProfile *profile, QWebChannel *channel, const QWebEngineScript &script,
              UrlOpener open_external, std::function<bool()> tray_available);
    ~WebWindow() override;

    // Makes the window visible and not minimised, raises it and gives it the input focus.
    void show_and_focus();

    // Hides the window; without a tray to bring it back from, minimises it instead.
    void hide_to_tray();

    // Closes the window for good, without asking anyone.
    void close_for_good();

    PanelPage *page() const { return m_page; }

  signals:
    // The user asked to close the window (title bar, Alt+F4); it stays as it was.
    void closeRequested();
    // The window was shown or hidden (minimising does not count: the window stays in the
    // task bar).
    void visibilityChanged(bool visible);

  protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

  private:
    void report_visibility();

    QWebEngineView *m_view;
    PanelPage *m_page;
    std::function<bool()> m_tray_available;
    bool m_closing = false;
    bool m_reported_visible = false;
};

} // namespace orlo::window
