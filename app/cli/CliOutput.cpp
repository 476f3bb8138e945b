/*
 * Formats command results as text, CSV or JSON Lines, parses time-out arguments and prints a wire
 * trace. outputFormat picks the format from the last --output option. A command builds Values
 * (missing, number or text) and hands them row by row to a RecordWriter, which writes the CSV
 * header once, on the first row or at finish, and flushes after every record. parseDurationMs
 * turns "250ms", "1.5s" or plain milliseconds into a whole count. traceTo installs a protocol
 * callback that writes each request, reply or refusal on one line, stamped with the local time of
 * day.
 */
#include "CliOutput.h"

#include "link/ModbusMasterProtocol.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <ostream>

namespace kalvo::cli {

const char* const kNotRead = "(not read)";

// Context::option returns the last value given, so "--output csv --output json" yields Json; with
// no --output at all the result is Text.
OutputFormat outputFormat(const Context& ctx) {
    const std::string f = ctx.option("output", "text");
    if (f == "text") return OutputFormat::Text;
    if (f == "csv") return OutputFormat::Csv;
    if (f == "json") return OutputFormat::Json;
    throw UsageError{"--output: text, csv or json, not " + f};
}

// to_chars with no precision writes the shortest text that reads back as the same double and
// ignores the locale, e.g. 0.1 gives "0.1". NaN and the infinities are made Text values, so JSON
// output quotes them instead of writing bare tokens.
Value Value::num(double v) {
    if (std::isnan(v)) return str("nan");
    if (std::isinf(v)) return str(v < 0 ? "-inf" : "inf");
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return {Kind::Number, std::string(buf, res.ptr)};
}

RecordWriter::RecordWriter(std::ostream& out, OutputFormat format, std::vector<std::string> columns,
                           TextLine textLine)
    : out_(out), format_(format), columns_(std::move(columns)), textLine_(std::move(textLine)) {}

// A field is quoted only when it holds a comma, quote, CR or LF, and each inner quote is doubled:
// a"b becomes "a""b". An empty field stays empty.
std::string RecordWriter::csvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string q = "\"";
    for (char c : text) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}

namespace {
// Length of a valid UTF-8 sequence starting at s[i], or 0.
size_t utf8Length(const std::string& s, size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte fixes the length: C2..DF gives 2, E0..EF gives 3 and F0..F4 gives 4. Every
    // following byte must have the form 10xxxxxx, and a sequence cut off at the end of the string
    // gives 0.
    size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    return n;
}
} // namespace

std::string RecordWriter::jsonString(const std::string& text) {
    std::string j = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        char esc[8];
        if (c == '"' || c == '\\') {
            j += '\\';
            j += static_cast<char>(c);
        } else if (c == '\n') {
            j += "\\n";
        } else if (c == '\r') {
            j += "\\r";
        } else if (c == '\t') {
            j += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            j += esc;
        } else if (c < 0x80) {
            j += static_cast<char>(c);
        } else if (size_t n = utf8Length(text, i)) {
            j.append(text, i, n);
            // The loop's own ++i steps over the last byte of the sequence, so i moves forward by n
            // - 1 here.
            i += n - 1;
        } else {
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            j += esc;
        }
    }
    return j + "\"";
}

std::string RecordWriter::textOf(const Value& v) {
    return v.isMissing() ? kNotRead : v.text;
}

// Runs once per writer. Only CSV has a header, so for text and JSON the call only marks the header
// as done.
void RecordWriter::header() {
    if (headerDone_) return;
    headerDone_ = true;
    if (format_ != OutputFormat::Csv) return;
    for (size_t i = 0; i < columns_.size(); ++i) out_ << (i ? "," : "") << csvField(columns_[i]);
    out_ << "\n";
}

// CSV and JSON walk the columns, so values beyond the column count are dropped, and columns
// without a value come out empty or null. Text walks the values instead. A Number's text is
// already valid JSON, so it is written unquoted.
void RecordWriter::row(const std::vector<Value>& values) {
    header();
    switch (format_) {
    case OutputFormat::Text:
        if (textLine_) {
            out_ << textLine_(values) << "\n";
        } else {
            for (size_t i = 0; i < values.size(); ++i) out_ << (i ? " " : "") << textOf(values[i]);
            out_ << "\n";
        }
        break;
    case OutputFormat::Csv:
        for (size_t i = 0; i < columns_.size(); ++i) {
            out_ << (i ? "," : "");
            if (i < values.size() && !values[i].isMissing()) out_ << csvField(values[i].text);
        }
        out_ << "\n";
        break;
    case OutputFormat::Json:
        out_ << "{";
        for (size_t i = 0; i < columns_.size(); ++i) {
            out_ << (i ? ", " : "") << jsonString(columns_[i]) << ": ";
            if (i >= values.size() || values[i].isMissing())
                out_ << "null";
            else if (values[i].kind == Value::Kind::Number)
                out_ << values[i].text;
            else
                out_ << jsonString(values[i].text);
        }
        out_ << "}\n";
        break;
    }
    out_.flush();
}

// Calling header here means a CSV with no records still gets its column names.
void RecordWriter::finish() {
    header();
    out_.flush();
}

// The "ms" suffix is tested before a bare trailing 's', and the size checks leave at least one
// character before the suffix. "250ms" gives 250, "1.5s" gives 1.5 × 1000 = 1500 and "2" gives 2.
// "ms" alone falls through to the 's' case, leaves "m", and fails to parse.
uint32_t parseDurationMs(const std::string& text, const std::string& what) {
    std::string number = text;
    double scale = 1;
    if (number.size() > 2 && number.compare(number.size() - 2, 2, "ms") == 0) {
        number.resize(number.size() - 2);
    } else if (number.size() > 1 && number.back() == 's') {
        number.pop_back();
        scale = 1000;
    }
    double v = 0;
    const auto res = std::from_chars(number.data(), number.data() + number.size(), v);
    if (number.empty() || res.ec != std::errc() || res.ptr != number.data() + number.size() ||
        !std::isfinite(v))
        throw UsageError{what + ": not a time: " + text + " (250ms, 1.5s, or milliseconds)"};
    const double ms = v * scale;
    // The 1e-6 tolerance absorbs binary rounding from the seconds scale, while "0.0015s" (1.5 ms)
    // is still refused. lround then gives the exact whole number.
    if (std::fabs(ms - std::round(ms)) > 1e-6)
        throw UsageError{what + ": " + text + " is not a whole number of milliseconds"};
    if (ms < 1 || ms > 600000) throw UsageError{what + ": " + text + " is outside 1 ms .. 600 s"};
    return static_cast<uint32_t>(std::lround(ms));
}

namespace {
// The time of day to the microsecond: frames a few hundred microseconds
// apart are told apart.
void stamp(std::ostream& os) {
    // tv_nsec / 1000 gives the microseconds, 0..999999, printed as six digits after the local
    // hh:mm:ss.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06ld", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<long>(now.tv_nsec / 1000));
    os << text;
}

void hex(std::ostream& os, const uint8_t* bytes, size_t n) {
    char pair[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(pair, sizeof pair, " %02X", bytes[i]);
        os << pair;
    }
}
} // namespace

// The callback captures os by reference, so os has to outlive every frame the protocol traces. A
// reply of length 0 prints "nothing (code text)", and hex then adds no bytes. A reason that is not
// empty marks a reply as refused. std::endl flushes each trace line.
void traceTo(tModbusMasterProtocol& protocol, std::ostream& os) {
    protocol.SetTrace([&os](const TTraceFrame& f) {
        stamp(os);
        switch (f.kind) {
        case TTraceFrame::Kind::Request:
            os << " ->";
            hex(os, f.bytes, f.length);
            if (!f.expectReply) os << " (no reply awaited)";
            break;
        case TTraceFrame::Kind::Reply:
            os << " <-";
            if (f.length == 0)
                os << " nothing (" << static_cast<int>(f.result) << " "
                   << ModExceptionToStr(f.result) << ")";
            hex(os, f.bytes, f.length);
            if (*f.reason) os << " refused: " << f.reason;
            break;
        case TTraceFrame::Kind::Refused:
            os << " reply refused: " << f.reason;
            break;
        }
        os << std::endl;
    });
}

} // namespace kalvo::cli
