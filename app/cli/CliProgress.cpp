/*
 * Shows the progress of one step at a time: a bar redrawn in place on a terminal, plain lines
 * otherwise, or nothing in Quiet style. begin starts the step, resetting its clock, its tenths
 * count and its position to the range minimum. position moves the step forward, line writes the
 * command's own output above the bar, result ends the step with the elapsed time, and clear erases
 * the bar. Redraws go back with a carriage return and erase the rest of the line with the ANSI
 * erase-to-end-of-line sequence.
 */
#include "CliProgress.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <unistd.h>

namespace kalvo::cli {

namespace {
constexpr int kBarWidth = 30;
constexpr const char* kEraseLine = "\r\x1b[K";
} // namespace

ProgressStyle progressStyle(ProgressStyle notTerminal) {
    // isatty returns 1 only for a terminal. A pipe or file gets the caller's style, which defaults
    // to Lines.
    return isatty(STDOUT_FILENO) == 1 ? ProgressStyle::Bar : notTerminal;
}

void Progress::begin(const std::string& step) {
    step_ = step;
    note_.clear();
    started_ = std::chrono::steady_clock::now();
    tenth_ = 0;
    // The position is reset to the range minimum, so the first draw of a new step shows 0%.
    pos_ = min_;
    if (style_ == ProgressStyle::Bar) {
        active_ = true;
        draw("");
    } else if (style_ == ProgressStyle::Lines) {
        out_ << step << std::endl;
    }
}

void Progress::position(long long pos) {
    pos_ = pos;
    if (!hasBar()) return;
    if (style_ == ProgressStyle::Bar) {
        active_ = true;
        draw("");
        return;
    }
    if (style_ != ProgressStyle::Lines) return;
    // hasBar has already ensured that max_ - min_ > 2, so this division cannot divide by zero.
    // With a range of 0..1000 and pos 250 the tenth is 2. A line is printed only when a higher
    // tenth is reached, so tenths skipped in one jump are not printed.
    const int tenth =
        static_cast<int>(10LL * std::clamp(pos - min_, 0LL, max_ - min_) / (max_ - min_));
    if (tenth > tenth_) {
        tenth_ = tenth;
        out_ << step_ << ": " << tenth * 10 << "%" << std::endl;
    }
}

void Progress::setNote(const std::string& note) {
    note_ = note;
}

void Progress::result(const std::string& text) {
    char took[32];
    std::snprintf(
        took, sizeof took, " (%.2f s)",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count());
    if (style_ == ProgressStyle::Bar) {
        draw(text + took);
        out_ << "\n" << std::flush;
        active_ = false;
        drawn_.clear();
    } else if (style_ == ProgressStyle::Lines) {
        out_ << step_ << ": " << text << took << std::endl;
    }
}

// drawn_ is cleared so that draw does not skip the redraw as text it has already drawn; otherwise
// the bar would stay erased under the new line.
void Progress::line(const std::string& text) {
    if (style_ == ProgressStyle::Bar && active_) {
        out_ << kEraseLine << text << "\n";
        drawn_.clear();
        draw("");
    } else {
        out_ << text << std::endl;
    }
}

void Progress::clear() {
    if (style_ == ProgressStyle::Bar && active_) out_ << kEraseLine << std::flush;
    active_ = false;
    drawn_.clear();
}

void Progress::draw(const std::string& end) {
    std::string text = step_;
    if (hasBar()) {
        const long long span = max_ - min_;
        const long long done = std::clamp(pos_ - min_, 0LL, span);
        // With span 1000 and done 250: filled = 30 × 250 / 1000 = 7, giving 7 '#', 23 '-' and 25%.
        const auto filled = static_cast<size_t>(kBarWidth * done / span);
        text += " [" + std::string(filled, '#') + std::string(kBarWidth - filled, '-') + "] " +
                std::to_string(100 * done / span) + "%";
    }
    if (!note_.empty()) text += " " + note_;
    if (!end.empty()) text += " " + end;
    // Fast loops report far more often than the bar changes.
    if (text == drawn_) return;
    drawn_ = text;
    out_ << "\r" << text << "\x1b[K" << std::flush;
}

} // namespace kalvo::cli
