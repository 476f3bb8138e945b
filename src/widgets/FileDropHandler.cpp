/*
 * Watches one widget through an event filter. While file drops are on, drags that carry URLs are
 * accepted. A drop passes each local file name to OnFileDrop and then the joined list to
 * OnFilesDrop. The widget's earlier acceptDrops setting is kept and restored when the handler
 * goes, provided the widget still exists.
 */
#include "widgets/FileDropHandler.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

namespace kalvo::ui {

TFileDropHandler::TFileDropHandler(QWidget* control, bool acceptFiles)
    : QObject(control), FControl(control), FAccept(acceptFiles),
      FHadAcceptDrops(control->acceptDrops()) {
    control->installEventFilter(this);
    control->setAcceptDrops(acceptFiles);
}

TFileDropHandler::~TFileDropHandler() {
    if (FControl) {
        FControl->removeEventFilter(this);
        FControl->setAcceptDrops(FHadAcceptDrops);
    }
}

void TFileDropHandler::SetAcceptFiles(bool on) {
    FAccept = on;
    if (FControl) FControl->setAcceptDrops(on);
}

bool TFileDropHandler::eventFilter(QObject* watched, QEvent* event) {
    // Events for other objects, and every event while drops are off, go to the default filter
    // unchanged.
    if (watched != FControl || !FAccept) return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
        auto* e = static_cast<QDropEvent*>(event);
        if (e->mimeData()->hasUrls()) {
            e->acceptProposedAction();
            return true;
        }
    } else if (event->type() == QEvent::Drop) {
        auto* e = static_cast<QDropEvent*>(event);
        QStringList names;
        for (const QUrl& url : e->mimeData()->urls()) {
            if (!url.isLocalFile()) continue;
            // Non-local URLs are skipped above, and a name longer than kMaxName characters is cut
            // to its first 255.
            const QString name = url.toLocalFile().left(kMaxName);
            names << name;
            if (OnFileDrop) OnFileDrop(name);
        }
        // Runs only when at least one local file came, so two files give "a.txt;b.txt" and a drop
        // of web links alone gives no call.
        if (OnFilesDrop && !names.isEmpty()) OnFilesDrop(names.join(';'));
        e->acceptProposedAction();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace kalvo::ui
