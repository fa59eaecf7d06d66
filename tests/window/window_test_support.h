#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

namespace orlo::window::test {

// Runs the event loop until `done` holds or `milliseconds` have passed; answers `done()`.
inline bool wait_until(const std::function<bool()> &done, int milliseconds = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < milliseconds) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return done();
}

} // namespace orlo::window::test
