#pragma once
// Progress of a long command: on a terminal one bar per step, redrawn in
// place; otherwise plain lines (the step, every tenth of the way and the
// step's result) or nothing at all, as the command chooses.
#include <chrono>
#include <iosfwd>
#include <string>

namespace kalvo::cli {

enum class ProgressStyle {
    Bar,   // a terminal: the bar is redrawn in place and erased when done
    Lines, // a pipe or file: "STEP", "STEP: 10%" ... "STEP: RESULT (1.23 s)"
    Quiet, // a pipe or file where only the command's own lines belong
};

// Bar when standard output is a terminal, else the style given.
ProgressStyle progressStyle(ProgressStyle notTerminal = ProgressStyle::Lines);

class Progress {
public:
    Progress(std::ostream& out, ProgressStyle style) : out_(out), style_(style) {}
    ~Progress() { clear(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Starts a step; the range stays as it was set.
    void begin(const std::string& step);
    // The positions of the whole step; a range of two positions or less only
    // brackets one request and gets no bar.
    void setMin(long long min) { min_ = min; }
    void setMax(long long max) { max_ = max; }
    void setRange(long long min, long long max) { min_ = min, max_ = max; }
    void position(long long pos);
    // Text after the bar, e.g. "12/247, found 2"; shown from the next position on.
    void setNote(const std::string& note);
    // Ends the step with its result and the time it took.
    void result(const std::string& text);
    // A line of the command's own output, written above the bar.
    void line(const std::string& text);
    // Erases the bar (on a terminal); the next position draws it again.
    void clear();
    ProgressStyle style() const { return style_; }

private:
    bool hasBar() const { return max_ - min_ > 2; }
    void draw(const std::string& end);

    std::ostream& out_;
    ProgressStyle style_;
    std::string step_, note_, drawn_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    long long min_ = 0, max_ = 0, pos_ = 0;
    int tenth_ = 0;
    bool active_ = false; // a step is under way and its bar is on screen
};

} // namespace kalvo::cli
