/*
 * Sizes a toolbar to its visible buttons and hides separators that would lead, double up or trail.
 * FitWidth reads the visibility that TidySeparators sets, so tidying first makes the width count
 * only the separators left shown.
 */
#include "widgets/ToolbarTools.h"

#include <QAction>
#include <QStyle>
#include <QToolBar>
#include <QWidget>
#include <algorithm>

namespace kalvo::ui {

void FitWidth(QToolBar* toolbar) {
    int width = 0;
    for (QAction* a : toolbar->actions()) {
        if (!a->isVisible()) continue;
        if (QWidget* w = toolbar->widgetForAction(a)) width += w->sizeHint().width();
    }
    const auto m = toolbar->contentsMargins();
    // The toolbar's frame and item margins sit around the buttons.
    QStyle* style = toolbar->style();
    const int frame = style->pixelMetric(QStyle::PM_ToolBarItemMargin, nullptr, toolbar) +
                      style->pixelMetric(QStyle::PM_ToolBarFrameWidth, nullptr, toolbar);
    const int spacing = style->pixelMetric(QStyle::PM_ToolBarItemSpacing, nullptr, toolbar);
    int shown = 0;
    // This counts every visible action, also one without a widget, for the gaps between them. For
    // example, three shown 24 px buttons with spacing 2 give 72 + 4, plus margins and frame.
    for (QAction* a : toolbar->actions()) shown += a->isVisible() ? 1 : 0;
    // The frame and item margin lie on both sides, so they are doubled. std::max keeps the spacing
    // at zero when nothing is shown.
    toolbar->setFixedWidth(width + m.left() + m.right() + 2 * frame +
                           spacing * std::max(0, shown - 1));
}

void TidySeparators(QToolBar* toolbar) {
    QAction* lastShown = nullptr;
    for (QAction* a : toolbar->actions()) {
        if (a->isSeparator()) {
            const bool show = lastShown && !lastShown->isSeparator();
            a->setVisible(show);
            // A shown separator becomes lastShown, so a separator right after it is hidden.
            if (show) lastShown = a;
        } else if (a->isVisible()) {
            lastShown = a;
        }
    }
    // A separator that ends up last would trail the buttons, so it is hidden.
    if (lastShown && lastShown->isSeparator()) lastShown->setVisible(false);
}

} // namespace kalvo::ui
