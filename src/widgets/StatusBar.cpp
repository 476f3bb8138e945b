/*
 * Paints keyword-marked text panels side by side and wraps them onto further lines when the bar is
 * too narrow. The height follows the number of lines through heightForWidth. FTexts and FWidths
 * always have the same size: SetPanelText grows both together and measures each text as it is set.
 * Painting, hit-testing and height all use the same layout from PanelRects, so they agree on where
 * each panel lies.
 */
#include "widgets/StatusBar.h"

#include "widgets/Icons.h"
#include "widgets/QtText.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPainter>
#include <QStringList>
#include <QStyleOption>

namespace kalvo::ui {

TStatusBar::TStatusBar(QWidget* parent) : QWidget(parent) {
    setObjectName("StatusBar");
    setAccessibleName("Status bar");
    FKeywords.Keywords = TStatusbarKeyword::DefaultKeywords();
    // FImages follows FKeywords.Keywords one for one, with each icon named "kw_" plus the keyword
    // in lower case. Painting looks images up by that index.
    for (const auto& k : FKeywords.Keywords) FImages.push_back(Icon("kw_" + QStr(k).toLower()));
    // Not Fixed vertically: a layout caps a fixed widget at its size hint,
    // which is one line.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int TStatusBar::LineHeight() const {
    // With a 16-pixel font and 16-pixel icons, a line is 22 pixels high.
    return std::max(fontMetrics().height(), kImageSize) + 6;
}

QSize TStatusBar::sizeHint() const {
    return {200, LineHeight() + 2};
}

std::vector<QRect> TStatusBar::PanelRects(int width) const {
    std::vector<QRect> rects;
    rects.reserve(FWidths.size());
    const int line = LineHeight();
    int left = 0, top = 1;
    for (const int w : FWidths) {
        // A panel moves to the next line only if it is not first on its line and has width. A
        // panel wider than the bar stays alone on its line, and zero-width panels never wrap. At
        // width 300, three 120-pixel panels sit at x 0 and 120, and the third starts a second
        // line.
        if (left > 0 && w > 0 && left + w > width) {
            left = 0;
            top += line;
        }
        rects.emplace_back(left, top, w, line);
        left += w;
    }
    return rects;
}

int TStatusBar::heightForWidth(int width) const {
    const std::vector<QRect> rects = PanelRects(width);
    // For a 22-pixel line, one line gives bottom 22, so 22 + 1 + 1 = 24, the same as sizeHint and
    // the empty case.
    return (rects.empty() ? LineHeight() + 1 : rects.back().bottom() + 1) + 1;
}

void TStatusBar::SetPanelText(int index, const QString& text) {
    if (index < 0) return;
    if (index >= int(FTexts.size())) {
        // Panels skipped over get empty text and zero width, so setting panel 3 first creates
        // panels 0 to 2 as empty.
        FTexts.resize(std::size_t(index) + 1);
        FWidths.resize(std::size_t(index) + 1, 0);
    }
    FTexts[std::size_t(index)] = text;
    // The panels are painted, not widgets: a screen reader reads them, in
    // their order and without keywords, from the bar's description.
    QStringList shown;
    for (const QString& t : FTexts) {
        const QString plain = QStr(FKeywords.ExtractText(StdStr(t))).trimmed();
        if (!plain.isEmpty()) shown << plain;
    }
    setAccessibleDescription(shown.join(" | "));
    const QFontMetrics fm = fontMetrics();
    const int width = FKeywords.TextWidth(
        StdStr(text),
        [&](std::string_view piece) { return fm.horizontalAdvance(QStr(std::string(piece))); },
        kImageSize, kBorder);
    // Geometry is updated only when the measured width changed and the needed height differs from
    // the current one, so plain text updates only repaint.
    if (width != FWidths[std::size_t(index)]) {
        FWidths[std::size_t(index)] = width;
        // The panels may now take another number of lines.
        if (heightForWidth(this->width()) != height()) updateGeometry();
    }
    update();
}

QString TStatusBar::PanelText(int index) const {
    return index >= 0 && index < int(FTexts.size()) ? FTexts[std::size_t(index)] : QString();
}

int TStatusBar::PanelWidth(int index) const {
    return index >= 0 && index < int(FWidths.size()) ? FWidths[std::size_t(index)] : 0;
}

int TStatusBar::PanelAt(QPoint at) const {
    const std::vector<QRect> rects = PanelRects(width());
    for (int i = 0; i < int(rects.size()); ++i)
        if (rects[std::size_t(i)].contains(at)) return i;
    // Returns -1 for a point outside every panel, such as the empty space after the last panel.
    return -1;
}

void TStatusBar::SetCopyAction(QAction* action) {
    FCopy = action;
    if (FCopy) connect(FCopy, &QAction::triggered, this, &TStatusBar::CopyContextPanel);
}

void TStatusBar::CopyContextPanel() {
    if (FContextPanel < 0) return;
    // Copies the panel's text with its keyword markers removed, as ExtractText returns it.
    QApplication::clipboard()->setText(
        QStr(FKeywords.ExtractText(StdStr(PanelText(FContextPanel)))));
}

void TStatusBar::contextMenuEvent(QContextMenuEvent* e) {
    // The panel is recorded even when there is no copy action, so a later triggered copy uses the
    // last panel that was right-clicked.
    FContextPanel = PanelAt(e->pos());
    if (!FCopy) return;
    QMenu menu(this);
    menu.addAction(FCopy);
    menu.exec(e->globalPos());
}

void TStatusBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().window());
    const std::vector<QRect> rects = PanelRects(width());
    for (std::size_t i = 0; i < FTexts.size(); ++i) {
        const QRect panel = rects[i];
        const int w = panel.width();
        // An empty panel keeps its place in the layout but draws no bevel.
        if (FTexts[i].isEmpty()) continue;
        // Sunken bevel, as a status panel with text has.
        p.setPen(palette().color(QPalette::Mid));
        p.drawLine(panel.topLeft(), panel.topRight() - QPoint(1, 0));
        p.drawLine(panel.topLeft(), panel.bottomLeft());
        p.setPen(palette().color(QPalette::Light));
        p.drawLine(panel.bottomLeft(), panel.bottomRight() - QPoint(1, 0));
        // Dark top and left edges with light bottom and right edges make the panel look sunken.
        // The right and bottom lines sit one pixel in so they stay inside the rectangle.
        p.drawLine(panel.topRight() - QPoint(1, 0), panel.bottomRight() - QPoint(1, 0));
        p.setPen(palette().color(QPalette::WindowText));
        int x = panel.left() + 1 + kBorder; // the same space left and right of the text
        for (const auto& part : FKeywords.Split(StdStr(FTexts[i]))) {
            if (part.IsImage) {
                if (part.ImageIndex >= 0 && part.ImageIndex < int(FImages.size()))
                    FImages[std::size_t(part.ImageIndex)].paint(
                        &p, QRect(x, panel.top() + (panel.height() - kImageSize) / 2, kImageSize,
                                  kImageSize));
                // Each image is followed by one pixel of space before the next piece.
                x += kImageSize + 1;
            } else {
                const QString t = QStr(part.Text);
                p.drawText(QRect(x, panel.top(), w, panel.height()),
                           Qt::AlignVCenter | Qt::AlignLeft, t);
                x += fontMetrics().horizontalAdvance(t);
            }
        }
    }
}

} // namespace kalvo::ui
