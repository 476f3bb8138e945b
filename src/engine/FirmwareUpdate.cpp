/*
 * Drives a firmware update of a Modbus device on a worker thread: Flash stores the device and
 * image and Start builds a table of step methods that Run calls in order, each leaving its outcome
 * in FLastResult. A failed step skips ahead to the finishing step, so the device is still locked
 * and the caller told. Progress and messages are queued on the worker and delivered on the main
 * thread by Drain through Synchronize. RelocateImage maps the image's addresses onto the device's
 * memory layout before it is sent. The subclass loads the image from a file, owns it and releases
 * it when the update ends or stops.
 */
#include "engine/FirmwareUpdate.h"

#include "common/TextFormat.h"

#include <algorithm>
#include <array>
#include <limits>

namespace kalvo {

namespace {
// Minimum gap between two delivered progress positions, except at the range's ends.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
// Index of StepFinish in the table Start builds; Run jumps here when an earlier step fails.
constexpr std::size_t kFinishStep = 8;
} // namespace

// Walks source addresses from 0 and packs used bytes into consecutive destination addresses,
// skipping each boundary record's span once. Example: size 0x3000 with one record {From 0x1000, To
// 0x2000} copies 0..0xFFF to 0..0xFFF, jumps to 0x2000, then copies 0x2000..0x2FFF to
// 0x1000..0x1FFF, giving Length 0x2000.
TRelocatedImage RelocateImage(const TSparseImage& image, const TAMemBoundary& boundaries) {
    TRelocatedImage out;
    // Each record applies once only, so a record the walk comes back to cannot make it loop.
    std::vector<bool> applied(boundaries.size(), false);
    const uint64_t end = image.Size();
    uint64_t src = 0, dst = 0;
    while (src < end) {
        bool jumped = false, ended = false;
        for (std::size_t i = 0; i < boundaries.size() && !jumped; ++i) {
            if (applied[i] || boundaries[i].FromAddress != src) continue;
            applied[i] = jumped = true;
            // A ToAddress of 0 ends the image at this address.
            if (boundaries[i].ToAddress == 0)
                ended = true;
            else
                src = boundaries[i].ToAddress;
        }
        if (ended) break;
        if (jumped) continue;
        // Up to the next record ahead; records behind the walk never apply.
        uint64_t next = end;
        for (std::size_t i = 0; i < boundaries.size(); ++i)
            if (!applied[i] && boundaries[i].FromAddress > src)
                next = std::min<uint64_t>(next, boundaries[i].FromAddress);
        for (uint64_t a = image.NextUsed(src); a < next; a = image.NextUsed(a + 1))
            out.Image.write(dst + (a - src), image.Code(a));
        // dst advances by the whole span, unused gaps included, so offsets inside the span are
        // kept.
        dst += next - src;
        src = next;
    }
    out.Length = dst;
    out.Image.Grow(dst);
    return out;
}

// ---------------------------------------------------------------- TModbusFirmwareUpdate

TModbusFirmwareUpdate::TModbusFirmwareUpdate(IDispatcher* dispatcher) : FDispatcher(dispatcher) {}

TModbusFirmwareUpdate::~TModbusFirmwareUpdate() {
    // Reset first: a stop notice already posted from an earlier run then finds its weak_ptr
    // expired and does nothing.
    FAlive.reset();
    StopRun();
}

bool TModbusFirmwareUpdate::Flash(TAdvModbusMasterDevice* ADevice, tFlashCode* ACode) {
    // Both pointers are required; an image with no used bytes is refused as well, after any
    // running update has been stopped.
    if (!ADevice || !ACode) return false;
    // The image may be the one a running update reads.
    StopRun();
    if (ACode->bytesUsed() == 0) return false;
    FDevice = ADevice;
    FFlashCode = ACode;
    FFlashCode->Realign(caDword, 0xFF);
    Start();
    return true;
}

void TModbusFirmwareUpdate::Start() {
    FSteps = {&TModbusFirmwareUpdate::StepCompatibility, &TModbusFirmwareUpdate::StepUnlock,
              &TModbusFirmwareUpdate::StepAlgorithm,     &TModbusFirmwareUpdate::StepBoundaries,
              &TModbusFirmwareUpdate::StepTransfer,      &TModbusFirmwareUpdate::StepCopy,
              &TModbusFirmwareUpdate::StepLock,          &TModbusFirmwareUpdate::StepRestartWait,
              &TModbusFirmwareUpdate::StepFinish};
    FLastResult = meOk;
    FUpdateResult = meOk;
    {
        std::lock_guard g(FErrorLock);
        FErrorText.clear();
    }
    FProgressPos = FProgressMin = FProgressMax = 0;
    FLastProgUpdate = {};
    FStopWaited = false;
    // Created suspended so the procedure can be set before it runs; SetExeProc is ignored once the
    // thread has started.
    FThread = std::make_unique<TExtThread>(true, FDispatcher);
    FThread->SetExeProc([this](TExtThread* t) { Run(t); });
    FThread->Resume();
}

void TModbusFirmwareUpdate::StopRun() {
    if (FThread) {
        // Set before Terminate so Run sees it and posts no stop notice to a caller that is already
        // waiting.
        FStopWaited = true;
        FThread->Terminate();
        FThread->Resume();
        FThread->WaitFor();
        FThread.reset();
    }
    // The step table is cleared even when no thread exists.
    FSteps.clear();
}

void TModbusFirmwareUpdate::Stop() {
    StopRun();
}

// Only asks the thread to stop and returns; since FStopWaited stays false, Run later posts
// AfterStop and OnStopped.
void TModbusFirmwareUpdate::RequestStop() {
    if (Running()) FThread->Terminate();
}

void TModbusFirmwareUpdate::WaitOnFlash() {
    if (FThread) FThread->WaitFor();
}

bool TModbusFirmwareUpdate::Running() const {
    return FThread && !FThread->Finished();
}

std::string TModbusFirmwareUpdate::ErrorText() const {
    std::lock_guard g(FErrorLock);
    return FErrorText;
}

TModException TModbusFirmwareUpdate::Attempt(const std::function<TModException(int)>& call) {
    // At least one call even when the device's tries are zero or negative; each call gets one try,
    // because the retries are counted here. With tries 3, a retryable result is tried up to three
    // times, fewer if a stop is requested.
    int budget = std::max(1, FDevice->tries());
    TModException r;
    do {
        r = call(1);
    } while (IsRetryable(r) && --budget > 0 && !Terminated());
    return r;
}

void TModbusFirmwareUpdate::Run(TExtThread* thread) {
    FSavedTurnaround = FDevice->TurnaroundDelay();
    FSavedTries = FDevice->tries();
    bool finished = false;
    FDevice->SetTurnaroundDelay(kUpdateTurnaround);
    DoProgressMin(0);
    DoProgressMax(2);
    DoProgressPos(0);
    std::size_t i = 0;
    while (!thread->Terminated()) {
        // Restored before every step so each starts from the update's tries.
        FDevice->SetTries(kUpdateTries);
        if (i >= FSteps.size()) {
            // The device is the caller's again before it hears of the end.
            FDevice->SetTurnaroundDelay(FSavedTurnaround);
            FDevice->SetTries(FSavedTries);
            DoFinished();
            finished = true;
            break;
        }
        // An error raised inside a step (out of memory, a transport that
        // throws) fails that step like a bad result: the device must still
        // be locked and the caller told that the update has ended.
        try {
            (this->*FSteps[i])();
        } catch (const std::exception& e) {
            {
                std::lock_guard g(FErrorLock);
                FErrorText = e.what();
            }
            FLastResult = meSlaveDeviceFailure;
            DoResultMessage("Failed");
        } catch (...) {
            {
                std::lock_guard g(FErrorLock);
                FErrorText = "unknown exception";
            }
            FLastResult = meSlaveDeviceFailure;
            DoResultMessage("Failed");
        }
        // FUpdateResult keeps the first failure; later steps may overwrite FLastResult.
        if (FLastResult != meOk && FUpdateResult == meOk) FUpdateResult = FLastResult.load();
        // Example: StepAlgorithm (index 2) fails, i becomes 8, StepFinish runs, then i becomes 9
        // and the table's end calls DoFinished. A failure at index 8 or later just moves on.
        i = FLastResult != meOk && i < kFinishStep ? kFinishStep : i + 1;
    }
    if (finished) return; // the device was handed back before OnFinished
    FDevice->SetTurnaroundDelay(FSavedTurnaround);
    FDevice->SetTries(FSavedTries);
    // A stopped update may have left programming unlocked.
    try {
        // Errors are swallowed: the device may already be unreachable.
        FDevice->Lock(1);
    } catch (...) {
    }
    // Told only when asked for without waiting: Stop and the destructor wait
    // themselves, and their caller expects no call afterwards.
    if (!FDispatcher || FStopWaited) return;
    // The weak_ptr lets the posted call tell whether this object has been destroyed before the
    // main thread runs it.
    FDispatcher->post([this, alive = std::weak_ptr<int>(FAlive)] {
        if (alive.expired()) return;
        AfterStop();
        if (auto cb = callback(FOnStopped)) cb(this);
    });
}

// ---------------------------------------------------------------- reporting

void TModbusFirmwareUpdate::Synchronize(const std::function<void()>& fn) {
    // Without a worker thread the function runs on the calling thread.
    if (FThread)
        FThread->Synchronize(fn);
    else
        RunGuarded(fn);
}

// Each message captures its callback when it is queued, so a handler changed afterwards does not
// receive it.
void TModbusFirmwareUpdate::queue(std::function<void()> deliver) {
    {
        std::lock_guard g(FMessageLock);
        FMessageQueue.push_back(std::move(deliver));
    }
}

// Swapped out under the lock so handlers run without holding it; a message whose Synchronize was
// skipped after a stop request stays queued until a later Drain.
void TModbusFirmwareUpdate::Drain() {
    std::deque<std::function<void()>> messages;
    {
        std::lock_guard g(FMessageLock);
        messages.swap(FMessageQueue);
    }
    for (auto& m : messages) m();
}

void TModbusFirmwareUpdate::DoBeginMessage(const std::string& text) {
    FBeginMessage = text;
    queue([this, cb = callback(FOnStepBeginMessage), text] {
        if (cb) cb(this, text);
    });
    Synchronize([this] { Drain(); });
}

void TModbusFirmwareUpdate::DoResultMessage(const std::string& text) {
    FResultMessage = text;
    queue([this, cb = callback(FOnStepResultMessage), text] {
        if (cb) cb(this, text);
    });
    Synchronize([this] { Drain(); });
}

void TModbusFirmwareUpdate::DoProgressMin(int32_t v) {
    FProgressMin = v;
    queue([this, cb = callback(FOnProgressMin), v] {
        if (cb) cb(this, v);
    });
    Synchronize([this] { Drain(); });
}

void TModbusFirmwareUpdate::DoProgressMax(int32_t v) {
    FProgressMax = v;
    queue([this, cb = callback(FOnProgressMax), v] {
        if (cb) cb(this, v);
    });
    Synchronize([this] { Drain(); });
}

void TModbusFirmwareUpdate::DoProgressPos(int32_t v) {
    // FProgressPos is updated even when no message is sent. Example: pos 10 sent at 0 ms, pos 20
    // at 50 ms skipped, pos 30 at 150 ms sent.
    if (v == FProgressPos) return;
    FProgressPos = v;
    const auto now = std::chrono::steady_clock::now();
    if (now - FLastProgUpdate <= kProgressInterval && v != FProgressMin && v != FProgressMax)
        return; // every earlier message has been delivered: nothing to hand over
    FLastProgUpdate = now;
    queue([this, cb = callback(FOnProgressPos), v] {
        if (cb) cb(this, v);
    });
    Synchronize([this] { Drain(); });
}

void TModbusFirmwareUpdate::DoFinished() {
    Synchronize([this] {
        Drain();
        if (auto cb = callback(FOnFinished)) cb(this);
    });
}

// ---------------------------------------------------------------- steps

void TModbusFirmwareUpdate::StepCompatibility() {
    DoBeginMessage("Checking compatibility");
    FLastResult = meOk;
    // A semicolon-separated list of compatible identifiers; an empty or absent list skips the
    // check.
    const std::string list = FFlashCode->Inifile().ReadString("VERIFY", "ID_84", "");
    if (!list.empty()) {
        const std::string mine = FoldText(FDevice->IdentificationExtended().Compatibility);
        bool found = false;
        std::size_t start = 0;
        // The <= lets a trailing ';' yield one empty entry, which is compared like any other.
        while (!found && start <= list.size()) {
            std::size_t semi = list.find(';', start);
            if (semi == std::string::npos) semi = list.size();
            // Entries are trimmed and passed through FoldText like the device's value, so "A; b"
            // can match an entry with surrounding spaces removed.
            found = FoldText(std::string(
                        TrimText(std::string_view(list).substr(start, semi - start)))) == mine;
            start = semi + 1;
        }
        if (!found) FLastResult = meIllegalFunction;
    }
    DoOkOrFailed();
}

void TModbusFirmwareUpdate::StepUnlock() {
    Attempt([this](int t) { return FDevice->Unlock(t); });
    // The unlock's result is ignored: this step never fails the update and sends no messages.
    FLastResult = meOk;
}

void TModbusFirmwareUpdate::ShortStep(const std::string& text,
                                      const std::function<TModException(int tries)>& call) {
    DoBeginMessage(text);
    DoProgressMin(0);
    DoProgressMax(2);
    DoProgressPos(0);
    // Progress goes 0 to 2 around one Attempt; DoOkOrFailed reports from FLastResult.
    FLastResult = Attempt(call);
    DoProgressPos(2);
    DoOkOrFailed();
}

void TModbusFirmwareUpdate::StepAlgorithm() {
    ShortStep("Getting algorithm", [this](int t) {
        uint16_t algo = 0;
        const TModException r = FDevice->GetFlashAlgorithm(algo, t);
        // FAlgo changes only on success.
        if (r == meOk) FAlgo = algo;
        return r;
    });
}

void TModbusFirmwareUpdate::StepBoundaries() {
    ShortStep("Getting memory boundaries", [this](int t) {
        TAMemBoundary bounds;
        const TModException r = FDevice->GetMemBoundaries(bounds, t);
        if (r != meOk) return r;
        // A record that leads back (or nowhere) would send bytes twice or
        // none at all: the device's map cannot be trusted.
        for (const TMemBoundary& b : bounds)
            if (b.ToAddress != 0 && b.ToAddress <= b.FromAddress) return meBadReply;
        // FBoundaries is replaced only when every record passes the check above.
        FBoundaries = std::move(bounds);
        return r;
    });
}

void TModbusFirmwareUpdate::StepTransfer() {
    DoBeginMessage("Programming");
    const TRelocatedImage image = RelocateImage(FFlashCode->Image(), FBoundaries);
    // The copy count travels as a 32-bit word.
    if (image.Length > std::numeric_limits<uint32_t>::max()) {
        FLastResult = meIllegalDataValue;
        DoResultMessage("Failed");
        return;
    }
    // Nothing of the image lands in the programmable area: a copy would put
    // an erased area in place of the firmware.
    if (image.Image.NextUsed(0) >= image.Length) {
        FLastResult = meIllegalDataValue;
        DoResultMessage("Failed");
        return;
    }
    // The bar counts the image's used bytes, clamped to int32.
    DoProgressMax(static_cast<int32_t>(
        std::min<uint64_t>(FFlashCode->bytesUsed(), std::numeric_limits<int32_t>::max())));
    DoProgressPos(0);
    std::array<uint8_t, kMaxBlock> block{};
    int64_t sent = 0;
    for (uint64_t at = image.Image.NextUsed(0); at < image.Length;) {
        // Returns with FLastResult left as the previous step set it; Run's loop ends on the stop
        // request anyway.
        if (Terminated()) return;
        // Reads up to one block of consecutive used bytes; zero means none remain.
        const std::size_t n = image.Image.ReadRun(at, block.size(), block.data());
        if (n == 0) break;
        uint16_t status = 0;
        TModException r = Attempt([&](int t) {
            return FDevice->WriteBin(static_cast<uint32_t>(at), block.data(), n, status, t);
        });
        // A block the device did not take must not be copied into place.
        if (r == meOk && status != 0) r = meSlaveDeviceFailure;
        if (r != meOk) {
            FLastResult = r;
            DoResultMessage("Failed");
            return;
        }
        sent += static_cast<int64_t>(n);
        DoProgressPos(static_cast<int32_t>(std::min<int64_t>(sent, FProgressMax)));
        // Continues at the next used address after this run, so gaps are never sent.
        at = image.Image.NextUsed(at + n);
    }
    // The copy covers the whole relocated length, gaps included.
    FCopyCount = static_cast<int32_t>(image.Length);
    FLastResult = meOk;
    DoResultMessage("Ok");
}

void TModbusFirmwareUpdate::StepCopy() {
    ShortStep("Copying", [this](int t) {
        uint16_t status = 0;
        const TModException r = FDevice->CopyBin(static_cast<uint32_t>(FCopyCount), status, t);
        // The device could not put the image in place.
        return r == meOk && status != 0 ? meSlaveDeviceFailure : r;
    });
}

void TModbusFirmwareUpdate::StepLock() {
    Attempt([this](int t) { return FDevice->Lock(t); });
    FLastResult = meOk;
}

void TModbusFirmwareUpdate::StepRestartWait() {
    DoBeginMessage("Polling");
    DoProgressMin(0);
    DoProgressMax(kPollSteps);
    FLastResult = meOk;
    // Each echo gets one try with the device's own turnaround, and the whole
    // wait is bounded by the clock: at the update's turnaround and tries a
    // device that never came back would hold the wait for hours.
    FDevice->SetTurnaroundDelay(FSavedTurnaround);
    // Polling ends at the first successful echo, at a stop request, at the deadline or after
    // kPollSteps steps, whichever comes first.
    const auto deadline = std::chrono::steady_clock::now() + FRestartWaitLimit;
    for (int i = 1; i <= kPollSteps; ++i) {
        DoProgressPos(i);
        if (i >= kFirstEchoStep) {
            // Echoes are tried only from kFirstEchoStep on; before that the step only waits.
            FLastResult = FDevice->ReturnQueryData(2, 1);
            if (FLastResult == meOk) break;
        }
        if (!FThread->Sleep(kPollStepMs)) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    // Back to the update's turnaround for the steps that follow.
    FDevice->SetTurnaroundDelay(kUpdateTurnaround);
    if (Terminated()) return;
    DoProgressPos(kPollSteps);
    DoOkOrFailed();
}

void TModbusFirmwareUpdate::StepFinish() {
    DoBeginMessage("Finishing up");
    // Locks with retries, its result ignored: finishing always reports "Done".
    Attempt([this](int t) { return FDevice->Lock(t); });
    DoProgressMin(0);
    DoProgressMax(2);
    DoProgressPos(0);
    DoResultMessage("Done");
    FLastResult = meOk;
    // Runs on the main thread, so the subclass can release the image there.
    Synchronize([this] { AfterFinish(); });
}

// ---------------------------------------------------------------- TAdvModbusFirmwareUpdate

TAdvModbusFirmwareUpdate::~TAdvModbusFirmwareUpdate() {
    // Stops the thread before this class's members, the owned image among them, are destroyed; the
    // base destructor's StopRun then finds no thread.
    StopRun();
}

std::unique_ptr<tFlashCode> LoadFirmwareImage(const std::string& FileName) {
    const std::size_t slash = FileName.find_last_of('/');
    const std::size_t dot = FileName.find_last_of('.');
    // A dot before the last slash belongs to a directory, e.g. "/dir.d/image" has no extension.
    const std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                                ? std::string()
                                : FoldText(FileName.substr(dot));
    std::unique_ptr<tFlashCode> code;
    if (ext == ".hex")
        code = std::make_unique<tUnencryptedCode>();
    else if (ext == ".xeh")
        code = std::make_unique<tEncryptedCode>();
    else
        return nullptr;
    code->LoadFromFile(FileName);
    if (code->bytesUsed() == 0) throw EInvalidHexFile("Invalid file");
    return code;
}

bool TAdvModbusFirmwareUpdate::Flash(TAdvModbusMasterDevice* ADevice,
                                     const std::string& AFileName) {
    // Refused while an image is still owned, that is until AfterFinish or Stop releases it.
    if (FOwnedCode || !ADevice) return false;
    // Loaded before stopping, so a file that fails to load or throws leaves a running update
    // untouched.
    std::unique_ptr<tFlashCode> code = LoadFirmwareImage(AFileName);
    if (!code) return false;
    StopRun();
    FOwnedCode = std::move(code);
    return TModbusFirmwareUpdate::Flash(ADevice, FOwnedCode.get());
}

void TAdvModbusFirmwareUpdate::Stop() {
    TModbusFirmwareUpdate::Stop();
    // Only after the thread has stopped, because it reads the image.
    FFlashCode = nullptr;
    FOwnedCode.reset();
}

void TAdvModbusFirmwareUpdate::AfterFinish() {
    FFlashCode = nullptr;
    FOwnedCode.reset();
}

} // namespace kalvo
