// The inspectors' and the slider's rules (filter sizes, presets), the
// manual links a description may open, and a coil pulse whose OFF write
// fails: tried once more, and told when the coil may still be on.
#include "workspace/InspectorActions.h"

#include "engine/SimBus.h"
#include "shell/ScriptedUserInterface.h"
#include "workspace/DeviceFrame.h"
#include "workspace/NullFrameView.h"

#include <gtest/gtest.h>

namespace kalvo {
namespace {

using namespace std::chrono_literals;

// FilterSizeFromText accepts surrounding spaces and clamps to 0..256, also for a number too large
// for int. It returns nullopt for trailing text, a decimal or an empty input.
TEST(InspectorActionsTest, FilterSizeIsClampedAndNonNumbersIgnored) {
    const struct {
        const char* typed;
        std::optional<int> size;
    } cases[] = {
        {"16", 16},
        {"300", 256},
        {"-5", 0},
        {"0", 0},
        {" 8 ", 8},
        {"12a", std::nullopt},
        {"", std::nullopt},
        {"1.5", std::nullopt},
        {"99999999999999999999", 256},
    };
    for (const auto& c : cases) EXPECT_EQ(FilterSizeFromText(c.typed), c.size) << c.typed;
}

TEST(InspectorActionsTest, SliderPresetsFollowTheRange) {
    const struct {
        int min, max;
        std::vector<int> offered;
    } ranges[] = {
        {0, 100, {25, 50, 75, 100, 0}},
        {-50, -10, {-25, -50, -75, -100}},
        {-200, 100, {25, 50, 75, 100, 0, -25, -50, -75, -100}},
    };
    for (const auto& r : ranges) {
        std::vector<int> offered;
        for (int p : kSliderPresets)
            if (SliderPresetOffered(r.min, r.max, p)) offered.push_back(p);
        EXPECT_EQ(offered, r.offered) << r.min << ".." << r.max;
    }
    // Positive percents scale max and negative ones scale min. For -200..100, -25% gives -50 and
    // -100% gives -200. For 0..10, 25% is 2.5, rounded to 3. For -10..0, -25% is -2.5, rounded to
    // -3.
    const struct {
        int min, max, percent, position;
    } moves[] = {
        {-200, 100, -25, -50},   {-200, 100, 100, 100},
        {-200, 100, -100, -200}, {0, 10, 25, 3}, // 2.5 rounds to nearest
        {-10, 0, -25, -3},       {0, 100, 0, 0},
    };
    for (const auto& m : moves)
        EXPECT_EQ(SliderPresetPosition(m.min, m.max, m.percent), m.position) << m.percent;
    // Captions carry an explicit sign for positive percents.
    EXPECT_EQ(SliderPresetCaption(-25), "To -25%");
    EXPECT_EQ(SliderPresetCaption(50), "To +50%");
}

// Only http and https, in any letter case and with a host after them, are accepted. Other schemes,
// plain paths and an empty host are refused.
TEST(InspectorActionsTest, OnlyWebManualsAreOpened) {
    const struct {
        const char* url;
        bool opened;
    } cases[] = {
        {"https://kalvo.example/manuals/rectifier.pdf", true},
        {"http://kalvo.example/m.pdf", true},
        {"HTTPS://kalvo.example/m.pdf", true},
        {"file:///etc/passwd", false},
        {"https:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"/usr/bin/xterm", false},
        {"smb://server/share/m.pdf", false},
        {"httpsx://kalvo.example", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ManualUrlAllowed(c.url), c.opened) << c.url;
}

// ---------------------------------------------------------------- on a bus

const char* kDescription = "[PULSE]\n"
                           "init_stages=GetId;GetSupReg\n"
                           "run_stages=GetInputRegs;GetCoils\n"
                           "doc_url=https://kalvo.example/m.pdf\n"
                           "co_0002=;6;\"Relay?g=Power\";coRelay\n"
                           "ir_0000=;3;\"Output voltage?g=Power&u=V\";u_out\n";

// Refuses the OFF writes of coils (function 5, value 0) while offRefusals
// is above 0; the writes it records are the ones taken.
class OffRefusingBus : public SimBusProtocol {
public:
    // offRefusals counts how many more OFF writes to refuse, and refused counts those already
    // refused. They are atomic because the test thread sets and reads them while the bus is used
    // from the device's side.
    std::atomic<int> offRefusals{0};
    std::atomic<int> refused{0};

protected:
    int SendReceive(int FrameLength, bool ExpectReply) override {
        // Function 5 is Write Single Coil; value bytes 0x0000 mean OFF, while ON is 0xFF00. A
        // refused OFF returns before the simulated slave sees it, so it never enters the write
        // log.
        if (FBuf[1] == 5 && FBuf[4] == 0 && FBuf[5] == 0 && offRefusals > 0) {
            --offRefusals;
            ++refused;
            // Setting the high bit of the function code marks a Modbus exception reply, here three
            // bytes: address, function and exception code.
            FBuf[1] = 5 | 0x80;
            FBuf[2] = 4; // slave device failure: not retried by the device
            return 3;
        }
        return SimBusProtocol::SendReceive(FrameLength, ExpectReply);
    }
};

// Records the URLs the frame asks to open, instead of opening them.
struct UrlView : test::TNullFrameView {
    std::vector<std::string> opened;
    void OpenUrl(const std::string& url) override { opened.push_back(url); }
};

// Each test gets its own bus with slave 0x31 described as PULSE, and a started frame. SetUp waits
// until Download is enabled, which the enable rules allow only while monitoring.
struct InspectorActionsRig : testing::Test {
    OffRefusingBus bus;
    TFixedFormatMemIniFile store;
    TEventLoopDispatcher loop;
    UrlView view;
    test::TScriptedUserInterface ui;
    std::unique_ptr<TDeviceFrame> frame;
    std::array<IEnableTarget*, faCount> noTargets{};

    void SetUp() override {
        store.SetText(kDescription);
        bus.add(0x31, "PULSE");
        frame = std::make_unique<TDeviceFrame>(TDeviceFrame::TSetup{&bus, 0x31, &store, &loop},
                                               view, ui, noTargets, nullptr);
        frame->SetWake(TDeviceFrame::Wake_Selected, true);
        frame->Start();
        ASSERT_TRUE(until([&] { return frame->Enable().Enabled(faDownload); }));
    }
    void TearDown() override {
        bool closed = false;
        // Close reports through a callback, so the loop is run until it fires before the frame is
        // destroyed.
        frame->Close([&] { closed = true; });
        EXPECT_TRUE(until([&] { return closed; }));
        frame.reset();
        EXPECT_TRUE(until([] { return TAdvThreadedModbusMasterDevice::PendingReleases() == 0; }));
    }
    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        return loop.runUntil(done, limit);
    }
    TModbusMasterCoil* coil() {
        // Address 0x0002 is the co_0002 line of the description. The dynamic_cast yields null if
        // that entry is no coil, which ASSERT_TRUE(coil()) catches.
        return dynamic_cast<TModbusMasterCoil*>(frame->Device()->ShownSet()->Find(rtCoils, 0x0002));
    }
};

TEST_F(InspectorActionsRig, DeviceManualOpensOnlyWebLinks) {
    const struct {
        const char* url;
        bool opened;
    } cases[] = {
        {"https://kalvo.example/m.pdf", true},
        {"file:///etc/passwd", false},
        {"xterm -e sh", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        {
            // The description store is also read by the device's side, so it is written under
            // DescriptionLock.
            std::lock_guard g(TAdvThreadedModbusMasterDevice::DescriptionLock());
            store.WriteString("PULSE", "doc_url", c.url);
        }
        view.opened.clear();
        ui.Messages.clear();
        frame->Execute(faDeviceHelp);
        // A web link is opened with no message; any other link is refused with exactly one
        // message.
        EXPECT_EQ(view.opened.size(), c.opened ? 1u : 0u);
        EXPECT_EQ(ui.Messages.size(), c.opened ? 0u : 1u);
    }
}

// With one refusal, the second OFF is taken, so ON and OFF are both logged and nothing is told.
// With two refusals, only ON is logged and the message warns that the coil may still be on.
TEST_F(InspectorActionsRig, APulsesFailedOffIsTriedAgainAndTold) {
    const struct {
        int offRefusals;
        bool told;
        std::size_t taken; // of ON and OFF
    } cases[] = {{1, false, 2}, {2, true, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offRefusals);
        // Clears any message left by the previous case.
        frame->ShowMessage("");
        bus.clearLog();
        bus.offRefusals = c.offRefusals;
        bus.refused = 0;
        ASSERT_TRUE(coil());
        ASSERT_TRUE(RunRegisterAction(faPulseCoil, coil(), ui));
        const WireWrite on{5, 2, {0xFF00}}, off{5, 2, {0}};
        // Three attempts in all: ON plus two OFF tries, counted as taken writes plus refusals.
        ASSERT_TRUE(until([&] { return bus.writes(0x31).size() + bus.refused >= 3; }));
        // A few more steps of the polling thread: the pulse is not repeated.
        const std::size_t reads = bus.functions(0x31).size();
        // Waiting for six more requests makes sure that no late second pulse follows before the
        // writes are compared.
        ASSERT_TRUE(until([&] { return bus.functions(0x31).size() > reads + 6; }));
        const std::vector<WireWrite> all{on, off};
        // taken picks the part of ON, OFF that the slave accepted.
        EXPECT_EQ(bus.writes(0x31), std::vector<WireWrite>(all.begin(), all.begin() + c.taken));
        EXPECT_EQ(bus.refused, c.offRefusals);
        if (c.told) {
            EXPECT_NE(frame->Message().find("may still be on"), std::string::npos)
                << frame->Message();
        } else {
            EXPECT_EQ(frame->Message(), "");
        }
    }
}

} // namespace
} // namespace kalvo
