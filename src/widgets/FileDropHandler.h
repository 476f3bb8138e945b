#pragma once
// Files dropped on a widget: each name to OnFileDrop in order, then all of
// them joined with ";" to OnFilesDrop. Delete the handler before its widget
// (it stops watching when either goes). GUI thread only.
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>

namespace kalvo::ui {

class TFileDropHandler : public QObject {
    Q_OBJECT
public:
    TFileDropHandler(QWidget* control, bool acceptFiles = true);
    ~TFileDropHandler() override;

    bool AcceptFiles() const { return FAccept; }
    void SetAcceptFiles(bool on);

    std::function<void(const QString& fileName)> OnFileDrop;
    std::function<void(const QString& fileNames)> OnFilesDrop;

    // Longest name passed on.
    static constexpr int kMaxName = 255;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> FControl;
    bool FAccept;
    bool FHadAcceptDrops;
};

} // namespace kalvo::ui
