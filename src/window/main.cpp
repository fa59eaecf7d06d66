// orlo-media-server-window: the control panel's window with its page. Only orlo-media-server
// starts it, and the two speak JSON lines over this program's standard input and output.
#include "common/window_channel.h"
#include "window/channel.h"
#include "window/host_system.h"
#include "window/window_program.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QIcon>
#include <QSystemTrayIcon>

#include <cstdio>
#include <cstdlib>

namespace {

QIcon application_icon() {
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        const QString file = QStringLiteral(":/icons/orlo-media-server-%1.png").arg(size);
        if (QFile::exists(file)) {
            icon.addFile(file, QSize(size, size));
        }
    }
    return icon;
}

} // namespace

int main(int argc, char **argv) {
    using namespace orlo::window;
    namespace channel_names = orlo::window_channel;

    if (!started_by_supervisor(std::getenv(channel_names::supervisor_variable))) {
        std::fprintf(stderr,
                     "%s belongs to orlo-media-server and should not be started by hand: start "
                     "orlo-media-server instead.\n",
                     channel_names::window_program_name);
        return 2;
    }
    claim_standard_streams();

    // Qt and the web engine take options from the command line (a platform, a style sheet,
    // engine switches). None of them is the user's to give here: Qt sees the program's name
    // and nothing else.
    static char program_name[] = "orlo-media-server-window";
    static char *qt_argv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : program_name, nullptr};
    static int qt_argc = 1;

    // Same name, version and desktop entry as the supervisor: the page's profile lives under
    // the application's data folder, where earlier versions kept it.
    QApplication::setApplicationName(QStringLiteral("orlo-media-server"));
    QApplication::setApplicationVersion(QStringLiteral("0.0.1"));
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(qt_argc, qt_argv);
    QApplication::setDesktopFileName(QStringLiteral("orlo-media-server"));
    // The program ends when the supervisor says so or goes away, never because its window
    // was hidden.
    QApplication::setQuitOnLastWindowClosed(false);

    const QIcon icon = application_icon();
    if (icon.isNull()) {
        std::fprintf(stderr, "%s: the application icon is unavailable\n",
                     channel_names::window_program_name);
        return 1;
    }
    QApplication::setWindowIcon(icon);

    Channel channel(read_channel_input, write_channel_output);
    WindowProgram program(
        channel,
        {standard_profile_folders(), [](const QUrl &url) { QDesktopServices::openUrl(url); },
         [](QWidget &parent, const QString &suggested_path) -> std::optional<QString> {
             const QString chosen =
                 QFileDialog::getSaveFileName(&parent, QString(), suggested_path);
             if (chosen.isEmpty()) {
                 return std::nullopt;
             }
             return chosen;
         },
         [] { return QSystemTrayIcon::isSystemTrayAvailable(); },
         [] { QCoreApplication::exit(0); }});
    program.window().setWindowIcon(icon);
    channel.start();
    return QApplication::exec();
}
