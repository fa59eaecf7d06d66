/*
 * Checks the tray's menu, icon and tooltip, and a storage label that worker threads may change.
 * Both tests drive a real Tray by triggering its actions, emitting the icon's signal or setting
 * the label's text, then look at the callbacks' counters or the label. Menu entries are found by
 * position, so a change in their order must be followed in both tests. Text set on another thread
 * shows up only once this thread processes events.
 */
#include "shell/tray.h"

#include <QAction>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QPointer>
#include <gtest/gtest.h>

#include <thread>

namespace orlo::shell {
namespace {

// Counts queued calls delivered anywhere in the application.
class EventCounter : public QObject {
  public:
    int meta_calls = 0;
    bool eventFilter(QObject *, QEvent *event) override {
        // Qt delivers queued signals and queued invocations as MetaCall events.
        if (event->type() == QEvent::MetaCall) {
            ++meta_calls;
        }
        // False passes the event on to its receiver, so counting does not disturb delivery.
        return false;
    }
};

QIcon some_icon() {
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::darkGreen);
    return QIcon(pixmap);
}

TEST(Tray, MenuHoldsTheStorageLabelShowAndQuitWithTheirIdsAndStates) {
    int shown = 0;
    int quits = 0;
    Tray tray(
        some_icon(), [&] { ++shown; }, [&] { ++quits; });

    struct Item {
        QString id;
        QString text;
        bool separator;
        bool enabled;
        // Compares all four fields, which lets the whole menu be checked, order included, with one
        // vector comparison.
        bool operator==(const Item &) const = default;
    };
    const std::vector<Item> expected = {
        {"storage", "Storage: calculating...", false, false},
        {"", "", true, true},
        {"show", "Show Media Server", false, true},
        {"", "", true, true},
        {"quit", "Quit", false, true},
    };
    std::vector<Item> items;
    for (QAction *action : tray.menu().actions()) {
        items.push_back(
            {action->objectName(), action->text(), action->isSeparator(), action->isEnabled()});
        EXPECT_TRUE(action->shortcut().isEmpty()) << action->objectName().toStdString();
    }
    // The lambda runs only when the check fails; the first entry would then read
    // "[storage|Storage: calculating...||off] ".
    EXPECT_TRUE(items == expected) << [&] {
        std::string seen;
        for (const Item &item : items) {
            seen += '[';
            seen += item.id.toStdString();
            seen += '|';
            seen += item.text.toStdString();
            seen += item.separator ? "|sep|" : "||";
            seen += item.enabled ? "on] " : "off] ";
        }
        return seen;
    }();
    EXPECT_EQ(tray.icon().toolTip(), "Tavrin Media Server");
    EXPECT_EQ(tray.icon().objectName(), "main-tray");
    tray.set_status_line("Streaming to 2 viewers");
    EXPECT_EQ(tray.icon().toolTip(), "Tavrin Media Server\nStreaming to 2 viewers");
    // A new status replaces the second line of the tooltip rather than adding a third.
    tray.set_status_line("Stopped");
    EXPECT_EQ(tray.icon().toolTip(), "Tavrin Media Server\nStopped");

    // Index 2 is show and 4 is quit, since the separators at 1 and 3 count as actions too.
    tray.menu().actions()[2]->trigger();
    EXPECT_EQ(shown, 1);
    emit tray.icon().activated(QSystemTrayIcon::Trigger);
    EXPECT_EQ(shown, 2);
    // Right clicks open the menu and double clicks do nothing of their own.
    emit tray.icon().activated(QSystemTrayIcon::Context);
    emit tray.icon().activated(QSystemTrayIcon::DoubleClick);
    emit tray.icon().activated(QSystemTrayIcon::MiddleClick);
    EXPECT_EQ(shown, 2);
    EXPECT_EQ(quits, 0);
    tray.menu().actions()[4]->trigger();
    EXPECT_EQ(quits, 1);
}

TEST(Tray, TheStorageLabelIsSetFromAnyThreadAndOutlivesTheTray) {
    auto tray = std::make_unique<Tray>(
        some_icon(), [] {}, [] {});
    std::shared_ptr<TrayItem> item = tray->storage_item();
    std::thread worker([item] { item->set_text("Storage: 1.2 GB / 10 GB"); });
    // After the join the text has been set, so the loop below waits only for its delivery.
    worker.join();
    QElapsedTimer timer;
    timer.start();
    QAction *label = tray->menu().actions()[0];
    while (label->text() != "Storage: 1.2 GB / 10 GB" && timer.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_EQ(label->text(), "Storage: 1.2 GB / 10 GB");
    EXPECT_FALSE(label->isEnabled());

    // A change posted just before the tray goes is dropped with its menu item, and one made
    // after it is gone posts nothing: no event may reach any object once the tray is destroyed.
    item->set_text("Storage: posted before the end");
    // QPointer turns null when the action is destroyed, whereas label would dangle after the
    // reset.
    QPointer<QAction> watched = label;
    tray.reset();
    EXPECT_TRUE(watched.isNull());
    EventCounter counter;
    // Installed only after the tray is gone, so events handled during its destruction are not
    // counted.
    QCoreApplication::instance()->installEventFilter(&counter);
    std::thread late([item] { item->set_text("Storage: after the tray"); });
    late.join();
    item->set_text("Storage: after the tray, from the UI thread");
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCoreApplication::instance()->removeEventFilter(&counter);
    EXPECT_EQ(counter.meta_calls, 0);
    // Both threads' copies went with their lambdas, so a count of one means the tray gave up its
    // share as well.
    EXPECT_EQ(item.use_count(), 1);
}

} // namespace
} // namespace orlo::shell
