#include "shell/tray.h"

#include <QAction>
#include <QPointer>

#include <mutex>

namespace orlo::shell {

// Carries label texts from the storage manager's thread to the menu item on the UI thread.
// The lock only guards the pointer: posting the change never waits for the UI thread.
class TrayStorageItem : public TrayItem {
  public:
    explicit TrayStorageItem(QAction *action) : m_action(action) {}

    void set_text(const std::string &text) override {
        std::lock_guard lock(m_mutex);
        if (m_action == nullptr) {
            return;
        }
        QMetaObject::invokeMethod(
            m_action,
            [action = m_action, label = QString::fromStdString(text)] { action->setText(label); },
            Qt::QueuedConnection);
    }

    void detach() {
        std::lock_guard lock(m_mutex);
        m_action = nullptr;
    }

  private:
    std::mutex m_mutex;
    QAction *m_action;
};

namespace {

QAction *add_item(QMenu &menu, const char *id, const QString &text) {
    QAction *action = menu.addAction(text);
    action->setObjectName(QLatin1String(id));
    return action;
}

} // namespace

Tray::Tray(const QIcon &icon, std::function<void()> show_window, std::function<void()> quit,
           QObject *parent)
    : QObject(parent), m_show_window(std::move(show_window)), m_quit(std::move(quit)) {
    QAction *storage = add_item(m_menu, "storage", QStringLiteral("Storage: calculating..."));
    storage->setEnabled(false);
    m_menu.addSeparator();
    add_item(m_menu, "show", QStringLiteral("Show Media Server"));
    m_menu.addSeparator();
    add_item(m_menu, "quit", QStringLiteral("Quit"));
    m_storage_item = std::make_shared<TrayStorageItem>(storage);

    connect(&m_menu, &QMenu::triggered, this,
            [this](QAction *action) { on_menu_item(action->objectName()); });
    connect(&m_icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Trigger is a left click; the menu opens on a right click by itself.
                if (reason == QSystemTrayIcon::Trigger) {
                    m_show_window();
                }
            });
    // A click on the notification leads to the window too: the user wants to see what happened.
    connect(&m_icon, &QSystemTrayIcon::messageClicked, this, [this] { m_show_window(); });

    m_icon.setObjectName(QStringLiteral("main-tray"));
    m_icon.setIcon(icon);
    m_icon.setToolTip(QStringLiteral("Tavrin Media Server"));
    m_icon.setContextMenu(&m_menu);
    m_icon.show();
}

Tray::~Tray() {
    m_storage_item->detach();
    m_icon.hide();
}

std::shared_ptr<TrayItem> Tray::storage_item() const { return m_storage_item; }

void Tray::notify_server_ended(const QString &exit_line) {
    m_icon.showMessage(QStringLiteral("Media server stopped"), exit_line, QSystemTrayIcon::Warning);
}

void Tray::set_status_line(const QString &line) {
    m_icon.setToolTip(QStringLiteral("Tavrin Media Server\n") + line);
}

void Tray::notify(const QString &title, const QString &text) {
    m_icon.showMessage(title, text, QSystemTrayIcon::Warning);
}

void Tray::on_menu_item(const QString &id) {
    if (id == QLatin1String("show")) {
        m_show_window();
    } else if (id == QLatin1String("quit")) {
        m_quit();
    }
}

} // namespace orlo::shell
