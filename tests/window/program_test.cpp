// The built program, started the way the supervisor starts it, and the way a user might.
#include "common/window_channel.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orlo::window {
namespace {

QProcessEnvironment environment(const QTemporaryDir &home) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.remove(QString::fromUtf8(window_channel::supervisor_variable));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    return env;
}

TEST(WindowProgram, StartedByHandItSaysWhoseItIsAndEnds) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString unrelated = QString::number(QCoreApplication::applicationPid() + 1);
    const struct {
        const char *name;
        std::optional<QString> value;
    } cases[] = {
        {"without the variable", std::nullopt},
        {"empty", QString()},
        {"not a number", QStringLiteral("orlo")},
        {"another process", unrelated},
        {"the parent with more after it",
         QString::number(QCoreApplication::applicationPid()) + QStringLiteral("x")},
    };
    for (const auto &c : cases) {
        auto env = environment(home);
        if (c.value) {
            env.insert(QString::fromUtf8(window_channel::supervisor_variable), *c.value);
        }
        QProcess program;
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(ORLO_WINDOW_PROGRAM), {});
        ASSERT_TRUE(program.waitForFinished(20000)) << c.name;
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << c.name;
        EXPECT_EQ(program.exitCode(), 2) << c.name;
        EXPECT_TRUE(program.readAllStandardOutput().isEmpty()) << c.name;
        const QString said = QString::fromUtf8(program.readAllStandardError());
        EXPECT_TRUE(said.contains(QStringLiteral("belongs to orlo-media-server")) &&
                    said.contains(QStringLiteral("start orlo-media-server instead")))
            << c.name << ": " << said.toStdString();
    }
}

TEST(WindowProgram, StartedByItsSupervisorItIgnoresArgumentsAndEndsWithItsInput) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    auto env = environment(home);
    env.insert(QString::fromUtf8(window_channel::supervisor_variable),
               QString::number(QCoreApplication::applicationPid()));
    // Taken as Qt options, these would end the program at once: there is no display to
    // connect to and no such style sheet.
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(ORLO_WINDOW_PROGRAM),
                  {QStringLiteral("-platform"), QStringLiteral("xcb"),
                   QStringLiteral("-stylesheet"), home.filePath(QStringLiteral("none.qss")),
                   QStringLiteral("--webEngineArgs"), QStringLiteral("--single-process")});
    ASSERT_TRUE(program.waitForStarted(20000));
    program.write("{\"order\":\"show\"}\n");
    QByteArray output;
    QElapsedTimer timer;
    timer.start();
    while (!output.contains("{\"window\":\"shown\"}\n") && timer.elapsed() < 60000 &&
           program.state() == QProcess::Running) {
        program.waitForReadyRead(100);
        output += program.readAllStandardOutput();
    }
    ASSERT_TRUE(output.contains("{\"window\":\"shown\"}\n"))
        << output.toStdString() << program.readAllStandardError().toStdString();

    // The supervisor, when it quits, closes this input and kills a program still running 5 s
    // later, before its web engine has written the page's storage: a slower end would lose the
    // user's settings on every Quit. The scenario tests hold the program to the same bound.
    constexpr qint64 input_end_grace_ms = 5000;
    timer.restart();
    program.closeWriteChannel();
    ASSERT_TRUE(program.waitForFinished(20000));
    EXPECT_LT(timer.elapsed(), input_end_grace_ms);
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    // Standard output carries the channel's lines and nothing else.
    output += program.readAllStandardOutput();
    for (const QByteArray &line : output.split('\n')) {
        if (!line.isEmpty()) {
            EXPECT_TRUE(nlohmann::json::accept(line.toStdString())) << line.toStdString();
        }
    }
    EXPECT_TRUE(output.endsWith('\n'));
}

} // namespace
} // namespace orlo::window
