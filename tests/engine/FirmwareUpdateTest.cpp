// The firmware updater against the simulator's boot loader: relocation by the
// memory boundaries, the block layout, the steps and their messages, the
// device locked again on every way out, stopping, progress pacing, and whole
// updates from plain and enciphered files over TCP and a pseudo-terminal.
#include "engine/FirmwareUpdate.h"
#include "engine/HexRecord.h"
#include "link/IpModbusMasterProtocol.h"
#include "link/SerialModbusMasterProtocol.h"
#include "model/ServiceConstants.h"
#include "sim/SimDevice.h"
#include "sim/SimServer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace kalvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// In-process slaves behind a protocol object, with a log of every request.
class SimProtocol : public tModbusMasterProtocol {
public:
    // One logged request, read from its PDU. fc is byte 0 and sub is the word at byte 1. When the
    // PDU has at least 7 bytes, address is the dword at byte 3 and length counts the bytes after
    // those 7.
    struct Sent {
        uint8_t fc = 0;
        uint16_t sub = 0;
        uint32_t address = 0; // of a block write, or the copy count
        size_t length = 0;    // data bytes of a block write
        int turnaround = 0;   // the device's, as the request went out
        Clock::time_point at;
    };
    SimProtocol() : tModbusMasterProtocol("sim") {}
    bool Open() override { return true; }
    void Close() override {}
    // Remembers ExtraTurnaround so the request logged next carries the turnaround that was in
    // force when it was sent.
    TModException TxRx(uint8_t SlaveId, uint8_t FunctionCode, TModBuffer& Data, uint16_t& Length,
                       bool ExpectReply, int ExtraTurnaround) override {
        turnaround = ExtraTurnaround;
        return tModbusMasterProtocol::TxRx(SlaveId, FunctionCode, Data, Length, ExpectReply,
                                           ExtraTurnaround);
    }
    // Returns a copy taken under the lock, so the test can walk it while requests keep being
    // logged from another thread.
    std::vector<Sent> log() {
        std::lock_guard g(lock);
        return sent;
    }
    // Flash-function requests with the given subfunction, in the order they were sent.
    std::vector<Sent> flashRequests(uint16_t sub) {
        std::vector<Sent> out;
        for (auto& s : log())
            if (s.fc == kFuncFlash && s.sub == sub) out.push_back(s);
        return out;
    }

    sim::SimBus bus;
    // Atomic because the test changes it while requests are being sent.
    std::atomic<int> delayMs{0};
    // Called with every request before the slave sees it; may throw.
    std::function<void(const sim::Pdu&)> onRequest;

protected:
    bool GetConnected() override { return true; }
    // FBuf holds the slave id followed by the PDU. The request is logged first, then passed to the
    // hook and then to the simulated bus, and any reply is written back into FBuf.
    int SendReceive(int FrameLength, bool ExpectReply) override {
        if (delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
        const uint8_t id = FBuf[0];
        sim::Pdu rq(FBuf.begin() + 1, FBuf.begin() + FrameLength);
        {
            std::lock_guard g(lock);
            Sent s;
            s.fc = rq[0];
            // The size checks give short requests sub and address 0 instead of reading past the
            // PDU.
            s.sub = rq.size() >= 3 ? sim::word(rq, 1) : 0;
            if (rq.size() >= 7) s.address = sim::dword(rq, 3);
            s.length = rq.size() >= 7 ? rq.size() - 7 : 0;
            s.turnaround = turnaround;
            s.at = Clock::now();
            sent.push_back(s);
        }
        // The hook runs after logging, so a request that the hook aborts by throwing still shows
        // up in the log.
        if (onRequest) onRequest(rq);
        sim::SimBus::Answer a = bus.handle(id, rq);
        // Returns 0 when no reply is wanted or the slave stays silent.
        if (!ExpectReply || !a.reply) return 0;
        // The reply overwrites FBuf as address then PDU; the length returned counts the address
        // byte, so a 5-byte PDU returns 6.
        FBuf[0] = a.address;
        std::copy(a.pdu.begin(), a.pdu.end(), FBuf.begin() + 1);
        return static_cast<int>(a.pdu.size() + 1);
    }

private:
    std::mutex lock;
    std::vector<Sent> sent;
    int turnaround = 0;
};

// What the updater reported, collected on the main thread.
struct Reports {
    std::vector<std::string> messages; // begin and result texts in order
    std::vector<int32_t> positions;
    // Stay -1 until the updater reports a minimum or maximum.
    int32_t min = -1, max = -1;
    int finished = 0;
    // Every handler captures this, so the Reports object must stay in place for as long as the
    // updater can report.
    void attach(TModbusFirmwareUpdate& u) {
        u.SetOnStepBeginMessage([this](auto*, const std::string& t) { messages.push_back(t); });
        u.SetOnStepResultMessage([this](auto*, const std::string& t) { messages.push_back(t); });
        u.SetOnProgressMin([this](auto*, int32_t v) { min = v; });
        u.SetOnProgressMax([this](auto*, int32_t v) { max = v; });
        u.SetOnProgressPos([this](auto*, int32_t v) { positions.push_back(v); });
        u.SetOnFinished([this](auto*) { ++finished; });
    }
};

// The messages of a complete successful run: each step's begin text followed by its result.
const std::vector<std::string> kAllSteps = {"Checking compatibility",
                                            "Ok",
                                            "Getting algorithm",
                                            "Ok",
                                            "Getting memory boundaries",
                                            "Ok",
                                            "Programming",
                                            "Ok",
                                            "Copying",
                                            "Ok",
                                            "Polling",
                                            "Ok",
                                            "Finishing up",
                                            "Done"};

// A byte that depends on its address, so a byte written to the wrong place shows up: address 0
// gives 0x5A and address 1 gives 7 ^ 0x5A = 0x5D.
uint8_t pattern(uint64_t address) {
    return static_cast<uint8_t>((address * 7 + (address >> 8)) ^ 0x5A);
}

// One simulated slave with id 1 behind SimProtocol, a device object on it, and an updater whose
// reports arrive through loop.
struct Rig {
    TEventLoopDispatcher loop;
    SimProtocol proto;
    // Declared after proto, so proto.bus already exists when the constructor binds this to
    // proto.bus.add(1).
    sim::SimDevice& slave;
    TAdvModbusMasterDevice dev{&proto, 1, "dev"};
    TAdvModbusFirmwareUpdate updater{&loop};
    Reports reports;
    Rig() : slave(proto.bus.add(1)) {
        // A short restart, so the polling step in each run ends quickly.
        state().restartMs = 200;
        state().boundaries = {}; // images from address 0, sent as they are
        reports.attach(updater);
    }
    sim::SimServiceState& state() { return slave.service.state; }
    // Runs the event loop, where the updater's reports are delivered, until done holds or the
    // limit passes, and returns runUntil's answer.
    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
        return loop.runUntil(done, limit);
    }
    // Gives false when Flash does not start a run; otherwise waits for the first OnFinished.
    bool runToEnd(tFlashCode& code) {
        if (!updater.Flash(&dev, &code)) return false;
        return until([&] { return reports.finished > 0; });
    }
};

TEST(FirmwareUpdate, RelocationByTheMemoryBoundaries) {
    struct Case {
        const char* name;
        TAMemBoundary records;
        std::vector<uint64_t> used;
        std::vector<std::pair<uint64_t, uint64_t>> expected; // index -> image address
        uint64_t length;
    };
    // Each record moves the walk once, and only when the walk reaches it. In "a jump back", {4, 2}
    // makes index 4 read image address 2, which is unused. Index 5 then reads 3, index 6 reads 4
    // and index 7 reads 5, the walk goes on without jumping again, and Length is 8.
    const Case cases[] = {
        {"no records", {}, {0, 5}, {{0, 0}, {5, 5}}, 6},
        {"1024 to 4096", {{1024, 4096}}, {3, 1024, 4096}, {{3, 3}, {1024, 4096}}, 1025},
        {"an end record",
         {{0, 0x100}, {0x200, 0}},
         {0x10, 0x100, 0x1FF, 0x300},
         {{0, 0x100}, {0xFF, 0x1FF}},
         0x100},
        {"records in any order, each once",
         {{0x20, 0x30}, {0x10, 0x20}},
         {0x0F, 0x20, 0x30},
         {{0x0F, 0x0F}, {0x10, 0x30}},
         0x11},
        {"a jump past the image", {{4, 0x1000}}, {0, 3, 9}, {{0, 0}, {3, 3}}, 4},
        {"a record behind the walk never applies", {{8, 16}, {12, 0}}, {9, 13, 16}, {{8, 16}}, 9},
        {"a jump back, applied once",
         {{4, 2}},
         {0, 3, 4, 5},
         {{0, 0}, {3, 3}, {5, 3}, {6, 4}, {7, 5}},
         8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSparseImage image;
        // Each byte is written as pattern(a), so every relocated byte shows which image address it
        // came from.
        for (uint64_t a : c.used) image.write(a, pattern(a));
        const TRelocatedImage r = RelocateImage(image, c.records);
        // Length is one past the last index reached, e.g. 1025 when the last byte lands at index
        // 1024.
        EXPECT_EQ(r.Length, c.length);
        // Equal counts mean the relocated image has no bytes beyond the expected ones.
        EXPECT_EQ(r.Image.bytesUsed(), c.expected.size());
        for (auto [index, address] : c.expected) {
            EXPECT_TRUE(r.Image.Used(index)) << index;
            EXPECT_EQ(r.Image.Code(index), pattern(address)) << index;
        }
    }
}

TEST(FirmwareUpdate, BlocksCopyAndProgrammedImage) {
    struct Block {
        uint32_t at;
        size_t length;
    };
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> records;
        std::vector<std::pair<uint64_t, uint64_t>> ranges; // used image bytes [from, to)
        std::vector<Block> blocks;
        uint32_t copyCount;
        // Image addresses the device ends up with, beyond the ranges' bytes: 0xFF fill.
        std::vector<std::pair<uint64_t, uint64_t>> programmed;
    };
    // Each block write carries at most 128 data bytes, so 300 bytes go as 128, 128 and 44. Only
    // the words that hold used bytes are sent.
    const Case cases[] = {
        // Realigned to 300 bytes plus a whole unused word, which is not sent.
        {"300 bytes as three blocks",
         {},
         {{0, 300}},
         {{0, 128}, {128, 128}, {256, 44}},
         304,
         {{0, 300}}},
        {"1024 to 4096",
         {{1024, 4096}},
         {{0, 4}, {4096, 4100}},
         {{0, 4}, {1024, 4}},
         1032,
         {{0, 4}, {4096, 4100}}},
        // Bytes before the first record and after the end record stay where they are.
        {"a gap and an end record",
         {{0, 0x100}, {0x200, 0}},
         {{0x10, 0x20}, {0x100, 0x103}, {0x1F0, 0x1F4}, {0x300, 0x310}},
         {{0, 4}, {0xF0, 4}},
         0x100,
         {{0x100, 0x104}, {0x1F0, 0x1F4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.state().boundaries = c.records;
        tUnencryptedCode code;
        for (auto [from, to] : c.ranges)
            for (uint64_t a = from; a < to; ++a) code.write(a, pattern(a));
        // The device's revision text before the run; after the restart it must be different.
        const std::string before = rig.slave.identification[0x02];
        ASSERT_TRUE(rig.runToEnd(code));
        EXPECT_EQ(rig.reports.messages, kAllSteps);
        EXPECT_EQ(rig.reports.finished, 1);
        EXPECT_EQ(rig.updater.UpdateResult(), meOk);
        // Block writes in the order sent, each compared by address and data length.
        auto blocks = rig.proto.flashRequests(kSubWriteBin);
        ASSERT_EQ(blocks.size(), c.blocks.size());
        for (size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(blocks[i].address, c.blocks[i].at) << i;
            EXPECT_EQ(blocks[i].length, c.blocks[i].length) << i;
        }
        auto copies = rig.proto.flashRequests(kSubCopyBin);
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(copies[0].address, c.copyCount);
        // Each programmed range expects the image's byte where one is used and 0xFF elsewhere,
        // e.g. 0x103 in the third case.
        std::map<uint32_t, uint8_t> expected;
        for (auto [from, to] : c.programmed)
            for (uint64_t a = from; a < to; ++a)
                expected[static_cast<uint32_t>(a)] = code.Used(a) ? code.Code(a) : 0xFF;
        EXPECT_EQ(rig.state().programmed, expected);
        // After success the device is locked again and has restarted exactly once.
        EXPECT_TRUE(rig.slave.service.locked());
        EXPECT_EQ(rig.state().restarts, 1);
        EXPECT_NE(rig.slave.identification[0x02], before);
    }
}

TEST(FirmwareUpdate, CompatibilityList) {
    struct Case {
        const char* name;
        std::string ini; // lines after the end-of-file record
        bool compatible;
    };
    // The check ignores case and spaces around each entry separated by ';'. A missing section or
    // an empty list accepts any device.
    const Case cases[] = {
        {"no VERIFY section", "", true},
        {"listed, other case and spaces", "[VERIFY]\nID_84= other ; sim-a \n", true},
        {"not listed", "[VERIFY]\nID_84=OTHER;B\n", false},
        {"empty list", "[VERIFY]\nID_84=\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.slave.identification[0x80] = "SIM";
        rig.slave.identification[0x84] = "SIM-A";
        // Reads the identification objects set just above ahead of the run.
        ASSERT_EQ(rig.dev.GetIdentificationExtended(), meOk);
        tUnencryptedCode code;
        code.write(0, 1);
        // The ini text is set only for cases that have one, so the first case has no VERIFY
        // section at all.
        if (!c.ini.empty()) code.Inifile().SetText(c.ini);
        ASSERT_TRUE(rig.runToEnd(code));
        if (c.compatible) {
            EXPECT_EQ(rig.reports.messages, kAllSteps);
            continue;
        }
        EXPECT_EQ(
            rig.reports.messages,
            (std::vector<std::string>{"Checking compatibility", "Failed", "Finishing up", "Done"}));
        EXPECT_TRUE(rig.proto.flashRequests(kSubWriteBin).empty());
        EXPECT_EQ(rig.updater.UpdateResult(), meIllegalFunction);
        EXPECT_TRUE(rig.slave.service.locked());
    }
}

// Every way a step can fail leads to "Finishing up": the device is locked
// again, OnFinished arrives, and a failed transfer is never copied.
TEST(FirmwareUpdate, FailuresLockAndFinish) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> arrange;
        std::vector<std::string> messages;
        TModException result;
        bool errorText;
    };
    const std::vector<std::string> transferFailed = {"Checking compatibility",
                                                     "Ok",
                                                     "Getting algorithm",
                                                     "Ok",
                                                     "Getting memory boundaries",
                                                     "Ok",
                                                     "Programming",
                                                     "Failed",
                                                     "Finishing up",
                                                     "Done"};
    // Only the transport case sets an error text. The record leading back fails while reading
    // boundaries with meBadReply, before any block is written.
    const Case cases[] = {
        // The image (0x10 on) lies wholly behind the end record.
        {"no byte of the image in the programmable area",
         [](Rig& r) {
             r.state().boundaries = {{0x00, 0x1000}, {0x1000, 0}};
         },
         transferFailed, meIllegalDataValue, false},
        {"a boundary record leading back",
         [](Rig& r) {
             r.state().boundaries = {{0x100, 0x80}};
         },
         {"Checking compatibility", "Ok", "Getting algorithm", "Ok", "Getting memory boundaries",
          "Failed", "Finishing up", "Done"},
         meBadReply,
         false},
        {"a block answered with a status",
         [](Rig& r) {
             r.state().blockFailAt = 2;
             r.state().blockFailStatus = 7;
         },
         transferFailed, meSlaveDeviceFailure, false},
        {"an error raised in the transport",
         [](Rig& r) {
             r.proto.onRequest = [](const sim::Pdu& rq) {
                 if (rq[0] == kFuncFlash && sim::word(rq, 1) == kSubWriteBin)
                     throw std::runtime_error("line gone");
             };
         },
         transferFailed, meSlaveDeviceFailure, true},
        {"no flash functions",
         [](Rig& r) {
             r.proto.bus.addFault({sim::FaultKind::Exception, 1, -1});
         },
         {"Checking compatibility", "Ok", "Getting algorithm", "Failed", "Finishing up", "Done"},
         meIllegalFunction,
         false},
        {"a copy answered with a status",
         [](Rig& r) {
             // The device loses what was staged before the copy arrives.
             r.proto.onRequest = [&r](const sim::Pdu& rq) {
                 if (rq[0] == kFuncFlash && sim::word(rq, 1) == kSubCopyBin)
                     r.state().staging.clear();
             };
         },
         {"Checking compatibility", "Ok", "Getting algorithm", "Ok", "Getting memory boundaries",
          "Ok", "Programming", "Ok", "Copying", "Failed", "Finishing up", "Done"},
         meSlaveDeviceFailure,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.arrange(rig);
        tUnencryptedCode code;
        // 400 bytes starting at 0x10 span several 128-byte blocks.
        for (uint64_t a = 0x10; a < 0x10 + 400; ++a) code.write(a, pattern(a));
        ASSERT_TRUE(rig.runToEnd(code));
        EXPECT_EQ(rig.reports.messages, c.messages);
        EXPECT_EQ(rig.reports.finished, 1);
        EXPECT_EQ(rig.updater.UpdateResult(), c.result);
        EXPECT_EQ(!rig.updater.ErrorText().empty(), c.errorText);
        // kAllSteps minus two is 12 messages. A run that stopped earlier, such as the 10 of
        // transferFailed, must not have sent a copy; the copy-failure case has exactly 12 and is
        // not checked here.
        if (c.messages.size() < kAllSteps.size() - 2) {
            EXPECT_TRUE(rig.proto.flashRequests(kSubCopyBin).empty());
        }
        // A boundary failure ends the run before Programming, so no block may have gone out.
        if (c.result == meBadReply) {
            EXPECT_TRUE(rig.proto.flashRequests(kSubWriteBin).empty());
        }
        // In every case nothing reaches the device's programmed memory.
        EXPECT_TRUE(rig.state().programmed.empty());
        // The finish step's lock.
        const auto log = rig.proto.log();
        ASSERT_FALSE(log.empty());
        // The finish step's lock is the last request, even after a throw in the transport.
        EXPECT_EQ(log.back().fc, kFuncAccess);
        EXPECT_EQ(log.back().sub, kSubLock);
        EXPECT_TRUE(rig.slave.service.locked());
    }
}

TEST(FirmwareUpdate, StopMidTransferLeavesTheDeviceLocked) {
    Rig rig;
    // Nondefault turnaround and tries, so the test can check that both are restored after Stop.
    rig.dev.SetTurnaroundDelay(77);
    rig.dev.SetTries(3);
    // 5 ms per request slows the transfer enough for Stop to land partway through.
    rig.proto.delayMs = 5;
    tUnencryptedCode code;
    // 64 × 128 bytes make 64 blocks, so fewer than 64 block writes shows the transfer was cut
    // short.
    for (uint64_t a = 0; a < 64 * 128; ++a) code.write(a, pattern(a));
    ASSERT_TRUE(rig.updater.Flash(&rig.dev, &code));
    ASSERT_TRUE(rig.until([&] { return rig.proto.flashRequests(kSubWriteBin).size() >= 3; }));
    // Called from the test thread. The checks right after it show that when it returns the run has
    // ended and the lock has already been sent.
    rig.updater.Stop();
    EXPECT_FALSE(rig.updater.Running());
    const size_t blocks = rig.proto.flashRequests(kSubWriteBin).size();
    EXPECT_LT(blocks, 64u);
    EXPECT_TRUE(rig.proto.flashRequests(kSubCopyBin).empty());
    EXPECT_TRUE(rig.slave.service.locked());
    EXPECT_EQ(rig.proto.log().back().sub, kSubLock);
    // Even with pending events processed, a stopped run delivers no OnFinished.
    rig.loop.processPending();
    EXPECT_EQ(rig.reports.finished, 0);
    EXPECT_EQ(rig.dev.TurnaroundDelay(), 77);
    EXPECT_EQ(rig.dev.tries(), 3);
    EXPECT_TRUE(rig.state().programmed.empty());
}

// The restart wait asks for one echo per pause with the device's own
// turnaround; the other steps use the update's.
TEST(FirmwareUpdate, RestartWaitEchoesOncePerPause) {
    Rig rig;
    // A 1.5 s restart leaves several echoes unanswered before the device answers again.
    rig.state().restartMs = 1500;
    rig.dev.SetTurnaroundDelay(40);
    tUnencryptedCode code;
    for (uint64_t a = 0; a < 16; ++a) code.write(a, 1);
    ASSERT_TRUE(rig.runToEnd(code));
    EXPECT_EQ(rig.reports.messages, kAllSteps);
    std::vector<SimProtocol::Sent> echoes;
    for (auto& s : rig.proto.log())
        if (s.fc == 8) echoes.push_back(s);
    ASSERT_GE(echoes.size(), 2u) << "the device was silent for the first echoes";
    for (size_t i = 0; i < echoes.size(); ++i) {
        EXPECT_EQ(echoes[i].turnaround, 40);
        if (i > 0) {
            // Consecutive echoes are at least 80 ms apart, so they are paced and not sent back to
            // back.
            EXPECT_GE(echoes[i].at - echoes[i - 1].at, 80ms);
        }
    }
    // Block writes use the updater's own turnaround, not the device's 40.
    for (auto& b : rig.proto.flashRequests(kSubWriteBin))
        EXPECT_EQ(b.turnaround, TModbusFirmwareUpdate::kUpdateTurnaround);
    // The device's turnaround is 40 again after the run.
    EXPECT_EQ(rig.dev.TurnaroundDelay(), 40);
}

// A device that never comes back ends the restart wait by its time limit
// (a minute; shortened here), not after hours of echoes that time out.
TEST(FirmwareUpdate, RestartWaitIsBoundedInTime) {
    // The subclass exists only to set FRestartWaitLimit, shortening the wait to 2 s.
    struct ShortWait : TAdvModbusFirmwareUpdate {
        using TAdvModbusFirmwareUpdate::TAdvModbusFirmwareUpdate;
        void limit(std::chrono::milliseconds ms) { FRestartWaitLimit = ms; }
    };
    Rig rig;
    ShortWait updater(&rig.loop);
    updater.limit(2000ms);
    Reports reports;
    reports.attach(updater);
    // A ten-minute restart, so the device never answers within the limit.
    rig.state().restartMs = 600000;
    // Every echo that goes unanswered costs what a silent line costs.
    rig.proto.onRequest = [](const sim::Pdu& rq) {
        // Each echo sleeps 150 ms before the slave sees it.
        if (rq[0] == 8) std::this_thread::sleep_for(150ms);
    };
    tUnencryptedCode code;
    code.write(0, 1);
    const auto start = Clock::now();
    ASSERT_TRUE(updater.Flash(&rig.dev, &code));
    ASSERT_TRUE(rig.until([&] { return reports.finished > 0; }));
    const auto took = Clock::now() - start;
    EXPECT_EQ(reports.messages, (std::vector<std::string>{
                                    "Checking compatibility", "Ok", "Getting algorithm", "Ok",
                                    "Getting memory boundaries", "Ok", "Programming", "Ok",
                                    "Copying", "Ok", "Polling", "Failed", "Finishing up", "Done"}));
    EXPECT_EQ(updater.UpdateResult(), meTimeout);
    // The run takes at least the 2 s limit and far less than the 20 s bound.
    EXPECT_GE(took, 2000ms);
    EXPECT_LT(took, 20s);
    size_t echoes = 0;
    for (auto& s : rig.proto.log()) echoes += s.fc == 8;
    // One request per pause: about (2000 - 1000) / (100 + 150) of them.
    EXPECT_GE(echoes, 2u);
    EXPECT_LE(echoes, 8u);
}

TEST(FirmwareUpdate, ProgressIsPaced) {
    Rig rig;
    // 1 ms per request spreads the transfer over enough time for pacing to matter.
    rig.proto.delayMs = 1;
    tUnencryptedCode code;
    // 32 KiB of image, so the transfer's maximum is 32 * 1024.
    for (uint64_t a = 0; a < 32 * 1024; ++a) code.write(a, pattern(a));
    const auto start = Clock::now();
    ASSERT_TRUE(rig.updater.Flash(&rig.dev, &code));
    // Positions of the transfer: after its maximum arrives and before "Ok".
    std::vector<int32_t> transfer;
    // Set after Flash because positions are delivered only while the loop runs inside until. Only
    // positions seen once the maximum is 32 * 1024 are kept.
    rig.updater.SetOnProgressPos([&](auto*, int32_t v) {
        if (rig.reports.max == 32 * 1024) transfer.push_back(v);
    });
    ASSERT_TRUE(rig.until([&] { return rig.reports.finished > 0; }));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ASSERT_FALSE(transfer.empty());
    EXPECT_EQ(transfer.back(), 32 * 1024);
    // At most one every 100 ms, plus the minimum and the maximum.
    EXPECT_LE(transfer.size(), static_cast<size_t>(ms.count() / 100 + 3));
}

TEST(FirmwareUpdate, FlashSaysWhetherARunStarted) {
    Rig rig;
    test::TempDir dir;
    tUnencryptedCode empty;
    // An empty image starts no run.
    EXPECT_FALSE(rig.updater.Flash(&rig.dev, &empty));
    // A .bin path gives false without throwing, while a missing .hex path throws EInvalidHexFile
    // with the text "Invalid file".
    EXPECT_FALSE(rig.updater.Flash(&rig.dev, dir.file("image.bin")));
    try {
        rig.updater.Flash(&rig.dev, dir.file("missing.hex"));
        ADD_FAILURE() << "a missing image was taken";
    } catch (const EInvalidHexFile& e) {
        EXPECT_STREQ(e.what(), "Invalid file");
    }
    // The refused calls hold no image and send no request.
    EXPECT_FALSE(rig.updater.HoldsImage());
    EXPECT_TRUE(rig.proto.log().empty());

    const std::string path = dir.file("image.HEX");
    // Four data bytes at address 0 and an end-of-file record; the uppercase extension is accepted.
    std::ofstream(path) << ":0400000001020304F2\n:00000001FF\n";
    // 20 ms per request keeps the first run going while the second Flash is tried.
    rig.proto.delayMs = 20;
    ASSERT_TRUE(rig.updater.Flash(&rig.dev, path));
    // The image of the running update is still held.
    EXPECT_FALSE(rig.updater.Flash(&rig.dev, path));
    rig.proto.delayMs = 0;
    ASSERT_TRUE(rig.until([&] { return rig.reports.finished == 1; }));
    // WaitOnFlash comes before the check so the finished run has released its image.
    rig.updater.WaitOnFlash();
    EXPECT_FALSE(rig.updater.HoldsImage());
    // Once the first run has finished and released the image, a new run can start.
    EXPECT_TRUE(rig.updater.Flash(&rig.dev, path));
    EXPECT_TRUE(rig.until([&] { return rig.reports.finished == 2; }));
}

// ---------------------------------------------------------------- real lines

enum class Line { Tcp, Pty };
struct WholeCase {
    Line line;
    bool enciphered;
};

class WholeUpdate : public ::testing::TestWithParam<WholeCase> {};

// An image as a maker builds one: an extended address, a boot-loader page the
// device keeps, its application area and a compatibility list.
std::string makerHex(std::map<uint32_t, uint8_t>& bytes) {
    std::string text;
    // Appends one record in the text form from test::HexRecord, ending in CRLF.
    auto rec = [&](uint8_t type, uint16_t offset, const std::vector<uint8_t>& data) {
        text += test::HexRecord(type, offset, data) + "\r\n";
    };
    // A type-4 record with upper word 0x0800, so each data offset lands at 0x08000000 + offset, as
    // the keys of bytes show.
    rec(4, 0, {0x08, 0x00});
    // Emits records of up to 16 bytes, so 3001 bytes become 187 full records and one of 9.
    auto run = [&](uint32_t from, uint32_t count) {
        for (uint32_t a = from; a < from + count; a += 16) {
            std::vector<uint8_t> data;
            for (uint32_t i = a; i < std::min(from + count, a + 16); ++i) {
                data.push_back(pattern(i));
                // Records every byte under its full address as the expected device content.
                bytes[0x08000000 + i] = pattern(i);
            }
            rec(0, static_cast<uint16_t>(a), data);
        }
    };
    run(0x0000, 64);   // boot loader: not in the programmable area
    run(0x4000, 3001); // application, ends mid-word
    run(0xC000, 100);
    rec(1, 0, {});
    // The list includes SIM-B, and the slave reports "sim-b", so the check passes only because
    // case is ignored.
    return text + "[VERIFY]\r\nID_84=SIM-A;SIM-B\r\n";
}

TEST_P(WholeUpdate, ProgramsTheDeviceFromAFile) {
    const WholeCase c = GetParam();
    sim::SimBus bus;
    sim::SimDevice& slave = bus.add(1);
    slave.identification[0x80] = "SIM";
    slave.identification[0x84] = "sim-b";
    slave.service.state.restartMs = 600;
    std::unique_ptr<tModbusMasterProtocol> protocol;
    std::unique_ptr<sim::SimIpServer> ip;
    std::unique_ptr<sim::SimSerialServer> serial;
    std::atomic<bool> stop{false};
    std::thread server;
    // The destructor stops the server and joins its thread on every way out of the test, including
    // a failed ASSERT that returns early.
    struct Join {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Join() {
            stop = true;
            if (t.joinable()) t.join();
        }
    } join{stop, server};
    if (c.line == Line::Tcp) {
        ip = std::make_unique<sim::SimIpServer>(bus, false);
        // Port 0 lets the system pick a free port, which Bind returns.
        const int port = ip->Bind("127.0.0.1", 0);
        server = std::thread([&] { ip->Run(stop); });
        auto p = std::make_unique<tTcpIpModbusMasterProtocol>("tcp");
        p->SetAddress("127.0.0.1");
        p->SetPort(static_cast<uint16_t>(port));
        protocol = std::move(p);
    } else {
        serial = std::make_unique<sim::SimSerialServer>(bus, sim::SerialFraming::Rtu);
        const std::string path = serial->OpenPty();
        server = std::thread([&] { serial->Run(stop); });
        auto p = std::make_unique<TSerialModbusMasterProtocol>("rtu");
        p->SetPort(path);
        p->SetTransMode(tm8N1);
        p->SetTurnAroundDelay(300);
        protocol = std::move(p);
    }
    ASSERT_TRUE(protocol->Open());

    std::map<uint32_t, uint8_t> bytes;
    const std::string hex = makerHex(bytes);
    test::TempDir dir;
    std::string path = dir.file("image.hex");
    // The enciphered form wraps the header text and the hex together, using a fixed 8-byte random
    // input, and is written under the .xeh extension.
    if (c.enciphered) {
        path = dir.file("image.xeh");
        const uint8_t random[8] = {3, 1, 4, 1, 5, 9, 2, 6};
        std::ofstream(path, std::ios::binary)
            << EncipherImage(ImageCipher(), ImageHeaderText() + hex, random);
    } else {
        std::ofstream(path, std::ios::binary) << hex;
    }

    TEventLoopDispatcher loop;
    TAdvModbusMasterDevice dev(protocol.get(), 1, "dev");
    ASSERT_EQ(dev.GetIdentificationBasic(), meOk);
    // The revision text must change after the update and then start with "build ".
    const std::string before = dev.IdentificationBasic().MajorMinorRevision;
    ASSERT_EQ(dev.GetIdentificationExtended(), meOk);
    TAdvModbusFirmwareUpdate updater(&loop);
    Reports reports;
    reports.attach(updater);
    ASSERT_TRUE(updater.Flash(&dev, path));
    ASSERT_TRUE(loop.runUntil([&] { return reports.finished > 0; }, 120s));
    updater.WaitOnFlash();
    EXPECT_EQ(reports.messages, kAllSteps);
    EXPECT_EQ(updater.UpdateResult(), meOk);

    ASSERT_EQ(dev.GetIdentificationBasic(), meOk);
    EXPECT_NE(dev.IdentificationBasic().MajorMinorRevision, before);
    EXPECT_EQ(dev.IdentificationBasic().MajorMinorRevision.rfind("build ", 0), 0u);
    protocol->Close();
    // The server's threads have ended before the device's state is read.
    stop = true;
    server.join();

    // Byte for byte: the application area as the image has it, its last
    // word filled with 0xFF; nothing of the boot loader's page.
    std::map<uint32_t, uint8_t> expected;
    // Only addresses from 0x08004000 up are expected, so nothing of the page at 0x08000000 is.
    for (auto [a, v] : bytes)
        if (a >= 0x08004000) expected[a] = v;
    // 3001 is 750 words plus 1 byte, so the last word holds one image byte and the loop adds three
    // 0xFF bytes, stopping at 0x08004BBC.
    for (uint32_t a = 0x08004000 + 3001; a % 4; ++a) expected[a] = 0xFF;
    EXPECT_EQ(slave.service.state.programmed, expected);
    EXPECT_TRUE(slave.service.locked());
}

// Runs both lines with both file forms; the names read like TcpHex or PtyXeh.
INSTANTIATE_TEST_SUITE_P(Lines, WholeUpdate,
                         ::testing::Values(WholeCase{Line::Tcp, false}, WholeCase{Line::Tcp, true},
                                           WholeCase{Line::Pty, false}, WholeCase{Line::Pty, true}),
                         [](const auto& info) {
                             return std::string(info.param.line == Line::Tcp ? "Tcp" : "Pty") +
                                    (info.param.enciphered ? "Xeh" : "Hex");
                         });

} // namespace
} // namespace kalvo
