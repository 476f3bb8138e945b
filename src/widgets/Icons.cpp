/*
 * Gives icons from the compiled-in ":/icons/" resources. The resources are registered once, on
 * first use or on the first InitResources call.
 */
#include "widgets/Icons.h"

#include <QFile>

static void InitKalvoResources() {
    Q_INIT_RESOURCE(kalvo);
}

namespace kalvo::ui {

void InitResources() {
    static const bool done = (InitKalvoResources(), true);
    (void)done;
}

QIcon Icon(const QString& name) {
    if (name.isEmpty()) return {};
    InitResources();
    return QIcon(":/icons/" + name + ".svg");
}

} // namespace kalvo::ui
