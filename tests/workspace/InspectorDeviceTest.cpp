// The inspector binding against in-process slaves: rows and their order,
// what each row answers, edits and the slider reaching the device, the
// unstored-settings flag, and repaints limited to the rows that changed.
#include "workspace/InspectorDevice.h"
#include "engine/SimBus.h"
#include "model/NumberText.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <thread>

#include <set>

namespace kalvo {
namespace {

using namespace std::chrono_literals;

const char* kDescription = "[INSP]\n"
                           "init_stages=GetId;GetSupReg\n"
                           "run_stages=GetInputRegs;GetInputDiscretes;GetHoldingRegs;GetCoils\n"
                           "co_0001=E;6;\"Output enabled?g=Power\";output_on\n"
                           "hr_0010=E;3;\"Set voltage?g=Power&u=V\";u_set;\"%.1f\";400;600;1;10\n"
                           "hr_0011=;3;\"Current limit?g=power&u=A\";i_limit;\"%.0f\";0;1000\n"
                           "hr_0012=E;5;\"Mode?g=Power\";mode;Off;On;Auto\n"
                           "hr_0013=H;3;\"Hidden\";hidden\n"
                           "hr_0014=X;3;\"Debug counter?g=Alarm\";dbg\n"
                           "hr_0015=X;3;\"Loop count?g=Debug\";loops\n"
                           "hr_0020=E;4;\"Energy?g=Alarm\";energy\n"
                           "id_0000=;6;\"Mains ok?g=Alarm&color=clRed,clGreen\";mains\n"
                           "id_0001=;6;\"Fan\";fan\n"
                           "ir_0000=;3;\"Output voltage?g=Power&u=V\";u_out\n"
                           "ir_0001=;3;\"Output current?g=Power&u=A\";i_out\n";

// A view that records what the binding tells it.
struct FakeView : IInspectorView {
    std::vector<TInspectorRow> items;
    std::vector<std::vector<int>> repaints;
    int fullRepaints = 0;
    int selected = -1;
    std::optional<std::string> edit;
    void SetItems(const std::vector<TInspectorRow>& rows) override { items = rows; }
    void Repaint() override { ++fullRepaints; }
    std::vector<std::chrono::steady_clock::time_point> repaintTimes;
    void RepaintRows(const std::vector<int>& rows) override {
        repaints.push_back(rows);
        repaintTimes.push_back(std::chrono::steady_clock::now());
    }
    int SelectedRow() const override { return selected; }
    void SelectRow(int row) override { selected = row; }
    std::optional<std::string> EditText() const override { return edit; }
    int find(const std::string& caption) const {
        for (std::size_t i = 0; i < items.size(); ++i)
            if (items[i].reg && items[i].reg->Caption() == caption) return static_cast<int>(i);
        return -1;
    }
};

struct FakeBar : ITrackBarView {
    int min = 0, max = 0, position = 0;
    std::string hint;
    std::vector<int> ticks;
    bool visible = false;
    void SetRange(int a, int b) override { min = a, max = b; }
    void SetPosition(int p) override { position = p; }
    int Position() const override { return position; }
    void SetHint(const std::string& h) override { hint = h; }
    void SetTicks(const std::vector<int>& t) override { ticks = t; }
    void SetVisible(bool v) override { visible = v; }
};

struct InspectorRig : testing::Test {
    SimBusProtocol bus;
    TFixedFormatMemIniFile store;
    TEventLoopDispatcher loop;
    FakeView settings, readings;
    FakeBar bar;
    std::unique_ptr<TModbusInspectorMasterDevice> dev;

    void SetUp() override {
        store.SetText(kDescription);
        bus.add(1, "INSP");
        bus.withSlave(1, [](sim::SimDevice& s) {
            s.holding.at(0x10) = 480;
            return s.holding.at(0x11) = 100;
        });
        dev = std::make_unique<TModbusInspectorMasterDevice>(&bus, 1, "insp");
        dev->SetIniFile(&store);
        dev->SetMonitorSleep(25);
        dev->SetDispatcher(&loop);
        dev->SetSettingsInspector(&settings);
        dev->SetReadingsInspector(&readings);
        dev->SetTrackbar(&bar);
        dev->start();
        ASSERT_TRUE(
            until([&] { return dev->CurrentState() == tdsMonitoring && !settings.items.empty(); }));
        // The settings have been read once.
        ASSERT_TRUE(until([&] {
            const int row = settings.find("Set voltage");
            return row >= 0 && settings.items[static_cast<std::size_t>(row)].reg->IsSet();
        }));
    }
    void TearDown() override {
        if (!dev) return;
        dev->Stop(true);
        dev->SetSettingsInspector(nullptr);
        dev->SetReadingsInspector(nullptr);
        dev->SetTrackbar(nullptr);
    }
    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        return loop.runUntil(done, limit);
    }
    std::vector<std::string> names(TInspectorSide side, const FakeView& v) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < v.items.size(); ++i)
            out.push_back(*dev->RowName(side, static_cast<int>(i)));
        return out;
    }
    uint16_t holding(uint16_t a) {
        return bus.withSlave(1, [a](sim::SimDevice& s) { return s.holding.at(a); });
    }
};

constexpr auto S = TInspectorSide::Settings;
constexpr auto R = TInspectorSide::Readings;

TEST_F(InspectorRig, RowsAreGroupedAndOrdered) {
    // Groups sorted without case; 'Power' and 'power' sort together but are
    // different texts, so they get a header each time they alternate; within
    // a group coils come first, then holding registers by address. H
    // registers and second words never show; X only with the debug flag,
    // and a group of X rows only (Debug) has no header without them.
    EXPECT_EQ(
        names(S, settings),
        (std::vector<std::string>{"ALARM", "Energy", "POWER", "Output enabled", "Set voltage (V)",
                                  "POWER", "Current limit (A)", "POWER", "Mode"}));
    EXPECT_EQ(names(R, readings),
              (std::vector<std::string>{"-", "Fan", "ALARM", "Mains ok", "POWER",
                                        "Output voltage (V)", "Output current (A)"}));
    dev->SetShowDebugInfo(true);
    dev->Collapse(S, 0);
    dev->Expand(S, 0);
    EXPECT_NE(settings.find("Debug counter"), -1);
    const auto shown = names(S, settings);
    EXPECT_NE(std::find(shown.begin(), shown.end(), "DEBUG"), shown.end());
    EXPECT_NE(settings.find("Loop count"), -1);
}

TEST_F(InspectorRig, EachRowAnswersWhatTheViewAsks) {
    const int coil = settings.find("Output enabled");
    const int volt = settings.find("Set voltage");
    const int mode = settings.find("Mode");
    const int limit = settings.find("Current limit");
    const int mfgLike = settings.find("Energy");
    ASSERT_GE(std::min({coil, volt, mode, limit, mfgLike}), 0);

    EXPECT_EQ(dev->EditorType(S, coil), ieCheckBox);
    EXPECT_EQ(dev->EditorType(S, volt), ieEdit);
    EXPECT_EQ(dev->EditorType(S, mode), ieNone); // a list gets the drop-down instead
    EXPECT_EQ(dev->ButtonType(S, mode), btDropDown);
    EXPECT_EQ(dev->ValuesList(S, mode), (std::vector<std::string>{"Off", "On", "Auto"}));
    EXPECT_EQ(dev->ButtonType(S, volt), btNone);
    EXPECT_EQ(dev->RowValue(S, volt), "48.0");
    EXPECT_EQ(dev->ReadOnly(S, 0), true); // a header
    EXPECT_EQ(dev->ReadOnly(S, volt), false);
    EXPECT_EQ(dev->ReadOnly(R, 1), true);
    EXPECT_EQ(dev->ExpandState(S, 0), esCollapse);
    EXPECT_EQ(dev->ExpandState(S, volt), esNone);

    // Fonts: headers bold; settings without E underlined.
    EXPECT_TRUE(dev->Font(S, 0, 8)->bold);
    EXPECT_FALSE(dev->Font(S, volt, 8)->underline);
    EXPECT_TRUE(dev->Font(S, limit, 8)->underline);
    // A highlighted row is bold, a quarter larger, in the highlight colour.
    settings.items[static_cast<std::size_t>(volt)].reg->Mark = true;
    const TInspectorFont marked = *dev->Font(S, volt, 9);
    EXPECT_TRUE(marked.bold && !marked.underline);
    EXPECT_EQ(marked.size, 11);
    EXPECT_EQ(marked.color, TInspectorColor::Highlight);

    // The lamp: the definition's two colours, else lime and button face.
    const int mains = readings.find("Mains ok");
    const int fan = readings.find("Fan");
    const bool mainsOn = readings.items[static_cast<std::size_t>(mains)].reg->RawWord() != 0;
    EXPECT_EQ(dev->LampColor(R, mains), mainsOn ? "clGreen" : "clRed");
    EXPECT_EQ(dev->LampColor(R, fan), readings.items[static_cast<std::size_t>(fan)].reg->RawWord()
                                          ? "clLime"
                                          : "clBtnFace");
    EXPECT_EQ(dev->LampColor(R, readings.find("Output voltage")), std::nullopt);

    // Rows that do not exist answer nothing.
    EXPECT_EQ(dev->RowName(S, -1), std::nullopt);
    EXPECT_EQ(dev->RowValue(S, 99), std::nullopt);
}

TEST_F(InspectorRig, CollapsingHidesTheGroupUntilTheNextHeader) {
    const std::size_t all = settings.items.size();
    dev->Collapse(S, 0); // ALARM
    EXPECT_EQ(settings.items.size(), all - 1);
    EXPECT_EQ(dev->ExpandState(S, 0), esExpand);
    EXPECT_EQ(*dev->RowName(S, 1), "POWER");
    dev->Expand(S, 0);
    EXPECT_EQ(settings.items.size(), all);
}

TEST_F(InspectorRig, KeyFilterOfNumberRows) {
    const int volt = settings.find("Set voltage");
    const int sep = SystemFormatSettings().DecimalSeparator;
    struct Case {
        char key;
        bool accepted;
    } cases[] = {{'5', true},  {'-', true},  {'.', true},    {',', true},
                 {'e', false}, {'+', false}, {'\x08', true}, {'x', false}};
    for (const Case& c : cases) {
        char key = c.key;
        EXPECT_EQ(dev->ValidateChar(S, volt, key), c.accepted) << c.key;
        if (c.key == '.' || c.key == ',') {
            EXPECT_EQ(key, sep);
        }
    }
}

TEST_F(InspectorRig, EditsReachTheDeviceAndRefusalsAreReported) {
    std::vector<std::string> setValues, refused;
    dev->SetOnSetValue(
        [&](TModbusMasterRegister*, int, const std::string& v) { setValues.push_back(v); });
    dev->SetOnEditRefused([&](TModbusMasterRegister*, const std::string&, const std::string& why) {
        refused.push_back(why);
    });
    std::vector<bool> eeprom;
    dev->SetOnEepromValueChanged(
        [&](TModbusInspectorMasterDevice*, bool v) { eeprom.push_back(v); });

    const int volt = settings.find("Set voltage");
    bus.delayMs = 1000; // a slow line: the edit must not wait for it
    const auto start = std::chrono::steady_clock::now();
    dev->SetValue(S, volt, "52.5");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms); // the bus is the polling thread's
    ASSERT_TRUE(until([&] { return holding(0x10) == 525; }));
    bus.delayMs = 0;
    EXPECT_EQ(setValues, std::vector<std::string>{"52.5"});
    // An E register changed in the program: settings not stored yet, also
    // after reads of the settings; only a store that succeeded clears it.
    ASSERT_FALSE(eeprom.empty());
    EXPECT_TRUE(eeprom.front());
    const uint64_t steps = dev->Steps();
    ASSERT_TRUE(until([&] { return dev->Steps() > steps + 8; }));
    EXPECT_TRUE(dev->EepromChanged());
    bus.refuseWrites = -1; // an edit refused for good: the store after it is not sent
    bus.refusal = 3;
    dev->SetValue(S, volt, "51.0");
    std::optional<TStoreResult> stored;
    dev->RequestStore([&](const TStoreResult& r) { stored = r; });
    ASSERT_TRUE(until([&] { return stored.has_value(); }));
    EXPECT_NE(stored->result, meOk);
    EXPECT_TRUE(dev->EepromChanged());
    bus.refuseWrites = 0;
    stored.reset();
    dev->RequestStore([&](const TStoreResult& r) { stored = r; });
    ASSERT_TRUE(until([&] { return stored.has_value(); }));
    EXPECT_EQ(stored->result, meOk);
    EXPECT_FALSE(dev->EepromChanged());
    // The refused value gives way to the device's own again.
    ASSERT_TRUE(until([&] { return *dev->RowValue(S, volt) == "52.5"; }));
    setValues.clear();

    // Above the limit clamps; a text that is no number is refused with its reason.
    dev->SetValue(S, volt, "abc");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("abc"), std::string::npos);
    EXPECT_EQ(setValues.size(), 1u); // raised all the same
    EXPECT_EQ(*dev->RowValue(S, volt), "52.5");

    // Leaving a row commits the edit box's text.
    settings.edit = "50.0";
    dev->DeselectItem(S, volt);
    ASSERT_TRUE(until([&] { return holding(0x10) == 500; }));
}

TEST_F(InspectorRig, TheSliderEditsWordRegistersThroughTheDelayedWrite) {
    const int limit = settings.find("Current limit");
    dev->SelectItem(S, limit);
    EXPECT_TRUE(bar.visible);
    EXPECT_EQ(bar.min, 0);
    EXPECT_EQ(bar.max, 1000);
    EXPECT_EQ(bar.ticks, (std::vector<int>{0, 0, 1000}));
    EXPECT_EQ(bar.hint, "Current limit (0A ... 1000A)");
    EXPECT_EQ(bar.position, 100);
    std::vector<std::string> setValues;
    dev->SetOnSetValue(
        [&](TModbusMasterRegister*, int, const std::string& v) { setValues.push_back(v); });
    bar.position = 250;
    dev->TrackbarChanged();
    EXPECT_EQ(setValues, std::vector<std::string>{"250"});
    ASSERT_TRUE(until([&] { return holding(0x11) == 250; }));
    // A coil has no slider.
    dev->SelectItem(S, settings.find("Output enabled"));
    EXPECT_FALSE(bar.visible);
    EXPECT_EQ(dev->TrackbarReg(), nullptr);
}

// A drag faster than the slider's UpdateDelay, with a read of the settings
// after each move: each move is written with its own value, no read puts an
// older value back, fewer writes than moves go out, and the last position
// always lands.
TEST_F(InspectorRig, TheSlidersLastPositionAlwaysReachesTheDevice) {
    dev->SelectItem(S, settings.find("Current limit"));
    ASSERT_TRUE(bar.visible);
    auto* reg = dynamic_cast<TModbusMasterHoldingRegister*>(dev->TrackbarReg());
    ASSERT_NE(reg, nullptr);
    // Longer than a cycle of reads here, so that a read falls between moves
    // that are still faster than the delay.
    reg->SetUpdateDelay(500);
    auto holdingReads = [&] {
        const auto fcs = bus.functions(1);
        return std::count(fcs.begin(), fcs.end(), 3);
    };
    const std::vector<int> moves{200, 300, 400, 500};
    for (int p : moves) {
        const auto reads = holdingReads();
        bar.position = p;
        dev->TrackbarChanged();
        ASSERT_TRUE(until([&] { return holdingReads() > reads; }, 3s));
        ASSERT_EQ(reg->Value(), p) << "a read put an older value back";
    }
    EXPECT_TRUE(until([&] { return holding(0x11) == 500; }, 3s)) << holding(0x11);
    std::vector<uint16_t> sent;
    for (const auto& w : bus.writes(1))
        if (w.address == 0x11) sent.push_back(w.words.at(0));
    ASSERT_FALSE(sent.empty());
    EXPECT_LT(sent.size(), moves.size());
    EXPECT_EQ(sent.back(), 500);
    EXPECT_EQ(reg->Value(), 500);
}

// A settings change made on another thread (a script's) is told on the main
// thread, where its handler changes actions.
TEST_F(InspectorRig, UnstoredChangesAreToldOnTheMainThread) {
    ASSERT_TRUE(until([&] { return !dev->EepromChanged(); }));
    std::vector<bool> told;
    bool offMain = false;
    dev->SetOnEepromValueChanged([&](TModbusInspectorMasterDevice*, bool v) {
        told.push_back(v);
        if (!loop.IsMainThread()) offMain = true;
    });
    TModbusMasterRegister* reg = settings.items[std::size_t(settings.find("Set voltage"))].reg;
    std::thread script([reg] { reg->SetAsString("51.5"); });
    script.join();
    EXPECT_TRUE(until([&] { return !told.empty(); }));
    EXPECT_FALSE(offMain);
    EXPECT_TRUE(told.front());
    EXPECT_TRUE(until([&] { return holding(0x10) == 515; }));
}

// A reading held back by the twice-a-second rule is shown once its time has
// come although no read follows (the device has stopped).
TEST_F(InspectorRig, AHeldBackReadingIsShownWithoutAnotherRead) {
    const int current = readings.find("Output current");
    until([] { return false; }, 600ms);
    bus.withSlave(1, [](sim::SimDevice& s) { return s.inputRegisters.at(1) = 4321; });
    // Read once more right after a repaint, then no more reads.
    ASSERT_TRUE(until([&] {
        return bus.withSlave(1, [](sim::SimDevice& s) { return s.inputRegisters.at(1); }) == 4321 &&
               *dev->RowValue(R, current) == "4321";
    }));
    readings.repaints.clear();
    bus.withSlave(1, [](sim::SimDevice& s) { return s.inputRegisters.at(1) = 4322; });
    ASSERT_TRUE(until([&] { return *dev->RowValue(R, current) == "4322"; }));
    dev->Stop(true);
    until([] { return false; }, 600ms);
    dev->RepaintHeldReadings();
    ASSERT_FALSE(readings.repaints.empty());
    EXPECT_EQ(readings.repaints.back(), std::vector<int>{current});
}

TEST_F(InspectorRig, OnlyChangedRowsAreRepaintedAndReadingsAtMostTwiceASecond) {
    const int current = readings.find("Output current");
    ASSERT_GE(current, 0);
    until([] { return false; }, 600ms); // what the first reads changed is shown
    readings.repaints.clear();
    readings.repaintTimes.clear();
    settings.repaints.clear();
    // Changing all the time: the changed row is repainted, at least 500 ms
    // apart, and no settings row.
    std::chrono::steady_clock::time_point last;
    const auto& at = readings.repaintTimes;
    // At least 1.5 s of changes, longer on a loaded machine until two
    // repaints have come.
    uint16_t v = 0;
    for (; v < 30 || (at.size() < 2 && v < 300); ++v) {
        bus.withSlave(1, [v](sim::SimDevice& s) { return s.inputRegisters.at(1) = 100 + v; });
        last = std::chrono::steady_clock::now();
        until([] { return false; }, 50ms);
    }
    ASSERT_GE(at.size(), 2u);
    for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GT(at[i] - at[i - 1], 450ms);
    for (const auto& rows : readings.repaints) EXPECT_EQ(rows, std::vector<int>{current});
    for (const auto& rows : settings.repaints)
        for (int r : rows) ADD_FAILURE() << "settings row " << *dev->RowName(S, r);

    // The last change, if held back, is shown after a later read although
    // nothing changes any more.
    ASSERT_TRUE(until([&] { return !at.empty() && at.back() >= last; }, 3s));
    EXPECT_EQ(*dev->RowValue(R, current), std::to_string(100 + v - 1));
}

} // namespace
} // namespace kalvo
