#pragma once
// The main window's status bar: panels whose texts may carry "{TICK}"-style
// keywords drawn as icons, each panel as wide as its text, a bevel only
// around panels with text, and a context menu that copies one panel's text.
// GUI thread only.
#include "common/StatusbarTools.h"

#include <QIcon>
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
    // The panel under an x position (summing widths from the left); -1 when none.
    int PanelAt(int x) const;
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

protected:
    void paintEvent(QPaintEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;

private:
    TStatusbarKeyword FKeywords;
    std::vector<QIcon> FImages;
    std::vector<QString> FTexts;
    std::vector<int> FWidths;
    int FContextPanel = -1;
    QAction* FCopy = nullptr;
};

} // namespace kalvo::ui
