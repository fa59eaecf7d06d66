/*
 * Runs a table of addresses through the two predicates of the link policy, is_panel_url and
 * is_handed_to_system; a row with both false is an address that is neither shown nor passed on.
 */
#include "window/link_policy.h"

#include <gtest/gtest.h>

namespace orlo::window {
namespace {

TEST(LinkPolicy, OnlyThePanelsOwnFilesAreShownAndOnlyWebMailAndPhoneLinksLeave) {
    const struct {
        const char *url;
        bool panel;
        bool handed;
    } cases[] = {
        {"qrc:/ui/index.html", true, false},
        {"qrc:/ui/app.js", true, false},
        {"qrc:/ui/../shell/bridge_shim.js", false, false},
        {"qrc:/shell/bridge_shim.js", false, false},
        {"qrc://elsewhere/ui/index.html", false, false},
        {"https://tavrin.example/guides/recording", false, true},
        {"http://127.0.0.1:8889/orloms", false, true},
        {"HTTPS://EXAMPLE.ORG/", false, true},
        {"mailto:help@tavrin.example", false, true},
        {"tel:+441234567", false, true},
        {"file:///etc/passwd", false, false},
        {"javascript:alert(1)", false, false},
        {"data:text/html,<p>x</p>", false, false},
        {"ftp://example.org/", false, false},
        {"about:blank", false, false},
        {"", false, false},
    };
    for (const auto &c : cases) {
        // QUrl lowercases the scheme, so "HTTPS:" counts as https. It keeps ".." in the path, so
        // "/ui/../shell/bridge_shim.js" starts with "/ui/" yet has to be refused.
        const QUrl url(QString::fromUtf8(c.url));
        EXPECT_EQ(is_panel_url(url), c.panel) << c.url;
        EXPECT_EQ(is_handed_to_system(url), c.handed) << c.url;
    }
    EXPECT_TRUE(is_panel_url(panel_page_url()));
}

} // namespace
} // namespace orlo::window
