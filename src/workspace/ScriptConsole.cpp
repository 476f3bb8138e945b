/*
 * Every public method takes FLock; the writers change FLines and record each change through Add in
 * FEdits, so a view replaying TakeEdits in order ends with the same lines.
 */
#include "workspace/ScriptConsole.h"

#include <utility>

namespace kalvo {

void TScriptConsoleText::Add(TEdit::Kind kind, const std::string& text) {
    // A window that does not fetch keeps no more edits than lines.
    if (FEdits.size() >= kMaxLines * 2) {
        // Once the backlog reaches twice kMaxLines, it becomes one Clear and one Writeln per kept
        // line, at most kMaxLines + 1 edits before the new one.
        FEdits.clear();
        FEdits.push_back({TEdit::Clear, {}});
        for (const std::string& line : FLines) FEdits.push_back({TEdit::Writeln, line});
    }
    FEdits.push_back({kind, text});
}

void TScriptConsoleText::Trim() {
    while (FLines.size() > kMaxLines) FLines.pop_front();
}

void TScriptConsoleText::Write(const std::string& text) {
    std::lock_guard g(FLock);
    // A Write on an empty console starts the first line itself.
    if (FLines.empty()) FLines.emplace_back();
    FLines.back() += text;
    Add(TEdit::Write, text);
}

void TScriptConsoleText::Writeln(const std::string& text) {
    std::lock_guard g(FLock);
    FLines.push_back(text);
    // Only Writeln adds a line, so only it trims.
    Trim();
    Add(TEdit::Writeln, text);
}

void TScriptConsoleText::Clear() {
    std::lock_guard g(FLock);
    FLines.clear();
    FEdits.clear();
    FEdits.push_back({TEdit::Clear, {}});
}

std::vector<std::string> TScriptConsoleText::Lines() const {
    std::lock_guard g(FLock);
    return {FLines.begin(), FLines.end()};
}

std::string TScriptConsoleText::Text() const {
    std::lock_guard g(FLock);
    std::string text;
    for (const std::string& line : FLines) {
        // A newline goes between lines only; an empty console gives an empty string.
        if (&line != &FLines.front()) text += '\n';
        text += line;
    }
    return text;
}

std::vector<TScriptConsoleText::TEdit> TScriptConsoleText::TakeEdits() {
    std::lock_guard g(FLock);
    // The list is moved out and left empty, so each edit is handed over once.
    return std::exchange(FEdits, {});
}

} // namespace kalvo
