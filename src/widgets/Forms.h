#pragma once
// The small modal forms shared by the shell and the device workspace: the
// selection dialog, the progress dialog, the rich-text viewer and the splash
// screen. GUI thread only.
#include <QDialog>
#include <QFont>
#include <QWidget>
#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTextBrowser;
class QTimer;

namespace kalvo::ui {

// A pick-only list with an optional check box; OK has the focus, Enter is
// OK, Escape is Cancel.
class TForm_Select : public QDialog {
    Q_OBJECT
public:
    explicit TForm_Select(QWidget* parent = nullptr);
    QComboBox* ComboBox() const { return FComboBox; }
    QCheckBox* CheckBox() const { return FCheckBox; }
    QPushButton* OkButton() const { return FOk; }

signals:
    void helpRequested();

protected:
    void showEvent(QShowEvent* e) override;

private:
    QComboBox* FComboBox;
    QCheckBox* FCheckBox;
    QPushButton* FOk;
};

// A progress bar with Cancel; Escape cancels.
class TForm_Progress : public QDialog {
    Q_OBJECT
public:
    explicit TForm_Progress(QWidget* parent = nullptr);
    QProgressBar* ProgressBar() const { return FBar; }
    QLabel* Label() const { return FLabel; }
    bool Cancelled() const { return FCancelled; }

protected:
    void reject() override;

private:
    QProgressBar* FBar;
    QLabel* FLabel;
    bool FCancelled = false;
};

// A read-only rich-text viewer with OK, Cancel and Help.
class TForm_RichEdit : public QDialog {
    Q_OBJECT
public:
    explicit TForm_RichEdit(QWidget* parent = nullptr);
    enum TStyle { Normal = 0, Bold = 1, Italic = 2 };
    // Appends text at the end in the given style.
    void Write(int style, const QString& text);
    void WriteLine(int style, const QString& text) { Write(style, text + "\n"); }
    void Clear();
    // Links in the text open with the desktop's default handler.
    void SetUrlDetect(bool on);
    QTextBrowser* Text() const { return FText; }
    QPushButton* CancelButton() const { return FCancel; }
    QPushButton* HelpButton() const { return FHelp; }
    // Decides whether the window may be closed.
    std::function<bool()> CanClose;

protected:
    void done(int r) override;

private:
    QTextBrowser* FText;
    QPushButton* FCancel;
    QPushButton* FHelp;
    bool FUrlDetect = false;
};

// A borderless picture on top of the main window for two seconds.
class TForm_Splash : public QWidget {
    Q_OBJECT
public:
    explicit TForm_Splash(QWidget* mainWindow);
    // Shows without waiting; hides itself when the timer ticks.
    void ShowSplash();
    QTimer* Timer() const { return FTimer; }

private:
    QWidget* FMain;
    QTimer* FTimer;
};

} // namespace kalvo::ui
