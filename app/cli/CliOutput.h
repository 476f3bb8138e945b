#pragma once
// --output text|csv|json: one record writer for every command that prints
// records, so scripts see the same shapes everywhere.
//   text  the command's human lines (values joined by spaces unless the
//         command gives its own line); a value not read is "(not read)".
//   csv   a header row with the column names, then one row per record;
//         fields are quoted as RFC 4180 says; a value not read is empty.
//   json  one JSON object per line and per record (JSON Lines), keys are
//         the column names, for finite and streaming commands alike; a
//         value not read is null. Numbers are JSON numbers, text is a
//         string (bytes that are not UTF-8 are taken as Latin-1).
// Every record is flushed as it is written, so a reader on a pipe sees it
// at once.
#include "Cli.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace kalvo::cli {

enum class OutputFormat { Text, Csv, Json };

// The --output option; UsageError for anything but text, csv or json.
OutputFormat outputFormat(const Context& ctx);

// One field of a record: a number, a text or a value that was not read.
struct Value {
    enum class Kind { Missing, Number, Text };
    Kind kind = Kind::Missing;
    std::string text; // a number already written in JSON's syntax, or the text

    static Value missing() { return {}; }
    static Value str(std::string s) { return {Kind::Text, std::move(s)}; }
    static Value num(long long v) { return {Kind::Number, std::to_string(v)}; }
    static Value num(unsigned long long v) { return {Kind::Number, std::to_string(v)}; }
    static Value num(int v) { return num(static_cast<long long>(v)); }
    static Value num(unsigned v) { return num(static_cast<unsigned long long>(v)); }
    // Shortest text that reads back as the same double, whatever the locale;
    // NaN and infinities (no JSON numbers) become the texts "nan", "inf", "-inf".
    static Value num(double v);
    bool isMissing() const { return kind == Kind::Missing; }
};

// The text shown for a value not read, in text output.
extern const char* const kNotRead;

class RecordWriter {
public:
    // textLine renders a record in text output; by default the values are
    // joined by single spaces.
    using TextLine = std::function<std::string(const std::vector<Value>&)>;
    RecordWriter(std::ostream& out, OutputFormat format, std::vector<std::string> columns,
                 TextLine textLine = nullptr);
    // Writes one record (as many values as columns) and flushes it.
    void row(const std::vector<Value>& values);
    // Ends the output; a CSV without records still gets its header.
    void finish();
    OutputFormat format() const { return format_; }

    static std::string csvField(const std::string& text);
    static std::string jsonString(const std::string& text);
    // A value as text output shows it.
    static std::string textOf(const Value& v);

private:
    void header();
    std::ostream& out_;
    OutputFormat format_;
    std::vector<std::string> columns_;
    TextLine textLine_;
    bool headerDone_ = false;
};

// A time-out given with its unit, "1.5s" or "250ms"; a plain number is
// milliseconds. Whole milliseconds from 1 to 600000, else UsageError.
uint32_t parseDurationMs(const std::string& text, const std::string& what);

// --trace: every request and reply as hex bytes with the time of day to the
// microsecond, and why a reply was refused, one line each on os:
//   12:00:01.123456 -> 01 03 00 00 00 01 84 0A
//   12:00:01.140211 <- 01 03 02 00 00 B8 44
//   12:00:01.190320 <- nothing (255 time-out)
//   12:00:01.210008 <- 01 03 02 00 00 B8 45 refused: CRC
void traceTo(tModbusMasterProtocol& protocol, std::ostream& os);

} // namespace kalvo::cli
