#include "shell/tray.h"

#include <QAction>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <gtest/gtest.h>

#include <thread>

namespace orlo::shell {
namespace {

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
    };
    std::vector<Item> items;
    for (QAction *action : tray.menu().actions()) {
        items.push_back(
            {action->objectName(), action->text(), action->isSeparator(), action->isEnabled()});
        EXPECT_TRUE(action->shortcut().isEmpty());
    }
    ASSERT_EQ(items.size(), 5U);
    EXPECT_EQ(items[0].id, "storage");
    EXPECT_EQ(items[0].text, "Storage: calculating...");
    EXPECT_FALSE(items[0].enabled);
    EXPECT_TRUE(items[1].separator);
    EXPECT_EQ(items[2].id, "show");
    EXPECT_EQ(items[2].text, "Show Media Server");
    EXPECT_TRUE(items[2].enabled);
    EXPECT_TRUE(items[3].separator);
    EXPECT_EQ(items[4].id, "quit");
    EXPECT_EQ(items[4].text, "Quit");
    EXPECT_TRUE(items[4].enabled);
    EXPECT_EQ(tray.icon().toolTip(), "Tavrin Media Server");
    EXPECT_EQ(tray.icon().objectName(), "main-tray");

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
    worker.join();
    QElapsedTimer timer;
    timer.start();
    QAction *label = tray->menu().actions()[0];
    while (label->text() != "Storage: 1.2 GB / 10 GB" && timer.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_EQ(label->text(), "Storage: 1.2 GB / 10 GB");
    EXPECT_FALSE(label->isEnabled());

    tray.reset();
    std::thread late([item] { item->set_text("Storage: after the tray"); });
    late.join();
    QCoreApplication::processEvents();
}

} // namespace
} // namespace orlo::shell
