#pragma once
// Toolbar helpers. GUI thread only.
class QToolBar;

namespace kalvo::ui {

// The toolbar's width := the sum of the widths of its visible buttons.
void FitWidth(QToolBar* toolbar);
// Shows a separator only after an ordinary button that is shown (none at the
// start, none after another separator) and hides one that ends up last.
void TidySeparators(QToolBar* toolbar);

} // namespace kalvo::ui
