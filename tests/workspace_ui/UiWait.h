#pragma once
// Waiting on a condition with Qt's event loop running (posted device events,
// deferred deletions) for the workspace widget tests.
#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <thread>

namespace kalvo::test {

inline bool Until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace kalvo::test
