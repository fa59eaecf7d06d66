#include "window/link_policy.h"

namespace orlo::window {

bool is_panel_url(const QUrl &url) {
    // No host, no user, no port: "qrc://evil/ui/..." is not ours even though its path is.
    // "/ui/../x" is not inside the folder, whatever its text starts with.
    return url.isValid() && url.scheme() == QLatin1String("qrc") && url.authority().isEmpty() &&
           url.adjusted(QUrl::NormalizePathSegments).path().startsWith(QLatin1String("/ui/"));
}

bool is_handed_to_system(const QUrl &url) {
    if (!url.isValid()) {
        return false;
    }
    const QString scheme = url.scheme();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
           scheme == QLatin1String("mailto") || scheme == QLatin1String("tel");
}

void PanelOnlyInterceptor::interceptRequest(QWebEngineUrlRequestInfo &info) {
    if (!is_panel_url(info.requestUrl())) {
        info.block(true);
    }
}

} // namespace orlo::window
