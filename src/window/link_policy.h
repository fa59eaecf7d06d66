#pragma once

#include <QUrl>
#include <QWebEngineUrlRequestInterceptor>

namespace orlo::window {

// The one place the panel's page is served from. It never changes between versions, because
// the page's local storage (settings and keys) belongs to this origin.
inline const QUrl &panel_page_url() {
    static const QUrl url(QStringLiteral("qrc:/ui/index.html"));
    return url;
}

// Whether `url` is one of the panel's own files: the only thing the window ever shows.
bool is_panel_url(const QUrl &url);

// Whether a link to `url` may be handed to the system's default handler: http, https,
// mailto and tel. Anything else a link points to is dropped.
bool is_handed_to_system(const QUrl &url);

// The page loads only its own files: a request for anything else never leaves the profile.
class PanelOnlyInterceptor : public QWebEngineUrlRequestInterceptor {
  public:
    void interceptRequest(QWebEngineUrlRequestInfo &info) override;
};

} // namespace orlo::window
