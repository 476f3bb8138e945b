#pragma once
// Accessible names for the window's controls. A screen reader announces a
// control by its accessible name, and the end-to-end tests find controls by
// it; Qt derives one only from a control's own text, so icon-only tool
// buttons, item views, sliders and edit boxes would have none. GUI thread only.
#include <QString>

class QWidget;

namespace kalvo::ui {

// Gives every control under root (root included) that has no accessible
// name one from its text, its action's text or tool tip, its tool tip or,
// last, its object name made readable; names already there are kept. Controls
// added under root later are named once their construction has finished, so
// call it once per window or frame, right after building it.
void NameControls(QWidget* root);

// An object name as a person reads it: "CommonInspector_Settings" becomes
// "Settings inspector", "ToolBar_Main" "Main toolbar", "StatusBar"
// "Status bar". Empty for Qt's own unnamed parts.
QString ReadableName(const QString& objectName);

} // namespace kalvo::ui
