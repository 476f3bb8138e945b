#pragma once
// The frame's Scripting tab: the Pascal editor (highlighted, folded, with
// completion and call tips from the script objects' names), its file
// actions, the search box, the console and the "Available Registers" panel.
// The runs are TScriptManager's; this shows them: the editor is read-only
// while one is on, and an error is marked at its place.
//
// The modified state is the editor's own save point (taken on load and on
// save), so undoing back to the saved text is "not modified" again. A file
// is saved with the bytes it was loaded with: UTF-8 stays UTF-8 (with its
// byte-order mark, if it had one), anything else is kept as Latin-1.
//
// GUI thread only.
#include "workspace/ScriptManager.h"

#include <Qsci/qscistyle.h>

#include <QWidget>

#include <array>
#include <functional>
#include <string>

class QAction;
class QLineEdit;
class QPlainTextEdit;
class QTabWidget;
class QTableWidget;
class QsciScintilla;
class QsciAPIs;

namespace kalvo {
class IUserInterface;
class TDeviceFrame;
} // namespace kalvo

namespace kalvo::ui {

// The editor's text after creation and after New Script.
extern const char* const kScriptTemplate;

class TScriptView : public QWidget, public IScriptView {
    Q_OBJECT
public:
    struct TActions {
        QAction* newScript = nullptr;
        QAction* open = nullptr;
        QAction* save = nullptr;
        QAction* go = nullptr;
        QAction* stop = nullptr;
    };
    // repaintSettings and showLogging reach the rest of the frame.
    TScriptView(QWidget* parent, TDeviceFrame& frame, IUserInterface& ui, TActions actions,
                std::function<void()> repaintSettings, std::function<void()> showLogging);
    ~TScriptView() override;

    // Loads a script file into the editor (a save point); a file that is
    // missing changes nothing; one that cannot be taken is said.
    bool LoadScript(const std::string& path);
    bool SaveScript(const std::string& path);
    // The file actions, each asking first when the editor holds unsaved text.
    void NewScript();
    void OpenScript();
    void SaveScriptAs();
    bool Modified() const;
    QsciScintilla* Editor() const { return FEditor; }
    QPlainTextEdit* ConsoleView() const { return FConsole; }

    // IScriptView
    void ConsoleChanged() override;
    void RunningChanged(bool running) override;
    void MarkError(const script::ScriptError& error) override;
    void SettingChanged() override;
    void ShowLoggingTab() override;
    std::string ClipboardText() override;
    void SetClipboardText(const std::string& text) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildEditor();
    void BuildRegisters();
    void FillRegisters();
    void Search(bool forward);
    bool MayDropText(const char* question);
    void InsertIntoSource(const QString& text);
    void RegisterMenu(QTableWidget* grid, int kind, const QPoint& at);
    void SourceChanged();
    void ClearErrorMarks();

    TDeviceFrame& FFrame;
    TScriptManager& FScripts;
    IUserInterface& FUi;
    TActions FActions;
    std::function<void()> FRepaintSettings, FShowLogging;
    QsciScintilla* FEditor = nullptr;
    QsciAPIs* FApis = nullptr;
    QsciStyle FErrorStyle; // of the message under an error's line
    QPlainTextEdit* FConsole = nullptr;
    bool FConsoleEmpty = true;
    QLineEdit* FSearch = nullptr;
    QTabWidget* FRegisterTabs = nullptr;
    std::array<QTableWidget*, 4> FGrids{};
    const void* FFilledSet = nullptr; // the register set the grids show
    std::string FPath;
    bool FUtf8 = true;
    bool FBom = false;
};

} // namespace kalvo::ui
