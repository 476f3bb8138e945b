// The main window's Program Settings and Import Device Definitions from File.
#include "shell/ui/Form_Main.h"
#include "shell/ui/Form_Settings.h"

#include "shell/StartupController.h"
#include "widgets/DialogTracker.h"
#include "widgets/QtText.h"
#include "widgets/StatusBar.h"

#include <QAction>
#include <QDesktopServices>
#include <QPointer>
#include <QTimer>
#include <QUrl>

namespace kalvo::ui {

void TForm_Main::ProgramSettingsExecute() {
    // Starts from the stored settings, then overrides the parts the window may hold newer values
    // for: fast stop, its shortcut and the serial connection.
    TShellSettings values = FStartup->ProgramSettingsValues();
    // Fast stop as the window has it now (its menu may have changed it).
    values.UseFastStop = FManagers->FastStop.Used();
    // A shortcut text that converts to 0 leaves the stored shortcut in place.
    if (const int code = ShortcutTextToCode(
            StdStr(Action(TMainAction::FastStop)->shortcut().toString(QKeySequence::PortableText))))
        values.FastStopShortcut = code;
    values.ConnectionType = FConnection->Serial.ConnectionType;
    values.Format = FConnection->Serial.ConnectionFormat;
    values.Bitrate = FConnection->Serial.Bitrate;

    // The dialog is parented to the window. The QPointers show whether either one was destroyed
    // while RunDialog waited, and nothing is applied in that case or when the dialog was not
    // accepted.
    auto* dialog = new TForm_Settings(values, FUi, this);
    QPointer<TForm_Settings> form(dialog);
    QPointer<TForm_Main> self(this);
    if (RunDialog(dialog) != QDialog::Accepted || !form || !self) return;
    // The result is copied out, so applying it does not depend on the dialog afterwards.
    const TShellSettings edited = form->Result();

    // The window's own part, in the order the settings are applied.
    ApplyFont(ChooseWindowFont(edited.Font,
                               [this](const std::string& f) { return FontFamilyInstalled(f); }));
    ApplyFastStopSettings(edited.UseFastStop, edited.FastStopShortcut);
    FConnection->Serial.ConnectionType = edited.ConnectionType;
    FConnection->Serial.ConnectionFormat = edited.Format;
    FConnection->Serial.Bitrate = edited.Bitrate;
    // Each auto-hide setting hides its panel here, and turning the setting off shows the panel
    // again.
    FTopPanel->setVisible(!edited.AutoHideTopMenu);
    FListPanel->setVisible(!edited.AutoHideDeviceList);
    FStatusBar->setVisible(!edited.AutoHideStatusBar);
    FUpdates->SetExtraCaFile(edited.UpdateCaFile);
    // Then the settings themselves, the merged descriptions and the key store.
    if (!FStartup->ApplyProgramSettings(edited))
        FStartup->Log("Program settings applied but not stored");
}

// The update controller takes its URLs and extra CA file from the stored settings when it is
// created; ProgramSettingsExecute later passes a changed CA file through SetExtraCaFile. Its hooks
// send log text and merge results to the startup controller and open pages through
// QDesktopServices.
void TForm_Main::CreateUpdates() {
    TUpdateConfig config;
    config.ProgramUrls = FStartup->ProgramUpdateUrls();
    config.DeviceUrls = FStartup->DeviceUpdateUrls();
    config.Fetch.ExtraCaFile = FStartup->Settings().UpdateCaFile;
    TUpdateHooks hooks;
    hooks.Log = [this](const std::string& text) { FStartup->Log(text); };
    hooks.Imported = [this](const TMergeResult& merged) { FStartup->ReportMerge(merged); };
    hooks.OpenPage = [](const std::string& page) { QDesktopServices::openUrl(QUrl(QStr(page))); };
    FUpdates = std::make_unique<TUpdateController>(*MainDispatcher(), FUi, *FManagers,
                                                   FStartup->DescriptionStores(), std::move(config),
                                                   std::move(hooks));
}

void TForm_Main::StartProgramUpdateCheck() {
    // Update Now blinks while it is offered, so a found version is seen.
    if (!findChild<QTimer*>("Timer_UpdateNowBlink")) {
        // The timer is looked up by object name, so repeated checks create only one blink timer.
        auto* blink = new QTimer(this);
        blink->setObjectName("Timer_UpdateNowBlink");
        QAction* now = Action(TMainAction::UpdateNow);
        now->setCheckable(true);
        // Every second the action flips its checked state while it is visible, and it is unchecked
        // while it is hidden.
        connect(blink, &QTimer::timeout, now,
                [now] { now->setChecked(now->isVisible() && !now->isChecked()); });
        blink->start(1000);
    }
    FUpdates->StartBackgroundProgramCheck();
}

void TForm_Main::StartDeviceUpdateCheck() {
    FUpdates->StartBackgroundDeviceCheck();
}

void TForm_Main::ImportDefinitionsExecute() {
    const auto file = FUi.OpenFile("Import Device Definitions from File", ".",
                                   {{"Device Definition Files", {"*.ini"}}});
    // A cancelled file dialog imports nothing.
    if (!file) return;
    FStartup->ImportDefinitionsFile(*file);
}

} // namespace kalvo::ui
