#pragma once

#include "core/host.h"

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

namespace orlo::shell {

class TrayStorageItem;

// The tray icon "main-tray" with its menu: the storage label (disabled), "Show Media Server"
// and "Quit". A left click on the icon shows the window.
class Tray : public QObject {
    Q_OBJECT

  public:
    Tray(const QIcon &icon, std::function<void()> show_window, std::function<void()> quit,
         QObject *parent = nullptr);
    ~Tray() override;

    // The storage item as the core sees it: set_text from any thread, never blocking. It
    // stays valid after the tray is gone and then changes nothing.
    std::shared_ptr<TrayItem> storage_item() const;

    // Tells the user in a notification that MediaMTX stopped, with its exit line.
    void notify_server_ended(const QString &exit_line);
    // Sets the tool tip's second line, under the product's name: how the stream is doing.
    void set_status_line(const QString &line);

    // Shows a warning notification headed `title`.
    void notify(const QString &title, const QString &text);

    QMenu &menu() { return m_menu; }
    QSystemTrayIcon &icon() { return m_icon; }

  private:
    void on_menu_item(const QString &id);

    QMenu m_menu;
    QSystemTrayIcon m_icon;
    std::shared_ptr<TrayStorageItem> m_storage_item;
    std::function<void()> m_show_window;
    std::function<void()> m_quit;
};

} // namespace orlo::shell
