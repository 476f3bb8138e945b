/*
 * Checks TProgramSettings. Fill loads a TShellSettings, and SetValue edits a setting by its name
 * and display text, answering a scripted user interface and reporting whether the edit was
 * accepted. Rows(group) gives the caption and value rows a group shows, and Result gives the
 * edited settings. Each table case starts from fresh objects, applies its edits in order, and then
 * checks the shown rows and the result.
 */
#include "shell/ProgramSettings.h"
#include "shell/ScriptedUserInterface.h"

#include <gtest/gtest.h>

using namespace kalvo;

namespace {

// Group numbers passed to Rows: serial connection, updating and devices.
constexpr int kSerial = 0, kUpdating = 2, kDevices = 3;

// "Caption=Value" of each row a group shows, in order.
std::vector<std::string> Shown(const TProgramSettings& s, int group) {
    std::vector<std::string> out;
    for (const auto& row : s.Rows(group)) out.push_back(row.Caption + "=" + row.Value);
    return out;
}

// One edit: the setting's name, the text as the user gives it, and whether SetValue should accept
// it.
struct TEdit {
    const char* Name;
    const char* Text;
    bool Accepted;
};

// One case: a label, the starting settings, the edits, and the group whose rows are compared. An
// empty Rows skips the row check, and Check, when set, inspects Result().
struct TCase {
    const char* What;
    TShellSettings Start;
    std::vector<TEdit> Edits;
    int Group;
    std::vector<std::string> Rows; // what the group shows after the edits
    std::function<void(const TShellSettings&)> Check;
};

// Starts from default settings and applies one change, so a case states only the fields that
// differ.
TShellSettings With(std::function<void(TShellSettings&)> change) {
    TShellSettings s;
    change(s);
    return s;
}

} // namespace

TEST(ProgramSettings, EditsAsTheUserMakesThem) {
    const std::vector<TCase> cases = {
        {"RS232 shows only the connection type",
         With([](TShellSettings& s) { s.ConnectionType = ctRS232; }),
         {},
         kSerial,
         {"Connection Type=RS232"},
         {}},
        {"RS485 shows frame format, format and bit rate at once",
         With([](TShellSettings& s) { s.ConnectionType = ctRS232; }),
         {{"ConnectionType", "RS485 Auto", true}},
         kSerial,
         {"Connection Type=RS485 Auto", "Connection Frame Format=RTU", "Connection Format=8E1",
          "Bitrate=9600"},
         [](const TShellSettings& s) { EXPECT_EQ(s.ConnectionType, ctRS485Auto); }},
        {"7N1 is ASCII; back to RTU keeps the position: 8N1",
         With([](TShellSettings& s) {
             // A 7N1 format alone makes the frame format show as ASCII.
             s.ConnectionType = ctRS485RTS;
             s.Format = tm7N1;
         }),
         {},
         kSerial,
         {"Connection Type=RS485 RTS", "Connection Frame Format=ASCII", "Connection Format=7N1",
          "Bitrate=9600"},
         [](const TShellSettings& s) { EXPECT_EQ(s.Format, tm7N1); }},
        {"switching to RTU",
         With([](TShellSettings& s) {
             // Same start as the case above. Choosing RTU moves Format to the matching RTU entry,
             // tm8N1.
             s.ConnectionType = ctRS485RTS;
             s.Format = tm7N1;
         }),
         {{"ConnectionFrameFormat", "RTU", true}},
         kSerial,
         {"Connection Type=RS485 RTS", "Connection Frame Format=RTU", "Connection Format=8N1",
          "Bitrate=9600"},
         [](const TShellSettings& s) { EXPECT_EQ(s.Format, tm8N1); }},
        {"a hidden format cannot be edited; a shown one and the bit rate can",
         With([](TShellSettings& s) { s.ConnectionType = ctRS485Auto; }),
         {{"ConnectionFormatAscii", "7O1", false},
          {"ConnectionFormatRtu", "8O1", true},
          {"Bitrate", "115200", true},
          {"Bitrate", "100", false}},
         kSerial,
         {"Connection Type=RS485 Auto", "Connection Frame Format=RTU", "Connection Format=8O1",
          "Bitrate=115200"},
         [](const TShellSettings& s) {
             // Only the format list of the shown frame format can be edited, so the ASCII edit is
             // refused. The refused bitrate "100" leaves 115200 in place.
             EXPECT_EQ(s.Format, tm8O1);
             EXPECT_EQ(s.Bitrate, b115200);
         }},
        {"retries are kept within 0..9; not a number is refused",
         TShellSettings{},
         {{"Retries", "15", true}, {"Retries", "abc", false}},
         kDevices,
         {},
         [](const TShellSettings& s) { EXPECT_EQ(s.Retries, 9); }},
        {"negative retries give 0",
         TShellSettings{},
         {{"Retries", "-3", true}},
         kDevices,
         {},
         [](const TShellSettings& s) { EXPECT_EQ(s.Retries, 0); }},
        {"a file list with a space in a path survives as its delimited text",
         TShellSettings{},
         {{"flstFiles", "\"/home/me/my files/a.ini\";/b.ini", true}},
         kDevices,
         {},
         [](const TShellSettings& s) {
             // The quotes around the path with a space are kept exactly as typed.
             EXPECT_EQ(s.SupplementalFiles, "\"/home/me/my files/a.ini\";/b.ini");
         }},
        {"choices and flags by their display text",
         TShellSettings{},
         {{"SliderPosition", "Top", true},
          {"SliderPosition", "Left", false},
          {"UseFastStop", "True", true},
          {"AutomaticallyUpdateDevicesFromWeb", "False", true},
          {"fnAutomaticallyLoadScript", "/x y/auto.psc", true},
          {"NoSuchSetting", "1", false}},
         kDevices,
         {},
         [](const TShellSettings& s) {
             // "Top" stores 2 in ShowSlider, and the refused "Left" leaves it there. An unknown
             // setting name is refused.
             EXPECT_EQ(s.ShowSlider, 2);
             EXPECT_TRUE(s.UseFastStop);
             EXPECT_FALSE(s.AutoUpdateDevices);
             EXPECT_EQ(s.AutoLoadScript, "/x y/auto.psc");
         }},
        {"an extra certificate authority must be a file; empty clears it",
         With([](TShellSettings& s) { s.UpdateCaFile = "/old/ca.pem"; }),
         {{"fnUpdateCaFile", "/no/such/ca.pem", false},
          {"fnUpdateCaFile", KALVO_SOURCE_DIR "/tests/shell/https_test_server.py", true}},
         kUpdating,
         {},
         [](const TShellSettings& s) {
             // The refused missing path left "/old/ca.pem" in place; an existing file is then
             // accepted.
             EXPECT_EQ(s.UpdateCaFile, KALVO_SOURCE_DIR "/tests/shell/https_test_server.py");
         }},
        {"an extra certificate authority cleared",
         With([](TShellSettings& s) { s.UpdateCaFile = "/old/ca.pem"; }),
         {{"fnUpdateCaFile", "", true}},
         kUpdating,
         {},
         [](const TShellSettings& s) { EXPECT_EQ(s.UpdateCaFile, ""); }},
    };
    // A fresh interface and settings object per case keeps edits and messages from carrying over.
    // SCOPED_TRACE labels each failure with its case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        test::TScriptedUserInterface ui;
        TProgramSettings settings;
        settings.Fill(c.Start);
        for (const auto& e : c.Edits)
            EXPECT_EQ(settings.SetValue(e.Name, e.Text, ui), e.Accepted) << e.Name << " " << e.Text;
        if (!c.Rows.empty()) {
            EXPECT_EQ(Shown(settings, c.Group), c.Rows);
        }
        if (c.Check) c.Check(settings.Result());
    }
}

// A fast-stop key is accepted only with Ctrl or Alt. Plain keys, Shift combinations, function keys
// and unknown names are refused, and so are the listed Ctrl/Alt combinations: Ctrl+C, Ctrl+V,
// Ctrl+X, Ctrl+Shift+C, Ctrl+Shift+R and Alt+F4.
TEST(ProgramSettings, FastStopKeyMustNotFireWhileTyping) {
    struct {
        const char* Key;
        bool Accepted;
    } const cases[] = {
        {"Ctrl+S", true},   {"Ctrl+Alt+F9", true},   {"Alt+Q", true},   {"S", false},
        {"Shift+S", false}, {"F5", false},           {"Space", false},  {"Ctrl+C", false},
        {"Ctrl+V", false},  {"Ctrl+Shift+C", false}, {"Ctrl+X", false}, {"Ctrl+Shift+R", false},
        {"Alt+F4", false},  {"Nothing", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Key);
        test::TScriptedUserInterface ui;
        TProgramSettings settings;
        settings.Fill(TShellSettings{});
        const int before = settings.Result().FastStopShortcut;
        EXPECT_EQ(settings.SetValue("FastStopShortcutKey", c.Key, ui), c.Accepted);
        // An accepted key shows as the third row of the devices group without any message. A
        // refused key leaves FastStopShortcut unchanged and raises exactly one warning.
        if (c.Accepted) {
            EXPECT_EQ(settings.Rows(kDevices)[2].Value, c.Key);
            EXPECT_TRUE(ui.Messages.empty());
        } else {
            EXPECT_EQ(settings.Result().FastStopShortcut, before);
            ASSERT_EQ(ui.Messages.size(), 1u);
            EXPECT_EQ(ui.Messages[0].Kind, TMessageKind::Warning);
        }
    }
}
