/*
 * Drives one firmware upload of a device frame through three stages: Idle, StoppingPolling while
 * the frame's polling thread winds down, and Flashing while the updater works. Start checks the
 * file, marks the frame busy and asks for polling to stop. PollingStopped then hands the file to
 * the updater. The updater's callbacks feed the view and finish in End. Abort and Cancel only set
 * FAbort or FGone and ask the updater to stop; the stopped callback reads FGone to tell a closed
 * device from an abort.
 */
#include "workspace/FirmwareUpload.h"

#include "common/UserInterface.h"
#include "workspace/DeviceFrame.h"

namespace kalvo {

namespace {

const char* const kCaption = "Upload Flash";
const std::vector<TFileFilter> kFirmwareFilter = {{"Firmware Files", {"*.xeh"}},
                                                  {"Intel HEX Files", {"*.hex"}}};

} // namespace

// Without a dispatcher the updater posts to MainDispatcher. Min, max and position are kept in
// fields, so each change of one sends all three through Progress.
TFirmwareUpload::TFirmwareUpload(TDeviceFrame& frame, IUserInterface& ui, IDispatcher* dispatcher)
    : FFrame(frame), FUi(ui), FUpdate(std::make_unique<TAdvModbusFirmwareUpdate>(
                                  dispatcher ? dispatcher : MainDispatcher())) {
    FUpdate->SetOnStepBeginMessage([this](auto*, const std::string& text) {
        if (View) View->StepBegin(text);
    });
    FUpdate->SetOnStepResultMessage([this](auto*, const std::string& text) {
        if (View) View->StepResult(text);
    });
    FUpdate->SetOnProgressMin([this](auto*, int32_t v) {
        FMin = v;
        Progress();
    });
    FUpdate->SetOnProgressMax([this](auto*, int32_t v) {
        FMax = v;
        Progress();
    });
    FUpdate->SetOnProgressPos([this](auto*, int32_t v) {
        FPos = v;
        Progress();
    });
    FUpdate->SetOnFinished([this](auto*) {
        const TModException r = FUpdate->UpdateResult();
        // meTimeout counts as the device being gone. Any other failure names its error, followed
        // by the updater's error text in parentheses when there is any.
        if (r == meOk)
            End(TUploadEnd::Finished, "The firmware was uploaded");
        else if (r == meTimeout)
            End(TUploadEnd::DeviceGone, "The device stopped answering; the upload failed");
        else
            End(TUploadEnd::Failed,
                "The upload failed: " + ModExceptionToStr(r) +
                    (FUpdate->ErrorText().empty() ? std::string()
                                                  : " (" + FUpdate->ErrorText() + ")"));
    });
    FUpdate->SetOnStopped([this](auto*) {
        // FGone, set by Cancel, turns a stop into DeviceGone; a stop after Abort is Aborted.
        if (FGone)
            End(TUploadEnd::DeviceGone, "The device was closed; the upload was stopped");
        else
            End(TUploadEnd::Aborted, "The upload was aborted; the device may need another upload");
    });
}

TFirmwareUpload::~TFirmwareUpload() {
    // The updater's own stop waits for its thread and drops what it posted.
    FUpdate.reset();
    // A run cut short here never reaches End, so only the device work begun in Start is given
    // back.
    if (FStage != Idle) FFrame.EndDeviceWork();
}

bool TFirmwareUpload::Start() {
    // Refused while a run is on, without a device, while the frame closes, or while the frame's
    // enable state has faFlash disabled.
    if (FStage != Idle || !FFrame.Device() || FFrame.Closing() || !FFrame.Enable().Enabled(faFlash))
        return false;
    const auto file = FUi.OpenFile(kCaption, "", kFirmwareFilter);
    if (!file) return false;
    // Checked before the device stops polling: a wrong file costs nothing.
    try {
        if (!LoadFirmwareImage(*file)) {
            FUi.Message(TMessageKind::Error, kCaption,
                        *file + " is no firmware image (.xeh or .hex)");
            return false;
        }
    } catch (const std::exception& e) {
        FUi.Message(TMessageKind::Error, kCaption, *file + ": " + e.what());
        return false;
    }
    FFile = *file;
    FStage = StoppingPolling;
    // Per-run state is reset here, so nothing carries over from an earlier run.
    FAbort = FGone = false;
    FMin = FMax = FPos = 0;
    FProgressDue = false;
    // A zero time point lets the first progress report of the run through at once.
    FLastProgress = {};
    // Device work, the disabled actions and the message are all set before polling is asked to
    // stop; End undoes each of them.
    FFrame.BeginDeviceWork();
    FFrame.Enable().SetUploadRunning(true);
    FFrame.Enable().SetServiceRunning(true);
    FFrame.ShowMessage("Uploading firmware...");
    if (View) View->UploadStarted(FFile);
    FFrame.StopPolling([this] { PollingStopped(); });
    return true;
}

void TFirmwareUpload::PollingStopped() {
    // A late callback after End, for example after Cancel already ended the run, finds another
    // stage and does nothing.
    if (FStage != StoppingPolling) return;
    // An Abort during StoppingPolling only set FAbort; the run ends here without ever flashing.
    if (FAbort) return End(TUploadEnd::Aborted, "The upload was aborted before it began");
    TAdvModbusMasterDevice* device = FFrame.Device();
    bool started = false;
    std::string why = "the device is gone";
    try {
        // A null device keeps "the device is gone", Flash returning false gives the image message,
        // and an exception gives its own text.
        started = device && FUpdate->Flash(device, FFile);
        if (device && !started) why = "the image could not be taken";
    } catch (const std::exception& e) {
        why = e.what();
    }
    if (!started) return End(TUploadEnd::Failed, "The upload did not start: " + why);
    FStage = Flashing;
}

void TFirmwareUpload::Abort() {
    if (FStage == Idle) return;
    if (FUi.Confirm(kCaption, "Abort the firmware upload? The device may be left without a "
                              "working firmware.") != TConfirmAnswer::Yes)
        return;
    if (FStage == Idle) return; // it ended while the question was open
    FAbort = true;
    // In StoppingPolling nothing is asked of the updater yet; PollingStopped sees FAbort and ends
    // the run.
    if (FStage == Flashing) FUpdate->RequestStop();
}

void TFirmwareUpload::Cancel() {
    if (FStage == Idle) return;
    FGone = true;
    if (FStage == Flashing)
        FUpdate->RequestStop();
    else
        End(TUploadEnd::DeviceGone, "The device was closed before the upload began");
}

void TFirmwareUpload::Progress() {
    FProgressDue = true;
    // Example: reports at 0, 40 and 120 ms. The first is shown at once, the second only marks an
    // update as due, and the third, 120 ms after the last shown, shows the values current at that
    // time. An update still due at the end is shown by End.
    if (std::chrono::steady_clock::now() - FLastProgress >= kProgressInterval) FlushProgress();
}

void TFirmwareUpload::FlushProgress() {
    if (!FProgressDue) return;
    FProgressDue = false;
    FLastProgress = std::chrono::steady_clock::now();
    if (View) View->Progress(FMin, FMax, FPos);
}

void TFirmwareUpload::End(TUploadEnd end, const std::string& text) {
    if (FStage == Idle) return;
    // Idle is set first, so End runs once per run and any later call returns at the top.
    FStage = Idle;
    // Shows a throttled progress update that is still pending before the view hears of the end.
    FlushProgress();
    FFrame.Enable().SetServiceRunning(false);
    FFrame.Enable().SetUploadRunning(false);
    FFrame.ShowMessage(text);
    // The device polls again whatever became of the upload.
    FFrame.RestartPolling();
    FFrame.EndDeviceWork();
    if (View) View->UploadEnded(end, text);
    if (OnEnded) OnEnded(end);
}

} // namespace kalvo
