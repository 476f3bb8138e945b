// The device workspace's enable rules: what the description offers and what
// state the device and the frame are in decide each action.
#include "workspace/FrameEnable.h"
#include "common/IniFilesExt.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kalvo {
namespace {

// Every slot is value-initialised to null, so no widget is driven and the rules are only checked
// through what Allowed answers.
std::array<IEnableTarget*, faCount> NoTargets() {
    std::array<IEnableTarget*, faCount> t{};
    return t;
}

// The service actions the rules allow, by name.
std::set<std::string> Allowed(const TFrameEnable& e) {
    std::set<std::string> out;
    // FrameActionInfo(a).name is a C string, so adding 7 moves the pointer past its first seven
    // characters before the std::string is built. Only the listed service actions are checked, so
    // script, log and other actions never reach the result.
    for (TFrameAction a :
         {faDownload, faStore, faFlash, faSetSerialNumber, faSetScales, faSetConfigRegister,
          faSetFlagRegister, faSetExtensionBoard, faSweepEEPROM, faSyncClock, faCalibrate, faSetCom,
          faDeviceHelp, faEncapsulationOpen, faEncapsulationClose, faReadMACList, faScriptGo,
          faClone})
        if (e.Allowed(a)) out.insert(FrameActionInfo(a).name + 7); // without "Action_"
    return out;
}

// Each case reads its keys from a fresh section T1 and then sets the device states. The expected
// sets list ScriptGo even where it cannot be allowed, and the loop removes it.
TEST(FrameEnable, CapabilityKeysAndStatesDecideTheServiceActions) {
    struct Case {
        const char* what;
        const char* keys; // the description section's lines
        // monitoring, upload and unstored feed SetMonitoring, SetUploadRunning and
        // SetUnstoredChanges; voltageCurrent overrides caps.voltageAndCurrent after the
        // description is read.
        bool monitoring, upload, voltageCurrent, unstored;
        std::set<std::string> allowed;
    } cases[] = {
        {"nothing known, not monitoring", "", false, false, false, false, {"ScriptGo"}},
        {"monitoring, nothing offered",
         "",
         true,
         false,
         false,
         false,
         {"Download", "SetCom", "ScriptGo"}},
        {"unstored changes",
         "",
         true,
         false,
         false,
         true,
         {"Download", "Store", "SetCom", "ScriptGo"}},
        {"booleans count only when true",
         "set_serialnumber=false\nset_scales=0\nclock_sync=1\ncalibrate=true\n",
         true,
         false,
         false,
         false,
         {"Download", "SetCom", "ScriptGo", "SyncClock"}},
        {"lists count when not empty, sweep and doc_url when present",
         "flags=a;b\nconfig=\nextension_board=x\nsweep=\ndoc_url=\n",
         true,
         false,
         false,
         false,
         {"Download", "SetCom", "ScriptGo", "SetFlagRegister", "SetExtensionBoard", "SweepEEPROM",
          "DeviceHelp"}},
        {"calibration needs both registers",
         "calibrate=1\n",
         true,
         false,
         true,
         false,
         {"Download", "SetCom", "ScriptGo", "Calibrate"}},
        {"firmware by modbus",
         "firmware_update=Modbus\nset_serialnumber=1\n",
         true,
         false,
         false,
         false,
         {"Download", "SetCom", "ScriptGo", "Flash", "SetSerialNumber"}},
        {"an upload blocks the service commands",
         "firmware_update=modbus\nset_serialnumber=1\nflags=a\n",
         true,
         true,
         false,
         true,
         {"Download", "Store"}},
        {"encapsulation is offered while not monitoring too",
         "ecapsulation_udp=1\n",
         false,
         false,
         false,
         false,
         {"ScriptGo", "EncapsulationOpen", "ReadMACList"}},
        {"device help without monitoring",
         "doc_url=http://x\n",
         false,
         false,
         false,
         false,
         {"ScriptGo", "DeviceHelp"}},
    };
    // Example: in "calibration needs both registers", calibrate=1 plus voltageCurrent true gives
    // Calibrate. In "booleans count only when true", calibrate=true has voltageCurrent false, so
    // Calibrate is absent there.
    for (const Case& c : cases) {
        TFixedFormatMemIniFile ini;
        // Prefixing the section header lets each case's keys be bare lines; an empty keys string
        // gives a section with no keys at all.
        ini.SetText(std::string("[T1]\n") + c.keys);
        // No targets and no panel: only the answers of Allowed and ClientPanelVisible are read.
        TFrameEnable e(NoTargets(), nullptr);
        TFrameCapabilities caps = ReadFrameCapabilities(ini, "T1");
        // Set after ReadFrameCapabilities, so the case decides it and not the description.
        caps.voltageAndCurrent = c.voltageCurrent;
        e.SetCapabilities(caps);
        e.SetMonitoring(c.monitoring);
        e.SetUploadRunning(c.upload);
        e.SetUnstoredChanges(c.unstored);
        // With only one device, Clone is never allowed here and stays out of every expected set.
        e.SetOnlyDevice(true);
        // Script starts need a monitoring device: allowed above only where
        // the case says so.
        std::set<std::string> expected = c.allowed;
        // Example: the first case lists ScriptGo, but monitoring is false, so it is erased and an
        // empty set is expected.
        if (!c.monitoring || c.upload) expected.erase("ScriptGo");
        EXPECT_EQ(Allowed(e), expected) << c.what;
        // The client panel follows the same condition that ScriptGo does: monitoring and no
        // upload.
        EXPECT_EQ(e.ClientPanelVisible(), c.monitoring && !c.upload) << c.what;
    }
}

// Targets record the last SetEnabled and SetVisible calls. Both start true, so a false seen later
// comes from the rules.
TEST(FrameEnable, HiddenActionsAndWhatThisBuildCannotDoYet) {
    struct Target : IEnableTarget {
        bool enabled = true, visible = true;
        void SetEnabled(bool e) override { enabled = e; }
        void SetVisible(bool v) override { visible = v; }
    };
    std::array<Target, faCount> targets;
    std::array<IEnableTarget*, faCount> ptrs{};
    // Each action's slot points at its own Target, indexed by the action's value.
    for (int i = 0; i < faCount; ++i) ptrs[i] = &targets[i];
    Target panel;
    int tidied = 0;
    TFrameEnable e(ptrs, &panel);
    // OnTidy counts its calls; the test only needs at least one while the service actions appear
    // and disappear.
    e.OnTidy = [&] { ++tidied; };
    EXPECT_FALSE(panel.visible);
    TFixedFormatMemIniFile ini;
    ini.SetText("[T1]\nset_serialnumber=1\nflags=a\ncalibrate=1\n");
    TFrameCapabilities caps = ReadFrameCapabilities(ini, "T1");
    caps.voltageAndCurrent = true;
    e.SetCapabilities(caps);
    e.SetMonitoring(true);
    EXPECT_TRUE(panel.visible);
    EXPECT_TRUE(e.Allowed(faCalibrate));
    EXPECT_TRUE(e.Enabled(faCalibrate));
    // A hidden service action shows while the device offers it.
    EXPECT_TRUE(e.Enabled(faSetSerialNumber));
    EXPECT_TRUE(targets[faSetSerialNumber].visible);
    // set_scales is absent from the description, so its hidden action stays invisible.
    EXPECT_FALSE(targets[faSetScales].visible);
    EXPECT_TRUE(targets[faDownload].enabled && targets[faDownload].visible);
    // Store waits for an unstored change; not hidden meanwhile.
    EXPECT_FALSE(targets[faStore].enabled);
    EXPECT_TRUE(targets[faStore].visible);
    e.SetUnstoredChanges(true);
    EXPECT_TRUE(targets[faStore].enabled);
    // Leaving monitoring disables Store although the unstored change is still set, and hides the
    // serial-number action again.
    e.SetMonitoring(false);
    EXPECT_FALSE(targets[faStore].enabled || targets[faDownload].enabled || panel.visible);
    EXPECT_FALSE(targets[faSetSerialNumber].visible);
    EXPECT_GT(tidied, 0); // the service actions came and went

    // Logging: any slot in use is logging; export needs a sample too.
    EXPECT_FALSE(e.IsLogging());
    // Slot 3 is in range; slot 5 throws below.
    e.SetLogSlotUsed(3, true);
    EXPECT_TRUE(e.IsLogging());
    EXPECT_FALSE(e.Allowed(faSaveLogData));
    e.SetLogSampled(true);
    EXPECT_TRUE(e.Allowed(faSaveLogData));
    e.SetLogSlotUsed(3, false);
    EXPECT_FALSE(e.IsLogging());
    EXPECT_THROW(e.SetLogSlotUsed(5, true), std::out_of_range);

    // Scripts: one at a time; saving needs a change.
    EXPECT_TRUE(e.Allowed(faOpenScript));
    EXPECT_FALSE(e.Allowed(faScriptStop));
    e.SetScriptRunning(true);
    // While a script runs, opening, creating and saving scripts are all refused.
    EXPECT_FALSE(e.Allowed(faOpenScript) || e.Allowed(faNewScipt) || e.Allowed(faSaveScript));
    EXPECT_TRUE(e.Allowed(faScriptStop));
    e.SetScriptRunning(false);
    // After the run ends, saving still waits for SetScriptModified.
    EXPECT_FALSE(e.Allowed(faSaveScript));
    e.SetScriptModified(true);
    EXPECT_TRUE(e.Allowed(faSaveScript));

    // Encapsulation open and close take turns; clone needs another device.
    ini.SetText("[T1]\necapsulation_udp=1\n");
    // Monitoring is still false here, yet encapsulation is offered, as in the first test's
    // matching case.
    e.SetCapabilities(ReadFrameCapabilities(ini, "T1"));
    EXPECT_TRUE(e.Allowed(faEncapsulationOpen));
    EXPECT_FALSE(e.Allowed(faEncapsulationClose));
    e.SetEncapsulationOpen(true);
    EXPECT_FALSE(e.Allowed(faEncapsulationOpen));
    EXPECT_TRUE(e.Allowed(faEncapsulationClose));
    // Clone depends on SetOnlyDevice: with other devices present it is allowed even while not
    // monitoring.
    e.SetOnlyDevice(true);
    EXPECT_FALSE(e.Allowed(faClone));
    e.SetOnlyDevice(false);
    EXPECT_TRUE(e.Allowed(faClone));
}

// Names must be unique over 0..faCount-1, and each action needs a non-empty caption or hint;
// faCount itself lies outside the table and throws.
TEST(FrameEnable, EveryActionHasItsNameAndAHintOrCaption) {
    std::set<std::string> names;
    for (int i = 0; i < faCount; ++i) {
        const TFrameActionInfo& info = FrameActionInfo(TFrameAction(i));
        EXPECT_TRUE(names.insert(info.name).second) << info.name;
        EXPECT_TRUE(*info.caption || *info.hint) << info.name;
    }
    EXPECT_THROW(FrameActionInfo(faCount), std::out_of_range);
}

} // namespace
} // namespace kalvo
