/*
 * Tests three shared helpers: a manager that enables and can also hide one target only while no
 * condition bit blocks, version info texts, and the status bar's splitting of text around
 * keywords. The manager sits between conditions set by callers and a target reached through
 * IEnableTarget, and pushes state to the target and to OnChange only when the combined result
 * changes. Recorder stands in for a control so the tests can see what reached it and how often.
 */
#include "common/ControlEnableMngr.h"
#include "common/ProgramVersion.h"
#include "common/StatusbarTools.h"

#include <gtest/gtest.h>
#include <stdexcept>

using namespace kalvo;

namespace {

// enabledCalls counts every SetEnabled, so a test can prove that a repeated, unchanged condition
// sends nothing to the target.
struct Recorder : IEnableTarget {
    bool enabled = false, visible = false;
    int enabledCalls = 0;
    void SetEnabled(bool e) override {
        enabled = e;
        ++enabledCalls;
    }
    void SetVisible(bool v) override { visible = v; }
};

// Adds named conditions through the macros, inheriting the constructors unchanged.
class TConnectMngr : public TControlEnableMngr {
public:
    using TControlEnableMngr::TControlEnableMngr;
    // The disabler names bit 0 and blocks while true; the enabler names bit 2 and blocks while
    // false. Each yields a getter and a setter, as used below.
    KALVO_DISABLER(Connecting, 0)
    KALVO_ENABLER(PortChosen, 2)
};

} // namespace

TEST(ControlEnableMngr, EnabledOnlyWhenNoConditionBlocks) {
    Recorder target;
    // With false only enabling is watched here; the second test passes true and checks that the
    // target is hidden too.
    TControlEnableMngr m(&target, false);
    EXPECT_TRUE(target.enabled); // applied at construction
    int changes = 0;
    bool last = true;
    m.OnChange = [&](TControlEnableMngr&, bool e) {
        ++changes;
        last = e;
    };
    // Two blocking bits are set but only the first one flips the result, so OnChange fires once.
    m.SetDisabler(0, true);
    m.SetDisabler(2, true);
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(m.Enabled());
    EXPECT_FALSE(target.enabled);
    m.SetDisabler(0, false);
    EXPECT_FALSE(m.Enabled()); // bit 2 still blocks
    EXPECT_EQ(changes, 1);
    m.SetDisabler(2, false);
    EXPECT_TRUE(m.Enabled());
    EXPECT_TRUE(target.enabled);
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(last);
    m.SetDisabler(2, false); // no change, no event, no object update
    EXPECT_EQ(changes, 2);
    // There are three calls: construction, disable and re-enable. The no-op calls added none.
    EXPECT_EQ(target.enabledCalls, 3);
    // Bit indices run from 0 to 31, so 32 and -1 both throw.
    EXPECT_THROW(m.SetDisabler(32, true), std::out_of_range);
    EXPECT_THROW(m.GetDisabler(-1), std::out_of_range);
}

TEST(ControlEnableMngr, HidingManagerAndNamedConditions) {
    Recorder target;
    // With true the manager also drives visibility, shown already at construction.
    TConnectMngr m(&target, true);
    EXPECT_TRUE(target.visible);
    // An enabling condition blocks while false: a fresh manager has it true.
    EXPECT_TRUE(m.PortChosen());
    m.SetPortChosen(false);
    EXPECT_FALSE(target.visible);
    EXPECT_FALSE(target.enabled);
    // Disablers() is the bit mask of blocking conditions: only bit 2 (PortChosen false) is set,
    // giving 4.
    EXPECT_EQ(m.Disablers(), 4u);
    m.SetPortChosen(true);
    m.SetConnecting(true);
    EXPECT_TRUE(m.Connecting());
    EXPECT_FALSE(target.visible);
    m.SetConnecting(false);
    EXPECT_TRUE(target.visible);

    TCallbackEnableTarget cb;
    bool shown = false;
    cb.OnVisible = [&](bool v) { shown = v; };
    // Only OnVisible is set, so an empty OnEnabled must be tolerated while the state changes.
    TControlEnableMngr hidden(&cb, true); // OnEnabled left empty
    EXPECT_TRUE(shown);
    hidden.SetDisabler(5, true);
    EXPECT_FALSE(shown);
    // With a null target the manager still keeps and reports its state.
    TControlEnableMngr noObject(nullptr, true);
    noObject.SetDisabler(1, true);
    EXPECT_FALSE(noObject.Enabled());
}

TEST(VersionInfo, Texts) {
    // asString adds the build number in brackets; ShortString stops at the third part.
    EXPECT_EQ(TVersionInfo(2, 2, 9, 512).asString(), "2.2.9 [build :512]");
    EXPECT_EQ(TVersionInfo(2, 2, 9, 512).ShortString(), "2.2.9");
    EXPECT_EQ(TVersionInfo::None().asString(), "?");
    EXPECT_EQ(TVersionInfo::None().MajorVersion, 0);
    // A default-built TVersionInfo carries the program's own name and the build's version macros.
    TVersionInfo program;
    EXPECT_EQ(program.ProductName, "Kalvo");
    EXPECT_EQ(program.MajorVersion, KALVO_VERSION_MAJOR);
    EXPECT_EQ(program.BuildNumber, KALVO_VERSION_BUILD);
}

// Split cuts text at the default keywords into icon parts carrying the keyword index (TICK 1,
// EMPTY 0, IMPORT 5) and text parts carrying -1. ExtractText keeps the text parts only.
TEST(StatusbarKeyword, SplitsTextAndKeywords) {
    TStatusbarKeyword kw;
    kw.Keywords = TStatusbarKeyword::DefaultKeywords();
    using P = TStatusbarPart;
    struct Case {
        const char* text;
        std::vector<P> parts;
        const char* plain;
    };
    // Lowercase, unknown and unclosed keywords stay plain text, and an empty text yields no parts
    // at all.
    const Case cases[] = {
        {"{IMPORT} Device descr. rev.: 12",
         {P{true, "", 5}, P{false, " Device descr. rev.: 12", -1}},
         " Device descr. rev.: 12"},
        {"plain", {P{false, "plain", -1}}, "plain"},
        {"a{TICK}b{TICK}",
         {P{false, "a", -1}, P{true, "", 1}, P{false, "b", -1}, P{true, "", 1}},
         "ab"},
        // An earlier keyword of a later index is still drawn as an icon.
        {"{TICK} ok {EMPTY}", {P{true, "", 1}, P{false, " ok ", -1}, P{true, "", 0}}, " ok "},
        {"{tick} {UNKNOWN} {TICK",
         {P{false, "{tick} {UNKNOWN} {TICK", -1}},
         "{tick} {UNKNOWN} {TICK"},
        {"", {}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kw.Split(c.text), c.parts) << c.text;
        EXPECT_EQ(kw.ExtractText(c.text), c.plain) << c.text;
    }
    // A fixed 6 px per byte keeps the expected width exact and independent of any font.
    auto measure = [](std::string_view s) { return int(s.size()) * 6; };
    // 2 keywords of 16 px + 1, "ab" of 12 px, border 1: 2*1 + 2 + 12 + 34.
    EXPECT_EQ(kw.TextWidth("a{TICK}b{WARNING}", measure, 16, 1), 50);
}
