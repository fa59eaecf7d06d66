#include "window/link_policy.h"
#include "window/web_window.h"
#include "window_test_support.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace orlo::window {
namespace {

using test::wait_until;

bool load(QWebEnginePage &page, const QUrl &url) {
    auto ok = std::make_shared<std::optional<bool>>();
    const auto connection =
        QObject::connect(&page, &QWebEnginePage::loadFinished, [ok](bool loaded) { *ok = loaded; });
    page.load(url);
    wait_until([&] { return ok->has_value(); });
    QObject::disconnect(connection);
    return ok->value_or(false);
}

QVariant run(QWebEnginePage &page, const QString &script) {
    auto result = std::make_shared<std::optional<QVariant>>();
    page.runJavaScript(script, [result](const QVariant &value) { *result = value; });
    EXPECT_TRUE(wait_until([&] { return result->has_value(); })) << script.toStdString();
    return result->value_or(QVariant());
}

TEST(Links, AScriptsClickOnANewWindowLinkOpensNothing) {
    QWebEngineProfile profile;
    std::vector<QUrl> opened;
    PanelPage page(&profile, QWebEngineScript(), [&](const QUrl &url) { opened.push_back(url); });
    // Scripts may open windows here, so that the request reaches the page and only its own
    // rule, that the user must have acted, stands between a script and the system's browser.
    page.settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);
    std::vector<QUrl> requested;
    QObject::connect(&page, &QWebEnginePage::newWindowRequested,
                     [&](QWebEngineNewWindowRequest &request) {
                         EXPECT_FALSE(request.isUserInitiated());
                         requested.push_back(request.requestedUrl());
                     });
    ASSERT_TRUE(load(page, panel_page_url()));

    run(page, QStringLiteral("const link = document.createElement('a');"
                             "link.href = 'http://127.0.0.1:9/from-a-script';"
                             "link.target = '_blank';"
                             "document.body.append(link);"
                             "link.click();"
                             "link.dispatchEvent(new MouseEvent('click', {ctrlKey: true}));"
                             "window.open('https://127.0.0.1:9/opened');"
                             "true"));
    ASSERT_TRUE(wait_until([&] { return requested.size() >= 3; }, 20000))
        << "new-window requests seen: " << requested.size();
    // Whatever else is still on its way is let through before judging.
    run(page, QStringLiteral("true"));
    EXPECT_EQ(requested[0], QUrl(QStringLiteral("http://127.0.0.1:9/from-a-script")));
    EXPECT_TRUE(opened.empty()) << opened.front().toString().toStdString();
    EXPECT_EQ(page.url(), panel_page_url());
}

// Loads the panel file without a content policy on `profile` and asks it for an image and a
// fetch from `server`. Answers once both have settled or the server got a connection.
struct Probe {
    bool connected = false;
    QString outcome;
};

Probe probe_remote(QWebEngineProfile &profile, QTcpServer &server) {
    QWebEnginePage page(&profile);
    // Local files may reach remote ones here: only the interceptor stands in the way.
    page.settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
    EXPECT_TRUE(load(page, QUrl(QStringLiteral("qrc:/ui/window-test/no_policy.html"))));
    const QString base =
        QStringLiteral("http://127.0.0.1:%1").arg(QString::number(server.serverPort()));
    run(page, QStringLiteral("window.settled = [];"
                             "const image = new Image();"
                             "image.onload = () => settled.push('image loaded');"
                             "image.onerror = () => settled.push('image failed');"
                             "image.src = '%1/image.png';"
                             "fetch('%1/data').then(() => settled.push('fetch answered'),"
                             "  () => settled.push('fetch failed'));"
                             "true")
                  .arg(base));
    Probe probe;
    wait_until([&] {
        probe.connected =
            probe.connected || server.hasPendingConnections() || server.waitForNewConnection(0);
        if (probe.connected) {
            return true;
        }
        probe.outcome = run(page, QStringLiteral("settled.slice().sort().join(', ')")).toString();
        return probe.outcome.count(QLatin1Char(',')) == 1;
    });
    return probe;
}

TEST(Links, TheInterceptorKeepsThePageFromReachingAnythingButItsOwnFiles) {
    {
        // Without the interceptor the requests do reach the server: the probe can see them.
        QTcpServer server;
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
        QWebEngineProfile open_profile;
        const Probe probe = probe_remote(open_profile, server);
        EXPECT_TRUE(probe.connected) << probe.outcome.toStdString();
    }

    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QWebEngineProfile profile;
    PanelOnlyInterceptor interceptor;
    profile.setUrlRequestInterceptor(&interceptor);
    const Probe probe = probe_remote(profile, server);
    EXPECT_FALSE(probe.connected);
    EXPECT_EQ(probe.outcome, "fetch failed, image failed");
    EXPECT_FALSE(server.hasPendingConnections());
}

} // namespace
} // namespace orlo::window
