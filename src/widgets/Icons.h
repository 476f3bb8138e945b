#pragma once
// The program's own SVG images, compiled into the program as resources.
// GUI thread only.
#include <QIcon>
#include <QString>

namespace kalvo::ui {

// The image ":/icons/<name>.svg"; a null icon for an empty name.
QIcon Icon(const QString& name);
// Registers the resources of this library (once; a static library's
// resources need it).
void InitResources();

} // namespace kalvo::ui
