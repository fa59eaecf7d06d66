// The window program's parts need a QApplication; Qt's offscreen platform needs no display.
#include <QApplication>
#include <gtest/gtest.h>

#include <unistd.h>

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The web engine's sandbox refuses to run as root, as the tests do here.
    if (::geteuid() == 0) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
