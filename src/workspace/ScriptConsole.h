#pragma once
// The text of a script's console: Write continues the last line, Writeln
// starts a new one, and only the newest kMaxLines lines are kept, so a script
// that logs in a loop for days does not eat the memory. Any thread; the
// window fetches what changed (TakeEdits) and shows it.
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace kalvo {

class TScriptConsoleText {
public:
    static constexpr std::size_t kMaxLines = 10000;

    // One change, in the order made: a clear, text added to the last line,
    // or a new line with its text.
    struct TEdit {
        enum Kind { Clear, Write, Writeln } kind;
        std::string text;
    };

    void Write(const std::string& text);
    void Writeln(const std::string& text);
    void Clear();
    std::vector<std::string> Lines() const;
    // The lines joined with "\n".
    std::string Text() const;
    // The edits since the last call, for a view that shows the text: it
    // keeps the newest kMaxLines lines itself.
    std::vector<TEdit> TakeEdits();

private:
    void Add(TEdit::Kind kind, const std::string& text);
    void Trim();

    mutable std::mutex FLock;
    std::deque<std::string> FLines;
    std::vector<TEdit> FEdits;
};

} // namespace kalvo
