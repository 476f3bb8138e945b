#pragma once
// The main window's status bar: panels whose texts may carry "{TICK}"-style
// keywords drawn as icons, each panel as wide as its text, a bevel only
// around panels with text, and a context menu that copies one panel's text.
// Panels that do not fit the width go on to a further line, so a narrow
// window still shows every panel (the data age sits last on a device frame).
// GUI thread only.
#include "common/StatusbarTools.h"

#include <QIcon>
#include <QRect>
#include <QStringList>
#include <QWidget>
#include <vector>

class QAction;

namespace kalvo::ui {

class TStatusBar : public QWidget {
    Q_OBJECT
public:
    explicit TStatusBar(QWidget* parent = nullptr);

    // Sets a panel's text, creating missing panels.
    void SetPanelText(int index, const QString& text);
    QString PanelText(int index) const;
    int PanelCount() const { return int(FTexts.size()); }
    int PanelWidth(int index) const;
    // The panel under a point; -1 when none.
    int PanelAt(QPoint at) const;
    // Where each panel goes at a given width: left to right, a new line for a
    // panel that would cross the right edge (unless it is first on its line).
    std::vector<QRect> PanelRects(int width) const;
    // The keyword-free text of the panel last chosen by the context menu.
    int ContextPanel() const { return FContextPanel; }
    // Puts that panel's text, without keywords, on the clipboard.
    void CopyContextPanel();
    void SetCopyAction(QAction* action);

    const TStatusbarKeyword& Keywords() const { return FKeywords; }
    static constexpr int kImageSize = 16;
    // The border each panel keeps around its text (counted twice in its width).
    static constexpr int kBorder = 3;

    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;

private:
    int LineHeight() const;

    TStatusbarKeyword FKeywords;
    std::vector<QIcon> FImages;
    std::vector<QString> FTexts;
    std::vector<int> FWidths;
    int FContextPanel = -1;
    QAction* FCopy = nullptr;
};

} // namespace kalvo::ui
