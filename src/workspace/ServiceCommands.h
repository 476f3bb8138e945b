#pragma once
// The device frame's service commands without their widgets: serial number,
// flag and configuration words, scales, extension board, clock, EEPROM
// sweep, communication parameters, MAC list and the encapsulation port.
//
// A command asks its questions on the main thread first, then runs its bus
// steps (workspace/ServiceCommandsSteps) on a worker of its own and hears
// the outcome posted back; meanwhile the frame counts as busy, keeps its
// device and disables the other service actions. Protected changes run
// between an unlock and a lock, and a lock that fails twice is reported.
//
// Main thread only.
#include "common/Dispatcher.h"
#include "common/TextFormat.h"
#include "workspace/FrameEnable.h"
#include "workspace/ServiceCommandsSteps.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kalvo {

class IDispatcher;
class IUserInterface;
class TDeviceFrame;

// One row of the bit selection dialog: the bit's name, its state, its number.
struct TOption {
    std::string Caption;
    bool Value = false;
    int Tag = 0;
};

// The dialogs of the service commands beyond the user interface's own.
class IServiceDialogs {
public:
    virtual ~IServiceDialogs() = default;
    // The bit selection dialog; false when cancelled.
    virtual bool SelectOptions(const std::string& caption, std::vector<TOption>& options) = 0;
    // The communication parameter dialog with the items shown (TComItem);
    // serial: the check box "Also change program settings" is offered.
    virtual bool EditComParams(TComValues& values, unsigned shown, bool serial,
                               bool& alsoProgram) = 0;
    // The encapsulation port: the address to listen on.
    virtual bool AskEncapsulationPort(std::string& host, uint16_t& port) = 0;
};

// A confirmed change of the device's communication parameters for the
// program to follow: the list entry moves when the ID changed, and the
// connection reopens at the new bit rate and format when asked for.
struct TComChange {
    uint8_t oldId = 0;
    TComValues values;
    bool idChanged = false;
    bool reconnect = false;
};

// Runs a service command's bus steps on a worker of its own, one command at
// a time, and posts the result back; a result arriving after the owner is
// gone is dropped. The owner keeps the frame busy meanwhile.
class TServiceWorker {
public:
    TServiceWorker(TDeviceFrame& frame, IDispatcher* dispatcher);
    // Waits for bus steps still running (the frame keeps the device for
    // them, so this happens only at the program's end).
    ~TServiceWorker();
    TServiceWorker(const TServiceWorker&) = delete;
    TServiceWorker& operator=(const TServiceWorker&) = delete;

    // bus on the worker with the frame's device, then done(result) on the
    // main thread. False, and nothing run, when the frame has no device.
    template <class R>
    bool Run(std::function<R(TAdvModbusMasterDevice&)> bus, std::function<void(R)> done) {
        TAdvModbusMasterDevice* device = Device();
        if (!device) return false;
        if (FWorker.joinable()) FWorker.join(); // the last one has posted its end
        FWorker = std::thread([device, bus = std::move(bus), done = std::move(done),
                               alive = std::weak_ptr<int>(FAlive), d = FDispatcher]() mutable {
            auto result = std::make_shared<R>(bus(*device));
            d->post([alive, done = std::move(done), result] {
                if (alive.expired()) return;
                done(std::move(*result));
            });
        });
        return true;
    }
    // Drops results not delivered yet and waits for the bus steps.
    void Stop();

private:
    TAdvModbusMasterDevice* Device() const;

    TDeviceFrame& FFrame;
    IDispatcher* FDispatcher;
    std::thread FWorker;
    std::shared_ptr<int> FAlive = std::make_shared<int>(0);
};

class TServiceCommands {
public:
    TServiceCommands(TDeviceFrame& frame, IUserInterface& ui, IServiceDialogs& dialogs,
                     IDispatcher* dispatcher = nullptr);
    // Waits for a command's bus steps still running (see TServiceWorker).
    ~TServiceCommands();
    TServiceCommands(const TServiceCommands&) = delete;
    TServiceCommands& operator=(const TServiceCommands&) = delete;

    // Whether this controller runs the action.
    static bool Handles(TFrameAction action);
    // Starts the action when the frame enables it.
    void Execute(TFrameAction action);
    // A command has started and its outcome has not been shown yet.
    bool Running() const { return FRunning; }
    // Stops the encapsulation server when the frame's device holds it; the
    // frame calls it before it lets go of the device, so no client reaches
    // a device being released.
    void ReleaseEncapsulation();

    // The IDs of the listed devices (MAC list assignments must not take them).
    std::function<std::set<uint8_t>()> UsedIds;
    // After a confirmed change of the communication parameters, posted: the
    // connection controller may free this frame.
    std::function<void(const TComChange&)> OnComChanged;
    // The connection is a serial one (the program's own settings may follow).
    std::function<bool()> SerialConnection;
    // The PC's clock; the sweep's waits.
    std::function<TDateTime()> Clock = [] { return Now(); };
    TSweepTiming SweepTiming;

private:
    void SetSerialNumber(const std::string& initial = {});
    void BitRegister(bool flags);
    void SetScales();
    void SetExtensionBoard();
    void SyncClock();
    void SweepEEPROM();
    void SetCom();
    void ReadMACList();
    void EncapsulationOpen();
    void EncapsulationClose();

    // Runs bus on the worker; done gets its result on the main thread.
    template <class R>
    void Run(std::function<R(TAdvModbusMasterDevice&)> bus, std::function<void(R)> done);
    void Begin();
    void End();
    void Tell(bool ok, const std::string& caption, const std::string& text);
    // A description key of the device's type; empty when none.
    std::string DescriptionKey(const char* key) const;
    // A 32-bit input, asked again after an invalid text until cancelled.
    std::optional<uint32_t> AskU32(const std::string& caption, const std::string& prompt,
                                   std::string initial);

    TDeviceFrame& FFrame;
    IUserInterface& FUi;
    IServiceDialogs& FDialogs;
    IDispatcher* FDispatcher;
    bool FRunning = false;
    TServiceWorker FWorker; // last: it goes first, before what its results use
};

} // namespace kalvo
