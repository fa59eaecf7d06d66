// The baseline of the shell footprint benchmark: a bare web engine program that shows the
// panel's page in an 800 × 600 window and nothing else, no bridge, no tray, no backend. It
// prints "ready" once the page has finished loading, and runs until it is ended.

#include <QApplication>
#include <QWebEngineView>

#include <cstdio>

int main(int argc, char **argv) {
    (void)argc;
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    QWebEngineView view;
    view.resize(800, 600);
    bool told = false;
    QObject::connect(&view, &QWebEngineView::loadFinished, &view, [&told](bool) {
        if (!told) {
            told = true;
            std::fputs("ready\n", stdout);
            std::fflush(stdout);
        }
    });
    view.load(QUrl(QStringLiteral("qrc:/ui/index.html")));
    view.show();
    return QApplication::exec();
}
