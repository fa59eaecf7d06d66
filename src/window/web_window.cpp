#include "window/web_window.h"

#include "window/host_system.h"
#include "window/link_policy.h"

#include <QAction>
#include <QCloseEvent>
#include <QMenu>
#include <QVBoxLayout>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <cstdio>

namespace orlo::window {

PanelPage::PanelPage(QWebEngineProfile *profile, const QWebEngineScript &script,
                     UrlOpener open_external, QObject *parent)
    : QWebEnginePage(profile, parent), m_open_external(std::move(open_external)) {
    // The page's own script collection, not the profile's: on the engine we build with, a page
    // loaded again in a new renderer after a crash comes up without the profile's scripts, and
    // so without its bridge.
    scripts().insert(script);
    // A link with target "_blank", or any link clicked with Ctrl or Shift, asks for a new
    // window. None opens here: a click by the user on a web, mail or phone link goes to the
    // system, and everything else (window.open from a script included) is dropped.
    connect(this, &QWebEnginePage::newWindowRequested, this,
            [this](QWebEngineNewWindowRequest &request) {
                if (request.isUserInitiated() && is_handed_to_system(request.requestedUrl())) {
                    m_open_external(request.requestedUrl());
                }
            });
    // The page asks for nothing beyond its own files: no camera, no location, no
    // notifications, no full screen.
    connect(this, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl &origin, Feature feature) {
                setFeaturePermission(origin, feature, PermissionDeniedByUser);
            });
    connect(this, &QWebEnginePage::fullScreenRequested, this,
            [](QWebEngineFullScreenRequest request) { request.reject(); });
    // Without its renderer the view stays blank for good. A fresh load brings the page back;
    // it connects anew and the supervisor gives it the log again. Whatever ended the renderer
    // (a crash, the system's out-of-memory killer, a kill by hand), the answer is the same.
    connect(this, &QWebEnginePage::renderProcessTerminated, this,
            [this](RenderProcessTerminationStatus status, int exit_code) {
                if (!m_reloads) {
                    return;
                }
                std::fprintf(stderr,
                             "orlo-media-server-window: the page's renderer ended (status %d, "
                             "exit code %d); loading the page again\n",
                             static_cast<int>(status), exit_code);
                // Once the engine has finished reporting the end, not from inside its report.
                QMetaObject::invokeMethod(
                    this, [this] { load(panel_page_url()); }, Qt::QueuedConnection);
            });

    QWebEngineSettings *page_settings = settings();
    page_settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    page_settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    page_settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    page_settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    page_settings->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    // The page copies the two keys for the user; it never reads the clipboard.
    page_settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
    page_settings->setAttribute(QWebEngineSettings::JavascriptCanPaste, false);
}

PanelPage::~PanelPage() {
    // The engine may still report its renderer's end while the page is being taken apart.
    m_reloads = false;
    disconnect(this, &QWebEnginePage::renderProcessTerminated, nullptr, nullptr);
}

bool PanelPage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool is_main_frame) {
    (void)type;
    (void)is_main_frame;
    // Nothing but the panel's own files is ever shown. A navigation away is dropped whatever
    // started it: the engine reports a script's `location = ...` as a link click too, so only
    // the new-window path, which knows whether the user acted, hands links to the system.
    return is_panel_url(url);
}

WebWindow::WebWindow(QWebEngineProfile *profile, QWebChannel *channel,
                     const QWebEngineScript &script, UrlOpener open_external,
                     std::function<bool()> tray_available)
    : m_view(new QWebEngineView(this)),
      m_page(new PanelPage(profile, script, std::move(open_external), m_view)),
      m_tray_available(std::move(tray_available)) {
    setObjectName(QStringLiteral("main"));
    setWindowTitle(QStringLiteral("orlo-media-server"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
    m_page->setWebChannel(channel);
    m_view->setPage(m_page);
    // The engine's own menu also offers reload, back, view source and save: none of them has a
    // place in the panel, so only the editing actions stay.
    m_view->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_view, &QWidget::customContextMenuRequested, this, [this](const QPoint &where) {
        QMenu *menu = m_view->createStandardContextMenu();
        menu->setAttribute(Qt::WA_DeleteOnClose);
        const QWebEnginePage::WebAction kept[] = {
            QWebEnginePage::Undo,     QWebEnginePage::Redo,  QWebEnginePage::Cut,
            QWebEnginePage::Copy,     QWebEnginePage::Paste, QWebEnginePage::PasteAndMatchStyle,
            QWebEnginePage::SelectAll};
        for (QAction *action : menu->actions()) {
            bool keep = false;
            for (const auto web_action : kept) {
                keep = keep || action == m_page->action(web_action);
            }
            if (!keep && !action->isSeparator()) {
                menu->removeAction(action);
            }
        }
        bool any = false;
        for (QAction *action : menu->actions()) {
            any = any || !action->isSeparator();
        }
        if (any) {
            menu->popup(m_view->mapToGlobal(where));
        } else {
            menu->close();
        }
    });
    resize(800, 600);
    m_page->load(panel_page_url());
}

WebWindow::~WebWindow() {
    m_page->stop_reloading();
    // The page must go before the profile it was made with; the view would delete it later.
    delete m_view;
}

void WebWindow::show_and_focus() {
    if (isMinimized()) {
        setWindowState(windowState() & ~Qt::WindowMinimized);
    }
    show();
    raise();
    activateWindow();
    bring_to_front(*this);
    m_view->setFocus();
}

void WebWindow::hide_to_tray() {
    // Without a tray to bring it back, a hidden window would be lost to the user: it goes to
    // the task bar instead.
    if (m_tray_available()) {
        hide();
    } else {
        showMinimized();
    }
}

void WebWindow::close_for_good() {
    m_closing = true;
    m_page->stop_reloading();
    close();
}

void WebWindow::closeEvent(QCloseEvent *event) {
    if (m_closing) {
        event->accept();
        return;
    }
    event->ignore();
    emit closeRequested();
}

void WebWindow::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    report_visibility();
}

void WebWindow::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    report_visibility();
}

void WebWindow::report_visibility() {
    // A minimised window stays visible in Qt's sense, and so it is not reported as hidden.
    const bool visible = isVisible();
    if (visible != m_reported_visible) {
        m_reported_visible = visible;
        emit visibilityChanged(visible);
    }
}

} // namespace orlo::window
