#include "widgets/DialogTracker.h"

#include <QCoreApplication>
#include <QDialog>
#include <QTimer>

#include <vector>

namespace kalvo::ui {

namespace {

struct TWaiter {
    QPointer<QObject> context;
    bool hasContext;
    std::function<void()> fn;
};

struct TRunning {
    unsigned serial;
    QPointer<QDialog> dialog;
};

std::vector<TRunning>& Running() {
    static std::vector<TRunning> running;
    return running;
}

std::vector<TWaiter>& Waiters() {
    static std::vector<TWaiter> waiters;
    return waiters;
}

void ServeWaiters() {
    if (!Running().empty()) return;
    std::vector<TWaiter> due;
    due.swap(Waiters());
    for (TWaiter& w : due) {
        if (w.hasContext && !w.context) continue;
        // Posted, so that it runs from the loop itself and never inside the
        // code that ended the last dialog.
        QObject* target = w.hasContext ? w.context.data() : QCoreApplication::instance();
        if (!target) continue;
        QMetaObject::invokeMethod(
            target,
            [fn = std::move(w.fn), context = w.context, hasContext = w.hasContext] {
                if (hasContext && !context) return;
                // A dialog opened meanwhile: wait for it as well.
                if (!Running().empty()) {
                    Waiters().push_back({context, hasContext, fn});
                    return;
                }
                fn();
            },
            Qt::QueuedConnection);
    }
}

} // namespace

int RunDialog(QDialog* dialog) {
    static unsigned serials = 0;
    const unsigned serial = ++serials;
    QPointer<QDialog> guard(dialog);
    Running().push_back({serial, guard});
    const int result = dialog->exec();
    auto& running = Running();
    std::erase_if(running, [serial](const TRunning& r) { return r.serial == serial; });
    // Deleted later: the dialog's own signal handlers may still be on the stack.
    if (guard) guard->deleteLater();
    ServeWaiters();
    return guard ? result : QDialog::Rejected;
}

int RunningDialogs() {
    return static_cast<int>(Running().size());
}

void RejectRunningDialogs() {
    // A copy: rejecting may close dialogs that open or end others.
    const std::vector<TRunning> running = Running();
    for (auto it = running.rbegin(); it != running.rend(); ++it)
        if (it->dialog) it->dialog->reject();
}

void WhenNoDialogRuns(QObject* context, std::function<void()> fn) {
    Waiters().push_back({context, context != nullptr, std::move(fn)});
    ServeWaiters();
}

} // namespace kalvo::ui
