#pragma once
// Program Settings without the dialog: the groups (one tab each), their rows
// with display texts, which rows a group shows, and the conversion of what
// the user typed or chose into the window's settings. The dialog only draws
// the rows and hands back the texts.
//
// The dialog works on its own copy: Fill takes the window's values, the user
// edits rows, and only OK hands the copy back (Result) to be applied. So a
// Cancel leaves the window as it was, whatever was edited.
//
// Thread: main thread.
#include "common/UserInterface.h"
#include "shell/StartupSettings.h"

#include <string>
#include <string_view>
#include <vector>

namespace kalvo {

enum class TSettingKind {
    Choice,   // one of Choices
    Integer,  // a whole number
    Text,     // free text
    FileName, // free text, with a file chooser
    FileList, // only through the file list dialog; Value is the delimited text
    Shortcut, // portable key text ("Ctrl+S")
    Font,     // the stored font string; edited with a font chooser
};

struct TSettingRow {
    std::string Name;    // the setting's own name ("Retries")
    std::string Caption; // what the user reads ("Retry failed communication blocks")
    TSettingKind Kind = TSettingKind::Text;
    std::vector<std::string> Choices; // Choice rows
    std::string Value;                // the current value as shown
};

// The values a boolean row offers, false first.
inline const std::vector<std::string>& BooleanChoices() {
    static const std::vector<std::string> choices{"False", "True"};
    return choices;
}

class TProgramSettings {
public:
    // Tab captions, in order.
    static const std::vector<std::string>& Groups();

    // Takes the values to edit (the window's settings with its fast stop
    // state and the supplemental list filled in).
    void Fill(const TShellSettings& Settings);
    // The edited copy.
    const TShellSettings& Result() const { return FValues; }

    // The rows a group shows now: with RS232 the serial group shows only the
    // connection type (RS232 always runs 8E1 RTU at 9600 bit/s), otherwise
    // the format of the frame format chosen.
    std::vector<TSettingRow> Rows(int Group) const;

    // Sets a shown row from its text. False, and nothing changed, when the
    // text is not a value of the row; a shortcut that cannot be used for
    // fast stop is also explained to the user. Retries are kept within 0..9.
    bool SetValue(std::string_view Name, std::string_view Text, IUserInterface& Ui);

private:
    TShellSettings FValues;
    // The RTU and the ASCII format share one position; the mode picks the one
    // shown and used.
    bool FAscii = false;
    int FFormatIndex = 0;
};

// Why a stored shortcut code cannot be Fast Stop's key (empty when it can):
// a key without Ctrl or Alt would fire while the user types a value, and a
// key bound to editing (copy, paste, ...) or to a window action would do two
// things at once.
std::string FastStopShortcutProblem(int Code);

} // namespace kalvo
