#pragma once
// Firmware upload from the device frame without its widgets: the file is
// asked for and checked first, then the device's polling thread is asked to
// stop; once it has, the updater (engine/FirmwareUpdate) runs its steps on
// its own thread and its reports reach the view on the main thread, the
// progress at most ten times a second. Abort asks first and then asks the
// updater to stop without waiting for it. Every way out (finished, failed,
// aborted, the device gone) ends in End: the frame's polling starts again
// (unless it is closing), the service actions come back and the view is told.
//
// Main thread only.
#include "engine/FirmwareUpdate.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace kalvo {

class IDispatcher;
class IUserInterface;
class TDeviceFrame;

enum class TUploadEnd { Finished, Failed, Aborted, DeviceGone };

// What the upload dialog shows.
class IUploadView {
public:
    virtual ~IUploadView() = default;
    // A run starts with this file: the steps are cleared, Abort offered,
    // closing refused.
    virtual void UploadStarted(const std::string& file) = 0;
    // "Programming" ... and then "Ok" or "Failed" on the same line.
    virtual void StepBegin(const std::string& text) = 0;
    virtual void StepResult(const std::string& text) = 0;
    virtual void Progress(int32_t min, int32_t max, int32_t pos) = 0;
    // The run has ended (text says how); closing is allowed again.
    virtual void UploadEnded(TUploadEnd end, const std::string& text) = 0;
};

class TFirmwareUpload {
public:
    // The least time between two progress updates of the view.
    static constexpr std::chrono::milliseconds kProgressInterval{100};

    TFirmwareUpload(TDeviceFrame& frame, IUserInterface& ui, IDispatcher* dispatcher = nullptr);
    // Waits for a run still going (the program's end; a close cancels first).
    ~TFirmwareUpload();
    TFirmwareUpload(const TFirmwareUpload&) = delete;
    TFirmwareUpload& operator=(const TFirmwareUpload&) = delete;

    // Asks for a file (.xeh or .hex) and starts; false when nothing started
    // (cancelled, a file that is no image, a run already on).
    bool Start();
    // Asks whether to abort; on Yes the run is asked to stop.
    void Abort();
    // Ends the run without asking (the frame is closing): the device is gone
    // for the upload.
    void Cancel();
    bool Running() const { return FStage != Idle; }

    // Not owned; set before Start. Null: nothing is shown.
    IUploadView* View = nullptr;
    // After End, for whoever waits for the run (tests, the dialog).
    std::function<void(TUploadEnd)> OnEnded;
    // The updater, for tests that shorten its waits.
    TAdvModbusFirmwareUpdate& Updater() { return *FUpdate; }

private:
    enum TStage { Idle, StoppingPolling, Flashing };
    void PollingStopped();
    void Progress();
    void FlushProgress();
    // The one way out of every run.
    void End(TUploadEnd end, const std::string& text);

    TDeviceFrame& FFrame;
    IUserInterface& FUi;
    TStage FStage = Idle;
    bool FAbort = false, FGone = false;
    std::string FFile;
    int32_t FMin = 0, FMax = 0, FPos = 0;
    bool FProgressDue = false;
    std::chrono::steady_clock::time_point FLastProgress{};
    std::unique_ptr<TAdvModbusFirmwareUpdate> FUpdate;
};

} // namespace kalvo
