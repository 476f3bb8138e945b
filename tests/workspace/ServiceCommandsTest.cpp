// The frame's service commands through a scripted user interface against
// an in-process bus: questions first, bus steps on a worker with the frame
// busy meanwhile, the outcome shown; the unlock bracket closes on every path,
// and the inputs and lists that would damage a device are refused before
// anything is sent.
#include "workspace/ServiceCommands.h"
#include "engine/HexRecord.h"
#include "engine/SimBus.h"
#include "model/ServiceConstants.h"
#include "shell/ScriptedUserInterface.h"
#include "support/TestSupport.h"
#include "workspace/DeviceFrame.h"
#include "workspace/FirmwareUpload.h"
#include "workspace/NullFrameView.h"
#include "workspace/ServiceCalibrate.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace kalvo {
namespace {

using namespace std::chrono_literals;

const char* kDescription = "[SVC]\n"
                           "init_stages=GetId;GetSupReg\n"
                           "run_stages=GetInputRegs;GetHoldingRegs\n"
                           "ir_0000=;3;\"Output voltage?g=Power&u=V\";u_out\n"
                           "ir_0001=;3;\"Voltage scale\";irVoltageScale\n"
                           "ir_0002=;3;\"Current scale\";irCurrentScale\n"
                           "ir_0003=;3;\"Voltage?u=V\";irVoltage\n"
                           "ir_0004=;3;\"Current?u=A\";irCurrent\n"
                           "hr_0000=E;3;\"Voltage set point\";hrVoltage;\"%d\";0;600\n"
                           "hr_0001=E;3;\"Current set point\";hrCurrent;\"%d\";0;1000\n"
                           "calibrate=1\n"
                           "firmware_update=modbus\n"
                           "set_serialnumber=1\n"
                           "set_scales=1\n"
                           "clock_sync=1\n"
                           "flags=Alarm;Remote;;Fan\n"
                           "config=A;B\n"
                           "extension_board=None;IO;Relay\n"
                           "sweep=0x10;$20;3\n"
                           "ecapsulation_udp=1\n";

// One request as the bus saw it: slave, function and sub-function.
struct Request {
    // Slave and function are taken straight from the first two bytes of the frame.
    uint8_t id, fc;
    // Sub-function is the big-endian word in bytes 2 and 3, or 0 when the frame is shorter than
    // four bytes, so short frames all count as sub-function 0.
    uint16_t sub;
    // The defaulted equality compares all three fields, which lets count() match whole requests
    // with std::count.
    friend bool operator==(const Request&, const Request&) = default;
};

// The in-process bus, with requests recorded by sub-function and chosen
// ones answered with an exception.
struct ServiceBus : SimBusProtocol {
    // Guards requests and refuse: SendReceive runs on the frame's bus threads while the test
    // thread reads the log and swaps the hook.
    std::mutex guard;
    // Holds only requests whose function is at or above kFuncComm, in the order they were sent.
    std::vector<Request> requests;
    // Returns an exception code for a request to refuse, or nullopt to let it through; it runs
    // with guard held, so it must not call service(), count() or refuseWith().
    std::function<std::optional<uint8_t>(const Request&)> refuse;

    // Copies under the lock the logged requests with one function, in send order, so callers can
    // check order and addresses without racing the bus.
    std::vector<Request> service(uint8_t fc) {
        std::lock_guard g(guard);
        std::vector<Request> out;
        for (const auto& r : requests)
            if (r.fc == fc) out.push_back(r);
        return out;
    }
    // Counts logged requests equal in slave, function and sub-function.
    size_t count(uint8_t id, uint8_t fc, uint16_t sub) {
        std::lock_guard g(guard);
        return std::count(requests.begin(), requests.end(), Request{id, fc, sub});
    }
    // Replaces the hook under the lock; the previous hook is dropped, so each test case installs
    // its full rule set.
    void refuseWith(std::function<std::optional<uint8_t>(const Request&)> f) {
        std::lock_guard g(guard);
        refuse = std::move(f);
    }

protected:
    // Logs service traffic and applies refusals, routes trims to the slave, and hands everything
    // else to the plain simulated bus.
    int SendReceive(int length, bool expectReply) override {
        const Request r{FBuf[0], FBuf[1],
                        length >= 4 ? static_cast<uint16_t>(FBuf[2] << 8 | FBuf[3]) : uint16_t{0}};
        // Stays empty unless the hook refuses this request.
        std::optional<uint8_t> code;
        // Requests with lower function codes are neither logged nor offered to the hook.
        if (r.fc >= kFuncComm) {
            std::lock_guard g(guard);
            requests.push_back(r);
            if (refuse) code = refuse(r);
        }
        // A refusal becomes a Modbus exception reply: the high bit set on the function code, the
        // code in the next byte, three bytes in all. While silent is set no exception is built and
        // the frame goes to the base class.
        if (code && !silent) {
            FBuf[1] = static_cast<uint8_t>(FBuf[1] | 0x80);
            FBuf[2] = *code;
            return 3;
        }
        // The plain bus takes every function 66 for the event log; a trim
        // goes to the slave's own service side.
        if (!silent && r.fc == kFuncClock && r.sub == kSubTrim) {
            // The slave handles the PDU from the function byte up, under the bus's lock taken by
            // withSlave.
            const sim::Pdu reply = withSlave(r.id, [&](sim::SimDevice& d) {
                return d.handle(sim::Pdu(FBuf.begin() + 1, FBuf.begin() + length), false);
            });
            // The reply PDU is copied back behind the slave byte, which is why the length returned
            // is one more than the PDU size.
            std::copy(reply.begin(), reply.end(), FBuf.begin() + 1);
            return static_cast<int>(reply.size() + 1);
        }
        return SimBusProtocol::SendReceive(length, expectReply);
    }
};

// Records panel texts by index; a later text for the same index replaces the earlier one.
struct FakeView : test::TNullFrameView {
    std::map<int, std::string> panels;
    void SetPanelText(int index, const std::string& text) override { panels[index] = text; }
};

// Records the initial text of each input prompt, so tests can see what value was offered, then
// answers from the script.
struct Ui : test::TScriptedUserInterface {
    std::vector<std::string> inputInitials;
    std::optional<std::string> Input(const std::string& c, const std::string& p,
                                     const std::string& initial, bool password) override {
        inputInitials.push_back(initial);
        return TScriptedUserInterface::Input(c, p, initial, password);
    }
};

// Service dialogs driven by the test: option lists and communication values are recorded before
// each answer is given.
struct Dialogs : IServiceDialogs {
    std::vector<std::vector<TOption>> shownOptions;
    // By default the option dialog is cancelled, so a test that sets nothing sees no write.
    std::function<bool(std::vector<TOption>&)> options = [](auto&) { return false; };
    std::vector<TComValues> shownCom;
    // Keeps the last count passed to EditComParams.
    unsigned comShown = 0;
    // One answer per call: an empty queue or a nullopt entry cancels; a value replaces what was
    // shown and the dialog reports OK.
    std::deque<std::optional<TComValues>> comAnswers;
    // Passed back as alsoProgram only when an answer is accepted.
    bool also = false;
    bool SelectOptions(const std::string&, std::vector<TOption>& o) override {
        shownOptions.push_back(o);
        return options(o);
    }
    bool EditComParams(TComValues& v, unsigned shown, bool, bool& alsoProgram) override {
        shownCom.push_back(v);
        comShown = shown;
        if (comAnswers.empty()) return false;
        auto a = comAnswers.front();
        comAnswers.pop_front();
        if (!a) return false;
        v = *a;
        alsoProgram = also;
        return true;
    }
    bool AskEncapsulationPort(std::string& host, uint16_t& port) override {
        port = 0; // any free one
        // An empty host refuses the port; otherwise the caller's host is kept and port 0 is
        // returned.
        return !host.empty();
    }
};

constexpr uint8_t kId = 0x21;

// Builds a started frame on the simulated slave kId, with the description above, and the service
// commands on top of it.
struct ServiceRig : testing::Test {
    ServiceBus bus;
    TFixedFormatMemIniFile store;
    TEventLoopDispatcher loop;
    FakeView view;
    Ui ui;
    Dialogs dialogs;
    std::unique_ptr<TDeviceFrame> frame;
    std::unique_ptr<TServiceCommands> service;
    // No enable targets: every entry is null, and the frame's enable state is read directly
    // instead.
    std::array<IEnableTarget*, faCount> noTargets{};

    // Order matters: the description must be in the store before the frame reads it, and the slave
    // must exist before the frame starts polling.
    void SetUp() override {
        store.SetText(kDescription);
        bus.add(kId, "SVC");
        frame = std::make_unique<TDeviceFrame>(TDeviceFrame::TSetup{&bus, kId, &store, &loop}, view,
                                               ui, noTargets, nullptr);
        frame->SetWake(TDeviceFrame::Wake_Selected, true);
        frame->Start();
        // Waits until the flag-register action is enabled, which these tests take as the frame
        // being ready for service commands.
        ASSERT_TRUE(until([&] { return frame->Enable().Enabled(faSetFlagRegister); }));
        service = std::make_unique<TServiceCommands>(*frame, ui, dialogs, &loop);
        // Sweep pauses are removed and the echo pause cut to 10 ms so a sweep runs quickly.
        service->SweepTiming.sleep = [](int) {};
        service->SweepTiming.echoPauseMs = 10;
    }
    // The service must be idle before it is destroyed, and is destroyed before the frame closes;
    // closing finishes through its callback, then every pending device release must drain.
    void TearDown() override {
        if (service) {
            ASSERT_TRUE(until([&] { return !service->Running(); }));
        }
        service.reset();
        if (frame) {
            bool closed = false;
            frame->Close([&] { closed = true; });
            EXPECT_TRUE(until([&] { return closed; }));
        }
        frame.reset();
        EXPECT_TRUE(until([] { return TAdvThreadedModbusMasterDevice::PendingReleases() == 0; }));
    }
    // Runs the event loop until the predicate holds or the limit passes, returning whether it
    // held; 20 s by default.
    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        return loop.runUntil(done, limit);
    }
    // Runs an action to its shown outcome.
    void run(TFrameAction a) {
        service->Execute(a);
        ASSERT_TRUE(until([&] { return !service->Running(); }));
    }
    // The slave's state, read and changed under the bus's lock: the polling
    // thread is talking to it meanwhile.
    sim::SimServiceState state() {
        // Returns a copy of the slave's service state.
        return bus.withSlave(kId, [](sim::SimDevice& d) { return d.service.state; });
    }
    // The callback's 0 is only there because withSlave expects a return value.
    void change(const std::function<void(sim::SimServiceState&)>& f) {
        bus.withSlave(kId, [&](sim::SimDevice& d) {
            f(d.service.state);
            return 0;
        });
    }
    uint32_t serial() {
        return bus.withSlave(kId, [](sim::SimDevice& d) { return d.serialNumber; });
    }
    // Empty text when no message has been shown.
    std::string lastMessage() const { return ui.Messages.empty() ? "" : ui.Messages.back().Text; }
    // Counts are cumulative over the whole test; compare differences when a test runs several
    // actions.
    size_t locks() { return bus.count(kId, kFuncAccess, kSubLock); }
    size_t unlocks() { return bus.count(kId, kFuncAccess, kSubUnlock); }
    size_t writes(uint8_t fc, uint16_t sub) { return bus.count(kId, fc, sub); }
};

// ---------------------------------------------------------------- serial number

TEST_F(ServiceRig, SerialNumberIsWrittenInsideTheBracketAndShown) {
    // One answer is enough: the value is accepted on the first prompt.
    ui.InputAnswers = {"777"};
    run(faSetSerialNumber);
    EXPECT_EQ(serial(), 777u);
    EXPECT_EQ(lastMessage(), "Setting serialnumber OK");
    // One unlock and one lock: the write was bracketed exactly once.
    EXPECT_EQ(unlocks(), 1u);
    EXPECT_EQ(locks(), 1u);
    // The bracket leaves the device locked again.
    EXPECT_TRUE(state().locked);
    // The frame's own copy of the serial number follows the write.
    EXPECT_EQ(frame->SerialNumber(), 777u);
}

// A value outside 32 bits is refused and offered again for correction,
// never cut to its low bits (4294967296 would store 0).
TEST_F(ServiceRig, SerialNumberOutsideThirtyTwoBitsIsRefused) {
    // One past the 32-bit range, a negative value, trailing text and a number beyond 64 bits.
    for (const char* text : {"4294967296", "-1", "12x", "99999999999999999999999"}) {
        SCOPED_TRACE(text);
        // The scripted interface accumulates over runs, so each case starts from empty records.
        ui.inputInitials.clear();
        ui.Confirms.clear();
        // The second answer cancels the prompt offered again after the error.
        ui.InputAnswers = {text, std::nullopt};
        // Yes to the error question is what leads to the prompt being offered again.
        ui.ConfirmAnswers = {{TConfirmAnswer::Yes, {}}};
        run(faSetSerialNumber);
        ASSERT_EQ(ui.Confirms.size(), 1u);
        EXPECT_NE(ui.Confirms[0].find("Error in entered value"), std::string::npos);
        // The first prompt offers nothing; the second offers the rejected text back for
        // correction.
        EXPECT_EQ(ui.inputInitials, (std::vector<std::string>{"", text}));
        // The slave keeps the serial number it started with, and no write or unlock goes out.
        EXPECT_EQ(serial(), 1234567u);
        EXPECT_EQ(writes(kFuncManufacturer, kSubSetSerialNumber), 0u);
        EXPECT_EQ(unlocks(), 0u);
    }
    // The largest 32-bit value is the upper bound that is still accepted.
    ui.InputAnswers = {"4294967295"};
    run(faSetSerialNumber);
    EXPECT_EQ(serial(), 4294967295u);
}

// ---------------------------------------------------------------- the bracket

TEST_F(ServiceRig, BracketClosesOnEveryPath) {
    // lockFailures counts locks refused before one is taken; locksSent is the number of lock
    // requests expected; warned means the message must carry kMayStillBeUnlocked.
    struct Case {
        const char* name;
        bool hasLock;
        int lockFailures;   // locks refused before one is taken
        uint8_t setRefusal; // 0: the write is taken
        size_t locksSent;
        bool warned;
    };
    // Worked case: with two lock failures both locks are refused, two are sent and the warning is
    // shown; with one failure the second lock is taken and nothing is warned.
    const Case cases[] = {
        {"taken", true, 0, 0, 1, false},
        {"the write refused", true, 0, 4, 1, false},
        {"a lock refused once is sent again", true, 1, 0, 2, false},
        {"a lock refused twice is reported", true, 2, 0, 2, true},
        {"no lock on the device: none is sent", false, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lambda returns the assigned flag only because withSlave needs a return value.
        bus.withSlave(kId, [&](sim::SimDevice& d) { return d.service.state.hasLock = c.hasLock; });
        // Shared and atomic because the hook runs on the bus thread; post-decrement refuses while
        // the count is above 0, so a count of 1 refuses the first lock only.
        auto lockFailures = std::make_shared<std::atomic<int>>(c.lockFailures);
        bus.refuseWith([&c, lockFailures](const Request& r) -> std::optional<uint8_t> {
            if (r.fc == kFuncAccess && r.sub == kSubLock && (*lockFailures)-- > 0) return 4;
            if (c.setRefusal && r.fc == kFuncManufacturer && r.sub == kSubSetSerialNumber)
                return c.setRefusal;
            return std::nullopt;
        });
        // Locks accumulate across cases, so only this case's difference is checked.
        const size_t before = locks();
        ui.InputAnswers = {"55"};
        run(faSetSerialNumber);
        EXPECT_EQ(locks() - before, c.locksSent);
        EXPECT_EQ(lastMessage().find(kMayStillBeUnlocked) != std::string::npos, c.warned)
            << lastMessage();
        // An error is expected when the write was refused or the lock failed for good; otherwise
        // an information message.
        EXPECT_EQ(ui.Messages.back().Kind,
                  c.setRefusal || c.warned ? TMessageKind::Error : TMessageKind::Information);
    }
}

// ---------------------------------------------------------------- bit registers

TEST_F(ServiceRig, FlagRowsAndUnnamedBits) {
    // Bits 0 and 2 are set; the list has no name for bit 2, so it gets no row but must keep its
    // value.
    change([](auto& st) { st.flags = 0x0005; }); // bit 2 has no name: it keeps its value
    // Ticks Fan, which the list places at bit 3, and confirms.
    dialogs.options = [](std::vector<TOption>& o) {
        for (auto& opt : o)
            if (opt.Caption == "Fan") opt.Value = true;
        return true;
    };
    run(faSetFlagRegister);
    ASSERT_EQ(dialogs.shownOptions.size(), 1u);
    const auto& rows = dialogs.shownOptions[0];
    // Three rows: the unnamed third entry is left out.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].Caption, "Alarm");
    EXPECT_TRUE(rows[0].Value);
    EXPECT_EQ(rows[2].Caption, "Fan");
    // The tag is the bit position, not the row index.
    EXPECT_EQ(rows[2].Tag, 3);
    // 0x0005 with bit 3 added gives 0x000D: the unnamed bit 2 was carried through.
    EXPECT_EQ(state().flags, 0x000D);
    EXPECT_EQ(lastMessage(), "Flag register written");
    EXPECT_TRUE(state().locked);
}

// The default option answer cancels, so the config dialog is shown but nothing is written.
TEST_F(ServiceRig, CancelOrAFailedReadWritesNothing) {
    // Cancel in the dialog: nothing written, no bracket opened.
    run(faSetConfigRegister);
    EXPECT_EQ(dialogs.shownOptions.size(), 1u);
    EXPECT_EQ(unlocks(), 0u);
    // A failed read: the error, no dialog.
    bus.refuseWith([](const Request& r) -> std::optional<uint8_t> {
        if (r.fc == kFuncManufacturer && r.sub == kSubGetFlags) return 2;
        return std::nullopt;
    });
    run(faSetFlagRegister);
    // The count stays at one: a failed read shows no dialog.
    EXPECT_EQ(dialogs.shownOptions.size(), 1u);
    // rfind with position 0 is a prefix test: the message starts with this text.
    EXPECT_EQ(lastMessage().rfind("Getting flag register failed", 0), 0u) << lastMessage();
    EXPECT_EQ(ui.Messages.back().Kind, TMessageKind::Error);
    EXPECT_EQ(unlocks(), 0u);
}

// ---------------------------------------------------------------- extension board

TEST_F(ServiceRig, ExtensionBoardUnknownToTheListIsKept) {
    // Board 7 is beyond the three names the description lists.
    change([](auto& st) { st.extensionBoard = 7; }); // the list names three boards
    // Index 3 is the appended entry for the unknown board, shown preselected.
    ui.SelectAnswers = {{3}};                        // a plain OK on what was preselected
    run(faSetExtensionBoard);
    ASSERT_EQ(ui.SelectCalls.size(), 1u);
    EXPECT_EQ(ui.SelectCalls[0].Items,
              (std::vector<std::string>{"None", "IO", "Relay", "7 (unknown)"}));
    EXPECT_EQ(ui.SelectCalls[0].Selected, 3);
    EXPECT_EQ(state().extensionBoard, 7);
    // Confirming the unknown entry keeps the board and writes nothing.
    EXPECT_EQ(writes(kFuncManufacturer, kSubSetExtensionBoard), 0u);
    // Index 1 is IO, which is written.
    ui.SelectAnswers = {{1}};
    run(faSetExtensionBoard);
    EXPECT_EQ(state().extensionBoard, 1);
    EXPECT_EQ(lastMessage(), "Extensionboard written");
}

// ---------------------------------------------------------------- scales

// The 32-bit scales the device reports are offered, not the 16-bit
// readings; unchanged values write nothing.
TEST_F(ServiceRig, ScalesComeFromTheDeviceAndOnlyChangesAreWritten) {
    // 70000 does not fit 16 bits, so seeing it offered shows the value came from the device's
    // 32-bit scale.
    change([](auto& st) { st.scaleU = 70000; });
    change([](auto& st) { st.scaleI = 123; });
    // Answering the offered values unchanged must send no scale write.
    ui.InputAnswers = {"70000", "123"};
    run(faSetScales);
    EXPECT_EQ(ui.inputInitials, (std::vector<std::string>{"70000", "123"}));
    EXPECT_EQ(writes(kFuncManufacturer, kSubSetScales), 0u);
    // The first answer is out of range; Yes to the error question asks again, then 70001 and 124
    // are taken.
    ui.InputAnswers = {"4294967296", "70001", "124"};
    ui.ConfirmAnswers = {{TConfirmAnswer::Yes, {}}};
    run(faSetScales);
    EXPECT_EQ(state().scaleU, 70001u);
    EXPECT_EQ(state().scaleI, 124u);
    EXPECT_EQ(lastMessage(), "Scales written");
}

// ---------------------------------------------------------------- clock

TEST_F(ServiceRig, ClockAndASilentDevice) {
    // This plain simulated slave has no clock: the request goes out once,
    // outside any bracket, and its answer is what is shown.
    run(faSyncClock);
    // Sent once, with no unlock around it.
    EXPECT_EQ(bus.count(kId, kFuncClock, kSubSetClock), 1u);
    EXPECT_EQ(unlocks(), 0u);
    EXPECT_EQ(lastMessage().rfind("Clock synchroniz", 0), 0u) << lastMessage();
    // A device that does not answer: the window keeps serving while the
    // command waits, and the error is shown.
    bus.delayMs = 200;
    bus.silent = true;
    // Execute returns at once; the bus step runs on a worker.
    service->Execute(faSyncClock);
    EXPECT_TRUE(service->Running());
    EXPECT_TRUE(frame->Busy());
    // Service and download actions stay disabled while the frame is busy.
    EXPECT_FALSE(frame->Enable().Enabled(faSetFlagRegister));
    EXPECT_FALSE(frame->Enable().Enabled(faDownload));
    bool served = false;
    // A task posted now runs before the command ends, which shows the loop is not blocked.
    loop.post([&] { served = true; });
    EXPECT_TRUE(until([&] { return served; }));
    EXPECT_TRUE(service->Running());
    // The silent device is waited out, so a longer limit is given.
    ASSERT_TRUE(until([&] { return !service->Running(); }, 60s));
    // Restored so that teardown can close the frame normally.
    bus.silent = false;
    bus.delayMs = 0;
    EXPECT_EQ(lastMessage().rfind("Clock synchronization failed", 0), 0u) << lastMessage();
    EXPECT_FALSE(frame->Busy());
}

// ---------------------------------------------------------------- EEPROM sweep

TEST_F(ServiceRig, SweepRestoresTheSerialNumberInsideABracket) {
    // The lambda returns the assigned value only because withSlave needs a return value.
    bus.withSlave(kId, [](sim::SimDevice& d) { return d.serialNumber = 4242; });
    // Yes to the sweep question.
    ui.ConfirmAnswers = {{TConfirmAnswer::Yes, {}}};
    run(faSweepEEPROM);
    EXPECT_EQ(ui.Messages.back().Kind, TMessageKind::Information) << lastMessage();
    EXPECT_NE(lastMessage().find("Restoring the serial number ok"), std::string::npos)
        << lastMessage();
    EXPECT_EQ(serial(), 4242u);
    // One reset request is sent during the sweep.
    EXPECT_EQ(writes(kFuncSystem, kSubResetRectifier), 1u);
    // Restoring the serial number leaves the bracket closed and the device locked.
    EXPECT_TRUE(state().locked);
    EXPECT_EQ(frame->SerialNumber(), 4242u);
}

TEST_F(ServiceRig, SweepNeverWritesASerialNumberItDidNotRead) {
    // With the serial number read refused, the sweep has nothing it may write back.
    bus.refuseWith([](const Request& r) -> std::optional<uint8_t> {
        if (r.fc == kFuncManufacturer && r.sub == kSubGetSerialNumber) return 4;
        return std::nullopt;
    });
    ui.ConfirmAnswers = {{TConfirmAnswer::Yes, {}}};
    run(faSweepEEPROM);
    EXPECT_EQ(writes(kFuncManufacturer, kSubSetSerialNumber), 0u);
    EXPECT_EQ(ui.Messages.back().Kind, TMessageKind::Error);
    EXPECT_NE(lastMessage().find("it is not restored"), std::string::npos) << lastMessage();
}

// A list is accepted only whole: any bad entry refuses all of it with a reason, and an empty list
// is an empty vector.
TEST(SweepAddresses, EveryEntryIsCheckedFirst) {
    struct Case {
        const char* list;
        std::optional<std::vector<uint16_t>> addresses;
    };
    // Hex with 0x, 0X or $ prefixes in any case, spaces, and 65535 as the top cell are accepted; a
    // non-number or anything above 65535 refuses the list.
    const Case cases[] = {
        {"0x10;$20;3", std::vector<uint16_t>{0x10, 0x20, 3}},
        {"0XfF; 65535", std::vector<uint16_t>{0xFF, 0xFFFF}},
        {"", std::vector<uint16_t>{}},
        // 0x10010 would wrap to cell 0x10.
        {"1;0x10010", std::nullopt},
        {"1;65536", std::nullopt},
        {"1;two;3", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        std::string why;
        EXPECT_EQ(ParseSweepAddresses(c.list, &why), c.addresses);
        // A reason is given exactly when the list is refused.
        EXPECT_EQ(why.empty(), c.addresses.has_value()) << why;
    }
}

// ---------------------------------------------------------------- communication parameters

TEST_F(ServiceRig, ComParametersGoToTheOldIdAndTheIdLast) {
    // The slave at 42 stands for the device after its ID change, so the closing lock has an answer
    // there.
    bus.add(42); // the new address answers the lock there
    TComValues wanted;
    std::vector<TComChange> changes;
    service->OnComChanged = [&](const TComChange& c) { changes.push_back(c); };
    // A serial connection together with also=true asks for the change to be programmed and
    // reported.
    service->SerialConnection = [] { return true; };
    dialogs.also = true;
    // The third field is the new slave ID, 42 in place of kId.
    dialogs.comAnswers = {TComValues{5, 0, 42, 7}};
    run(faSetCom);
    ASSERT_EQ(dialogs.shownCom.size(), 1u);
    // The dialog is first shown the device's present values.
    EXPECT_EQ(dialogs.shownCom[0], (TComValues{4, 0, kId, 0}));
    std::vector<uint16_t> order;
    // Sub-functions below 0x80 are taken as the writes here; higher ones are skipped.
    for (const auto& r : bus.service(kFuncComm))
        if (r.sub < 0x80) {
            // Every write goes to the old address, even the one that changes it.
            EXPECT_EQ(r.id, kId);
            order.push_back(r.sub);
        }
    // The ID is written last so the writes before it still reach the device at its old address.
    EXPECT_EQ(order, (std::vector<uint16_t>{kSubSetGId, kSubSetBaudrate, kSubSetId}));
    // The bracket is closed at the new address.
    EXPECT_EQ(bus.count(42, kFuncAccess, kSubLock), 1u);
    EXPECT_EQ(lastMessage(), "Communication settings written");
    // The change report may arrive later on the loop, so it is waited for.
    ASSERT_TRUE(until([&] { return !changes.empty(); }));
    EXPECT_TRUE(changes[0].idChanged);
    EXPECT_TRUE(changes[0].reconnect);
    EXPECT_EQ(changes[0].oldId, kId);
}

TEST_F(ServiceRig, ComIdsOutsideTheBusRangeAreRefused) {
    // 0 and 248 lie just outside the range 1 to 247.
    for (uint16_t id : {0, 248}) {
        SCOPED_TRACE(id);
        dialogs.comAnswers = {TComValues{4, 0, id, 0}, std::nullopt};
        run(faSetCom);
        // Both answers were used: the bad ID was refused and the dialog shown again, then
        // cancelled.
        EXPECT_EQ(dialogs.comAnswers.size(), 0u); // asked again, then cancelled
        EXPECT_EQ(ui.Messages.back().Text, "A slave ID must be 1 to 247");
        // Only sub-functions at 0x80 and above went out: no write.
        for (const auto& r : bus.service(kFuncComm)) EXPECT_GE(r.sub, 0x80);
    }
}

// A bit rate the lists do not know is shown as such and written only when
// the user chose another; a change not confirmed does not reconnect.
TEST_F(ServiceRig, ComUnknownBitRateIsKeptAndFailuresDoNotReconnect) {
    // Index 9 has no entry in the bit-rate list.
    change([](auto& st) { st.baudIndex = 9; });
    EXPECT_EQ(ComBitrateText(9), "unknown (9)");
    std::vector<TComChange> changes;
    service->OnComChanged = [&](const TComChange& c) { changes.push_back(c); };
    service->SerialConnection = [] { return true; };
    dialogs.also = true;
    // The same unknown index is answered, so no bit-rate write follows, while the changed fourth
    // field is written once.
    dialogs.comAnswers = {TComValues{9, 0, kId, 3}};
    run(faSetCom);
    EXPECT_EQ(writes(kFuncComm, kSubSetBaudrate), 0u);
    EXPECT_EQ(writes(kFuncComm, kSubSetGId), 1u);
    // Refusing the mode write makes the second run fail partway.
    bus.refuseWith([](const Request& r) -> std::optional<uint8_t> {
        if (r.fc == kFuncComm && r.sub == kSubSetMode) return 4;
        return std::nullopt;
    });
    dialogs.comAnswers = {TComValues{9, 2, kId, 3}};
    run(faSetCom);
    EXPECT_EQ(lastMessage(), "Writing communication settings failed");
    // Gives any late change report 50 ms to arrive before checking that none came.
    loop.runUntil([] { return false; }, 50ms);
    // Neither run may report a change: the first changed neither bit rate nor ID, the second
    // failed.
    EXPECT_TRUE(changes.empty());
}

// ---------------------------------------------------------------- MAC list

TEST_F(ServiceRig, MacListRefusesBadFilesBeforeSendingAnything) {
    // gtest's TempDir ends in a separator, so file names are appended directly.
    const std::string dir = testing::TempDir();
    // Writes the text, closing the stream at the end of the statement, then returns the path.
    auto file = [&](const char* name, const std::string& text) {
        std::ofstream(dir + name) << text;
        return dir + name;
    };
    // IDs kId and 3 are held by devices already in use, so a list assigning 3 must be refused.
    service->UsedIds = [] { return std::set<uint8_t>{kId, 3}; };
    struct Case {
        const char* name;
        std::optional<std::string> path;
        const char* says;
    };
    // A nullopt path cancels the file dialog, which shows no message.
    const Case cases[] = {
        {"cancelled", std::nullopt, nullptr},
        {"missing", dir + "no-such.txt", "no such file"},
        {"a bad address", file("bad.txt", "0011223344556677\nzz\n"), "line 2"},
        {"an ID a listed device has", file("used.txt", "0011223344556677\n0011223344556678\n"),
         "slave ID 3 is already used"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t messages = ui.Messages.size();
        ui.OpenAnswers = {c.path};
        run(faReadMACList);
        // Whatever the failure, no communication or encapsulation request left before the list was
        // refused.
        EXPECT_TRUE(bus.service(kFuncComm).empty());
        EXPECT_TRUE(bus.service(kFuncEncapsulation).empty());
        if (c.says) {
            ASSERT_GT(ui.Messages.size(), messages);
            EXPECT_NE(lastMessage().find(c.says), std::string::npos) << lastMessage();
        } else {
            EXPECT_EQ(ui.Messages.size(), messages);
        }
    }
}

// Each list is reported per assignment, and a new list replaces the previous one instead of adding
// to it.
TEST_F(ServiceRig, MacListReportsEachAssignmentAndStartsEmpty) {
    const std::string dir = testing::TempDir();
    std::ofstream(dir + "three.txt") << "0011223344556677\n0011223344556678\n0011223344556679\n";
    std::ofstream(dir + "one.txt") << "00112233445566AA\n";
    ui.OpenAnswers = {dir + "three.txt"};
    run(faReadMACList);
    // The third address of the three gets ID 4.
    EXPECT_NE(lastMessage().find("0011223344556679: slave ID 4"), std::string::npos)
        << lastMessage();
    ui.OpenAnswers = {dir + "one.txt"};
    run(faReadMACList);
    // After the one-entry file only that entry remains.
    EXPECT_EQ(frame->Device()->MACList.Count(), 1);
    EXPECT_EQ(frame->Device()->MACAddresses, (std::vector<std::string>{"00112233445566AA"}));
    EXPECT_NE(lastMessage().find("Sending the MAC list"), std::string::npos);
}

// ---------------------------------------------------------------- the encapsulation port

TEST_F(ServiceRig, EncapsulationActionsFollowTheServer) {
    // With no server running, only Open is enabled.
    EXPECT_TRUE(frame->Enable().Enabled(faEncapsulationOpen));
    EXPECT_FALSE(frame->Enable().Enabled(faEncapsulationClose));
    // Opening and closing complete within Execute: the enable state changes at once.
    service->Execute(faEncapsulationOpen);
    EXPECT_FALSE(frame->Enable().Enabled(faEncapsulationOpen));
    EXPECT_TRUE(frame->Enable().Enabled(faEncapsulationClose));
    service->Execute(faEncapsulationClose);
    EXPECT_EQ(lastMessage(), "TCP Server stopped");
    EXPECT_TRUE(frame->Enable().Enabled(faEncapsulationOpen));
    EXPECT_FALSE(frame->Enable().Enabled(faEncapsulationClose));
}

// The frame stops the server before it lets go of the device: the port
// then takes no client.
TEST_F(ServiceRig, EncapsulationServerStopsBeforeTheDeviceGoes) {
    // The frame's message ends with the port number after its last colon; port 0 was asked, so
    // this is the one the system chose.
    service->Execute(faEncapsulationOpen);
    const std::string shown = frame->Message();
    const auto colon = shown.rfind(':');
    ASSERT_NE(colon, std::string::npos) << shown;
    const int port = std::stoi(shown.substr(colon + 1));
    // Tries a TCP connect on the loopback address; the socket is closed whether or not it
    // connected.
    auto connects = [port] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    };
    EXPECT_TRUE(connects());
    // Stops the server; the port then refuses connections and Open is enabled again.
    service->ReleaseEncapsulation();
    EXPECT_FALSE(connects());
    EXPECT_TRUE(frame->Enable().Enabled(faEncapsulationOpen));
}

// ---------------------------------------------------------------- closing

// Closed while a command is on the bus: the device is released once the
// command has ended, never under it.
TEST_F(ServiceRig, CloseWaitsForTheCommandOnTheBus) {
    // A 300 ms delay keeps the clock request on the bus when the frame closes.
    bus.delayMs = 300;
    service->Execute(faSyncClock);
    ASSERT_TRUE(service->Running());
    bool closed = false;
    frame->Close([&] { closed = true; });
    // Right after Close the frame still holds the device.
    EXPECT_TRUE(frame->Device());
    ASSERT_TRUE(until([&] { return closed; }));
    // The callback came only after the command had ended.
    EXPECT_FALSE(service->Running());
    bus.delayMs = 0;
    // Both are reset here so teardown's checks, which skip null pointers, do nothing more.
    service.reset();
    frame.reset();
}

// ---------------------------------------------------------------- calibration

struct CalibrateRig : ServiceRig {
    // Holds a calibrator bound to the frame and the loop.
    std::unique_ptr<TServiceCalibrate> cal;
    void SetUp() override {
        ServiceRig::SetUp();
        cal = std::make_unique<TServiceCalibrate>(*frame, ui, &loop);
        // The presets need the set points read once.
        ASSERT_TRUE(until([&] { return cal->PresetAvailable(cqVoltage); }));
    }
    // Trimming must be over before the calibrator goes and before the frame is closed.
    void TearDown() override {
        if (cal) {
            ASSERT_TRUE(until([&] { return !cal->Trimming(); }));
        }
        cal.reset();
        ServiceRig::TearDown();
    }
    // Waits until no trim is running and neither quantity has a preset waiting to be written.
    void settle() {
        ASSERT_TRUE(until([&] {
            return !cal->Trimming() && cal->PendingPreset(cqVoltage) == psUnknown &&
                   cal->PendingPreset(cqCurrent) == psUnknown;
        }));
    }
    // Voltage trim first, current second.
    std::array<int, 2> trim() { return state().trim; }
    size_t trims() { return bus.count(kId, kFuncClock, kSubTrim); }
    // at() throws if the slave has no holding register at that address.
    uint16_t holding(uint16_t a) {
        return bus.withSlave(kId, [&](sim::SimDevice& d) { return d.holding.at(a); });
    }
};

// Each trim reaches the device's measurement of its quantity only, inside
// one unlock/lock bracket per press; a large step is ten requests.
TEST_F(CalibrateRig, TrimStepsResetAndStoreMoveTheMeasurement) {
    // Arguments are the quantity, the direction up, and whether the step is large.
    cal->Step(cqVoltage, true, false);
    settle();
    EXPECT_EQ(trim(), (std::array<int, 2>{1, 0}));
    // A large step sends ten trims.
    cal->Step(cqCurrent, true, true);
    settle();
    EXPECT_EQ(trim(), (std::array<int, 2>{1, 10}));
    // One small step plus ten from the large one gives 11 trims.
    EXPECT_EQ(trims(), 11u);
    cal->Step(cqCurrent, false, false);
    // Refused while the current trim is still running, so the voltage trim stays at 1.
    cal->Step(cqVoltage, false, false); // refused: one trim at a time
    settle();
    // One step down takes the current trim from 10 to 9.
    EXPECT_EQ(trim(), (std::array<int, 2>{1, 9}));
    cal->Store(cqCurrent);
    settle();
    // Storing current copies its trim of 9 into the stored pair; voltage's stored value stays 0.
    EXPECT_EQ(state().storedTrim, (std::array<int, 2>{0, 9}));
    // Reset takes voltage's trim from 1 back to 0.
    cal->Reset(cqVoltage);
    settle();
    EXPECT_EQ(trim(), (std::array<int, 2>{0, 9}));
    // Five presses were accepted, each in one bracket; the refused step sent nothing.
    EXPECT_EQ(unlocks(), 5u);
    EXPECT_EQ(locks(), 5u);
    EXPECT_TRUE(state().locked);
    EXPECT_TRUE(ui.Messages.empty()) << lastMessage();
}

// A failed step ends a large step there and is shown; reset and store
// failures are shown too, and the bracket closes after each.
TEST_F(CalibrateRig, TrimFailuresAreShownAndStopALargeStep) {
    // Counts trims on the bus thread and refuses only the third.
    auto seen = std::make_shared<std::atomic<int>>(0);
    bus.refuseWith([seen](const Request& r) -> std::optional<uint8_t> {
        if (r.fc == kFuncClock && r.sub == kSubTrim && ++*seen == 3) return 4;
        return std::nullopt;
    });
    cal->Step(cqVoltage, true, true);
    settle();
    // The large step stopped at the refused third trim.
    EXPECT_EQ(trims(), 3u);
    // Two trims were taken before the refusal.
    EXPECT_EQ(trim()[0], 2);
    EXPECT_NE(lastMessage().find("Voltage Up (Large Step) failed"), std::string::npos)
        << lastMessage();
    EXPECT_NE(lastMessage().find("step 3 of 10"), std::string::npos) << lastMessage();
    bus.refuseWith([](const Request& r) -> std::optional<uint8_t> {
        if (r.fc == kFuncClock && r.sub == kSubTrim) return 4;
        return std::nullopt;
    });
    // Store and reset both travel as trim requests, so both are refused by the hook above.
    for (bool store : {false, true}) {
        store ? cal->Store(cqCurrent) : cal->Reset(cqCurrent);
        settle();
        EXPECT_EQ(lastMessage().rfind(store ? "Current Store failed" : "Current Reset failed", 0),
                  0u)
            << lastMessage();
    }
    // Every unlock was matched by a lock, failures included.
    EXPECT_EQ(locks(), unlocks());
    EXPECT_TRUE(state().locked);
}

// A preset is the working point only once the device took its write: a
// refused write leaves the last one in place and is shown; a value the
// device holds already is not written again.
TEST_F(CalibrateRig, PresetCountsOnlyOnceWritten) {
    // The request is pending at once; the last preset stays unknown until the write is taken.
    cal->Preset(cqVoltage, ps50);
    EXPECT_EQ(cal->PendingPreset(cqVoltage), ps50);
    EXPECT_EQ(cal->LastPreset(cqVoltage), psUnknown);
    settle();
    EXPECT_EQ(cal->LastPreset(cqVoltage), ps50);
    // The voltage set point holds 500 after the 50% preset.
    EXPECT_EQ(holding(0), 500);

    // Writes are refused with code 4 while refuseWrites is set, and allowed again once it is back
    // to 0.
    bus.refusal = 4;
    bus.refuseWrites = -1;
    cal->Preset(cqVoltage, ps25);
    settle();
    bus.refuseWrites = 0;
    // The refused write left the earlier preset and register value in place.
    EXPECT_EQ(cal->LastPreset(cqVoltage), ps50);
    EXPECT_EQ(holding(0), 500);
    EXPECT_EQ(lastMessage().rfind("Set Voltage to 25% failed", 0), 0u) << lastMessage();

    // Waits for two entries in the slave's write log before clearing it, so later checks see only
    // new writes.
    ASSERT_TRUE(until([&] { return bus.writes(kId).size() == 2; }));
    bus.clearLog();
    // The device holds 0 % of current (hrCurrent reads 1 on this slave: set it).
    bus.withSlave(kId, [](sim::SimDevice& d) { return d.holding.at(1) = 0; });
    ASSERT_TRUE(until([&] {
        TRegisterSetHandle set = frame->Device()->ShownSet();
        auto* r = dynamic_cast<TModbusMasterRegister*>(
            set->Table(rtHoldingRegisters)->FindByName("hrCurrent"));
        return r && r->IsSet() && r->RawWord() == 0;
    }));
    cal->Preset(cqCurrent, ps0);
    EXPECT_EQ(cal->LastPreset(cqCurrent), ps0);
    // The device already holds the value, so the preset is counted at once and nothing is written.
    EXPECT_TRUE(bus.writes(kId).empty());
}

// A preset outside the set point's limits writes nothing and says why;
// 100 % is asked first.
TEST_F(CalibrateRig, PresetLimitsAndFullScaleQuestion) {
    // 75% comes to 750, above hrVoltage's upper limit of 600.
    cal->Preset(cqVoltage, ps75); // hrVoltage takes 0..600
    settle();
    EXPECT_NE(lastMessage().find("750 is outside the limits"), std::string::npos) << lastMessage();
    EXPECT_EQ(cal->LastPreset(cqVoltage), psUnknown);
    // No to the 100% question writes nothing.
    ui.ConfirmAnswers = {{TConfirmAnswer::No, {}}};
    cal->Preset(cqCurrent, ps100);
    settle();
    EXPECT_EQ(ui.Confirms.size(), 1u);
    EXPECT_TRUE(bus.writes(kId).empty());
    ui.ConfirmAnswers = {{TConfirmAnswer::Yes, {}}};
    cal->Preset(cqCurrent, ps100);
    settle();
    EXPECT_EQ(cal->LastPreset(cqCurrent), ps100);
    // 1000 is hrCurrent's upper limit.
    EXPECT_EQ(holding(1), 1000);
}

// ---------------------------------------------------------------- firmware upload

struct UploadView : IUploadView {
    // Cleared at each start, so it holds the steps of the latest run only.
    std::vector<std::string> steps; // begin and result texts in order
    // Time of each progress call, used to check the spacing between them.
    std::vector<std::chrono::steady_clock::time_point> progressAt;
    int32_t max = 0, pos = 0;
    int started = 0;
    // Empty until a run reports its end.
    std::optional<TUploadEnd> ended;
    void UploadStarted(const std::string&) override {
        ++started;
        steps.clear();
    }
    void StepBegin(const std::string& t) override { steps.push_back(t); }
    void StepResult(const std::string& t) override { steps.push_back(t); }
    void Progress(int32_t, int32_t mx, int32_t p) override {
        progressAt.push_back(std::chrono::steady_clock::now());
        max = mx;
        pos = p;
    }
    void UploadEnded(TUploadEnd e, const std::string&) override { ended = e; }
    bool shown(const std::string& t) const {
        return std::find(steps.begin(), steps.end(), t) != steps.end();
    }
};

struct UploadRig : ServiceRig {
    test::TempDir dir;
    std::string file;
    UploadView shown;
    std::unique_ptr<TFirmwareUpload> upload;
    // 6000 bytes fill exactly 375 records of 16 bytes.
    static constexpr uint32_t kImageBytes = 6000;

    void SetUp() override {
        ServiceRig::SetUp();
        // A short restart keeps the run quick.
        change([](sim::SimServiceState& s) { s.restartMs = 100; });
        // The application area of the simulated boot loader (0x08004000 on).
        std::string text = test::HexRecord(4, 0, {0x08, 0x00}) + "\r\n";
        for (uint32_t a = 0; a < kImageBytes; a += 16) {
            std::vector<uint8_t> data;
            for (uint32_t i = a; i < std::min(kImageBytes, a + 16); ++i)
                data.push_back(static_cast<uint8_t>(i * 7));
            text += test::HexRecord(0, static_cast<uint16_t>(0x4000 + a), data) + "\r\n";
        }
        // The end-of-file record closes the image.
        text += test::HexRecord(1, 0, {}) + "\r\n";
        file = dir.file("app.hex");
        // Written in binary so the CRLF line ends stay as written.
        std::ofstream(file, std::ios::binary) << text;
        upload = std::make_unique<TFirmwareUpload>(*frame, ui, &loop);
        upload->View = &shown;
    }
    void TearDown() override {
        if (upload) {
            ASSERT_TRUE(until([&] { return !upload->Running(); }, 60s));
        }
        upload.reset();
        ServiceRig::TearDown();
    }
    // Taken as a sign that the frame polls and is ready for service commands again.
    bool polling() { return frame->Enable().Enabled(faSetFlagRegister); }
    // Start reads the file chosen in the open dialog; once it returns true the frame must be busy
    // with the upload.
    void start() {
        ui.OpenAnswers = {file};
        ASSERT_TRUE(upload->Start());
        EXPECT_TRUE(frame->Enable().UploadRunning());
        EXPECT_TRUE(frame->Busy());
    }
    void ended() {
        ASSERT_TRUE(until([&] { return !upload->Running(); }, 60s));
    }
};

// The device stops polling for the run, is programmed with the image and
// polls again afterwards; the dialog sees every step and the progress no
// more often than ten times a second.
TEST_F(UploadRig, ProgramsTheDeviceAndPollsAgain) {
    start();
    ended();
    EXPECT_EQ(shown.ended, TUploadEnd::Finished);
    EXPECT_TRUE(shown.shown("Programming") && shown.shown("Copying") && shown.shown("Done"));
    EXPECT_EQ(std::count(shown.steps.begin(), shown.steps.end(), "Failed"), 0);
    EXPECT_EQ(state().programmed.size(), kImageBytes);
    EXPECT_EQ(state().restarts, 1);
    ASSERT_GE(shown.progressAt.size(), 2u);
    // The last gap is not checked: the final progress report may follow its predecessor sooner.
    for (size_t i = 1; i + 1 < shown.progressAt.size(); ++i)
        EXPECT_GE(shown.progressAt[i] - shown.progressAt[i - 1],
                  TFirmwareUpload::kProgressInterval);
    EXPECT_FALSE(frame->Enable().UploadRunning());
    EXPECT_TRUE(until([&] { return polling(); }));
    EXPECT_FALSE(frame->Busy());
}

// Abort asks first; No goes on, Yes stops the transfer midway: no copy is
// asked for, the device is locked again and polls once more.
TEST_F(UploadRig, AbortAsksAndStopsMidway) {
    // 5 ms per request keeps the transfer going long enough to abort it midway.
    bus.delayMs = 5; // each block takes a while
    start();
    // Waits for progress partway through a run of more than two blocks.
    ASSERT_TRUE(until([&] { return shown.pos > 0 && shown.max > 2; }));
    // No to the abort question: the run goes on.
    ui.ConfirmAnswers = {{TConfirmAnswer::No, {}}};
    upload->Abort();
    EXPECT_TRUE(upload->Running());
    ui.ConfirmAnswers = {{TConfirmAnswer::Yes, {}}};
    upload->Abort();
    ended();
    bus.delayMs = 0;
    EXPECT_EQ(shown.ended, TUploadEnd::Aborted);
    EXPECT_EQ(ui.Confirms.size(), 2u);
    EXPECT_FALSE(shown.shown("Copying"));
    // No copy request reached the device.
    EXPECT_EQ(bus.count(kId, kFuncFlash, kSubCopyBin), 0u);
    EXPECT_TRUE(state().locked);
    // The aborted transfer left nothing programmed.
    EXPECT_TRUE(state().programmed.empty());
    EXPECT_TRUE(until([&] { return polling(); }));
}

// A device that stops answering midway ends the run as gone, and the frame
// polls again (the device back); a frame that closes midway stops the run
// and lets go of the device only after it.
TEST_F(UploadRig, DeviceVanishingOrClosedMidway) {
    bus.delayMs = 5;
    start();
    ASSERT_TRUE(until([&] { return shown.pos > 0 && shown.max > 2; }));
    // The device stops answering partway through the transfer.
    bus.silent = true;
    ended();
    EXPECT_EQ(shown.ended, TUploadEnd::DeviceGone);
    EXPECT_TRUE(shown.shown("Failed"));
    EXPECT_FALSE(frame->Enable().UploadRunning());
    bus.silent = false;
    // Polling resumes once the device answers again.
    EXPECT_TRUE(until([&] { return polling(); }, 30s));

    start();
    ASSERT_TRUE(until([&] { return shown.pos > 0 && shown.max > 2; }));
    bool closed = false;
    // Cancel is asked for before Close, and Close then waits for the run to let go of the device.
    upload->Cancel();
    frame->Close([&] { closed = true; });
    // The callback has not come yet: the run still holds the device.
    EXPECT_FALSE(closed); // the run still has the device
    ASSERT_TRUE(until([&] { return closed; }));
    // A run ended by closing the frame is reported as DeviceGone too.
    EXPECT_EQ(shown.ended, TUploadEnd::DeviceGone);
    upload.reset();
    frame.reset();
}

// A file that is no image is refused before polling stops.
TEST_F(UploadRig, AFileThatIsNoImageStopsNothing) {
    // bad.hex holds one malformed record, and app.bin was never written.
    std::ofstream(dir.file("bad.hex")) << ":zz\r\n";
    for (const std::string& name : {dir.file("bad.hex"), dir.file("app.bin")}) {
        SCOPED_TRACE(name);
        ui.OpenAnswers = {name};
        EXPECT_FALSE(upload->Start());
        EXPECT_FALSE(upload->Running());
        EXPECT_FALSE(frame->Enable().UploadRunning());
        EXPECT_EQ(ui.Messages.back().Kind, TMessageKind::Error);
    }
    // The view never hears of a run that did not start.
    EXPECT_EQ(shown.started, 0);
    // Polling was never stopped.
    EXPECT_TRUE(polling());
}

} // namespace
} // namespace kalvo
