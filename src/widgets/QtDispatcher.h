#pragma once
// IDispatcher on Qt's event loop: calls from workers are queued events of
// the thread that created the dispatcher (the GUI thread). A main thread that
// waits in waitFor keeps running the event loop, so it keeps painting and
// keeps serving workers blocked in invoke.
//
// Thread: create and destroy on the GUI thread; post, invoke and wake from
// any thread.
#include "common/Dispatcher.h"

#include <QObject>
#include <condition_variable>
#include <mutex>
#include <vector>

class QEventLoop;

namespace kalvo::ui {

class TQtDispatcher : public QObject, public IDispatcher {
    Q_OBJECT
public:
    explicit TQtDispatcher(QObject* parent = nullptr);
    // Releases blocked invokers; calls still queued are dropped.
    ~TQtDispatcher() override;

    bool IsMainThread() const override;
    void post(TDispatchTask fn) override;
    bool invoke(TDispatchTask fn) override;
    void waitFor(const std::function<bool()>& done) override;
    void wake() override;
    // Later calls are dropped and blocked invokers released.
    void shutdown();

private:
    struct TState;
    void quitInnermostWait();

    std::shared_ptr<TState> FState;
    std::vector<QEventLoop*> FWaits; // nested waitFor loops, innermost last (GUI thread)
};

} // namespace kalvo::ui
