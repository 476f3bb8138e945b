#pragma once
// The firmware updater: programs an image into a definition-driven device in
// nine steps on a worker thread (compatibility, unlock, flash algorithm,
// memory boundaries, transfer in blocks of at most 128 bytes, copy, lock,
// restart wait, finish). Each step reports a begin and a result message and
// progress values; all callbacks run on the main thread through the
// dispatcher while the worker waits. The device's polling thread must be
// stopped before an update starts.
//
// Callbacks are set on the main thread. Flash, WaitOnFlash, Stop and the
// destructor are called on the main thread too; a callback must not wait for
// the worker.
#include "common/Dispatcher.h"
#include "engine/AdvModbusMasterDevice.h"
#include "engine/ExtThread.h"
#include "engine/FlashCode.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kalvo {

class TModbusFirmwareUpdate;
using TModbusFirmwareProgressEvent = std::function<void(TModbusFirmwareUpdate* sender, int32_t)>;
using TModbusFirmwareUpdateMessageEvent =
    std::function<void(TModbusFirmwareUpdate* sender, const std::string& text)>;
using TModbusFirmwareNotifyEvent = std::function<void(TModbusFirmwareUpdate* sender)>;

// The image relocated by the memory boundaries: what the device receives,
// indexed from 0, and its length (the copy count).
struct TRelocatedImage {
    TSparseImage Image;
    uint64_t Length = 0;
};
// Walks the image from index 0; where the index reaches a record's
// FromAddress it goes on at its ToAddress, or ends at a ToAddress of 0.
// Each record applies once, so a record that jumps back cannot hold the
// walk in a loop.
TRelocatedImage RelocateImage(const TSparseImage& image, const TAMemBoundary& boundaries);

// The image of a file by its extension, compared without case: ".hex" plain,
// ".xeh" enciphered; nullptr for any other. Format errors, and an image
// without data (a missing ".hex" file among them), raise EInvalidHexFile.
std::unique_ptr<tFlashCode> LoadFirmwareImage(const std::string& FileName);

class TModbusFirmwareUpdate {
public:
    // Blocks of image data per write request.
    static constexpr std::size_t kMaxBlock = 128;
    // The restart wait's length in steps of kPollStepMs, and the first step
    // that asks the device for an echo.
    static constexpr int kPollSteps = 600;
    static constexpr int kFirstEchoStep = 11;
    static constexpr int kPollStepMs = 100;
    // Turnaround and tries the device works with during an update.
    static constexpr int kUpdateTurnaround = 5000;
    static constexpr int kUpdateTries = 10;

    explicit TModbusFirmwareUpdate(IDispatcher* dispatcher = MainDispatcher());
    virtual ~TModbusFirmwareUpdate();
    TModbusFirmwareUpdate(const TModbusFirmwareUpdate&) = delete;
    TModbusFirmwareUpdate& operator=(const TModbusFirmwareUpdate&) = delete;

    // Realigns the image to 32-bit words (filling with 0xFF) and starts the
    // update, stopping a running one first; returns at once. False, and
    // nothing started, for an image without data. ACode must outlive the run.
    virtual bool Flash(TAdvModbusMasterDevice* ADevice, tFlashCode* ACode);
    // Waits until the run has ended (serving the main thread's calls).
    void WaitOnFlash();
    // Asks a running update to stop at the next block or pause, waits for
    // it and locks the device again; OnFinished is not delivered.
    virtual void Stop();
    // Asks a running update to stop at the next block or pause and returns
    // at once: the worker locks the device again and OnStopped is posted once
    // the run has ended (OnFinished is not delivered). Nothing when no run is on.
    void RequestStop();
    // A run has been started and has not ended yet.
    bool Running() const;

    // The result of the last step (0 after the finish step, as it always locks).
    TModException LastResult() const { return FLastResult.load(); }
    // The result of the step that failed, 0 when every step succeeded; and
    // the text of an error raised inside a step, if one was.
    TModException UpdateResult() const { return FUpdateResult.load(); }
    std::string ErrorText() const;
    const std::string& BeginMessage() const { return FBeginMessage; }
    const std::string& ResultMessage() const { return FResultMessage; }
    uint16_t Algorithm() const { return FAlgo; }
    const TAMemBoundary& Boundaries() const { return FBoundaries; }
    int32_t CopyCount() const { return FCopyCount; }

    void SetOnProgressMin(TModbusFirmwareProgressEvent e) { setCallback(FOnProgressMin, e); }
    void SetOnProgressMax(TModbusFirmwareProgressEvent e) { setCallback(FOnProgressMax, e); }
    void SetOnProgressPos(TModbusFirmwareProgressEvent e) { setCallback(FOnProgressPos, e); }
    void SetOnStepBeginMessage(TModbusFirmwareUpdateMessageEvent e) {
        setCallback(FOnStepBeginMessage, e);
    }
    void SetOnStepResultMessage(TModbusFirmwareUpdateMessageEvent e) {
        setCallback(FOnStepResultMessage, e);
    }
    void SetOnFinished(TModbusFirmwareNotifyEvent e) { setCallback(FOnFinished, e); }
    // After RequestStop, on the main thread, posted: the run has ended.
    void SetOnStopped(TModbusFirmwareNotifyEvent e) { setCallback(FOnStopped, e); }

protected:
    // The nine steps, in order.
    virtual void StepCompatibility();
    virtual void StepUnlock();
    virtual void StepAlgorithm();
    virtual void StepBoundaries();
    virtual void StepTransfer();
    virtual void StepCopy();
    virtual void StepLock();
    virtual void StepRestartWait();
    virtual void StepFinish();
    // Runs on the main thread at the end of the finish step.
    virtual void AfterFinish() {}
    // Runs on the main thread when a run asked to stop has ended.
    virtual void AfterStop() {}

    void Start();
    // Stops a running thread, waits for it and forgets it.
    void StopRun();
    void Run(TExtThread* thread);

    // Reporting from the worker: queued, then drained on the main thread.
    void DoBeginMessage(const std::string& text);
    void DoResultMessage(const std::string& text);
    void DoOkOrFailed() { DoResultMessage(FLastResult == meOk ? "Ok" : "Failed"); }
    void DoProgressMin(int32_t v);
    void DoProgressMax(int32_t v);
    void DoProgressPos(int32_t v);
    void DoFinished();
    void Drain();
    void Synchronize(const std::function<void()>& fn);

    bool Terminated() const { return FThread && FThread->Terminated(); }
    // Begin message, progress 0 to 2 around one device call (with Attempt),
    // its result and the result message.
    void ShortStep(const std::string& text, const std::function<TModException(int tries)>& call);
    // A device call with the device's tries, one attempt at a time so that a
    // stop is seen between attempts.
    TModException Attempt(const std::function<TModException(int tries)>& call);

    TAdvModbusMasterDevice* FDevice = nullptr;
    using TStep = void (TModbusFirmwareUpdate::*)();
    std::vector<TStep> FSteps;
    tFlashCode* FFlashCode = nullptr;
    std::atomic<TModException> FLastResult{meOk};
    std::atomic<TModException> FUpdateResult{meOk};
    int32_t FProgressPos = 0, FProgressMax = 0, FProgressMin = 0;
    std::chrono::steady_clock::time_point FLastProgUpdate{};
    std::string FBeginMessage, FResultMessage;
    IDispatcher* FDispatcher;
    std::unique_ptr<TExtThread> FThread;
    uint16_t FAlgo = 0;
    TAMemBoundary FBoundaries;
    int32_t FCopyCount = 0;
    // The device's own turnaround and tries, restored when the run ends.
    int FSavedTurnaround = 0, FSavedTries = 0;
    // The restart wait ends by this much time at the latest, however long
    // the echoes that time out take.
    std::chrono::milliseconds FRestartWaitLimit{kPollSteps * kPollStepMs};
    // Stop or the destructor waits for the run: no OnStopped is posted.
    std::atomic<bool> FStopWaited{false};

private:
    template <class E> void setCallback(E& field, const E& value) {
        std::lock_guard g(FCallbackLock);
        field = value;
    }
    template <class E> E callback(const E& field) const {
        std::lock_guard g(FCallbackLock);
        return field;
    }
    void queue(std::function<void()> deliver);

    mutable std::mutex FCallbackLock; // the callbacks below
    TModbusFirmwareProgressEvent FOnProgressMin, FOnProgressMax, FOnProgressPos;
    TModbusFirmwareUpdateMessageEvent FOnStepBeginMessage, FOnStepResultMessage;
    TModbusFirmwareNotifyEvent FOnFinished, FOnStopped;
    // Posted calls of this updater run only while it lives.
    std::shared_ptr<int> FAlive = std::make_shared<int>(0);
    std::mutex FMessageLock; // FMessageQueue
    std::deque<std::function<void()>> FMessageQueue;
    mutable std::mutex FErrorLock; // FErrorText
    std::string FErrorText;
};

// Loads the image from a file by its extension and releases it once the
// update has finished.
class TAdvModbusFirmwareUpdate : public TModbusFirmwareUpdate {
public:
    using TModbusFirmwareUpdate::TModbusFirmwareUpdate;
    ~TAdvModbusFirmwareUpdate() override;

    using TModbusFirmwareUpdate::Flash;
    // ".hex" (plain) or ".xeh" (enciphered), compared without case. False,
    // and nothing started, while the image of an earlier run is still held
    // or for any other extension. Format errors, and an image without data
    // (a missing ".hex" file among them), raise EInvalidHexFile before any
    // traffic.
    bool Flash(TAdvModbusMasterDevice* ADevice, const std::string& AFileName);
    // The image of the last run is still held.
    bool HoldsImage() const { return FOwnedCode != nullptr; }
    void Stop() override;

protected:
    void AfterFinish() override;
    void AfterStop() override { AfterFinish(); }

    std::unique_ptr<tFlashCode> FOwnedCode;
};

} // namespace kalvo
