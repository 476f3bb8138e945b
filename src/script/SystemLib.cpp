// The routines every script has: conversions, string handling, arithmetic,
// dates and the message dialog (through the host's dialog hook).
#include "script/Engine.h"
#include "script/Format.h"
#include "script/Nodes.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>

namespace kalvo::script {

namespace {

using C = CallContext;

// Returns a reference to the argument's text. A Char or Nil argument is turned into a string kept
// in a per-thread slot for that argument position.
const std::string& text(const C& c, size_t i) {
    const Value& v = c.arg(i);
    if (v.type() != Type::Str) {
        // One text per argument position: Pos('a', 'b') holds both at once.
        // A deque keeps the texts in place while it grows.
        static thread_local std::deque<std::string> tmp;
        while (tmp.size() <= i) tmp.emplace_back();
        // The returned reference stays valid only until the next call for the same position on the
        // same thread.
        if (v.type() == Type::Char) return tmp[i] = std::string(1, static_cast<char>(v.rawChar()));
        // A Nil argument reads as the empty string.
        if (v.type() == Type::Nil) return tmp[i] = std::string();
        C::fail(std::string("String expected but ") + typeName(v.type()) + " found",
                "EConvertError");
    }
    return v.rawStr();
}

int64_t integer(const C& c, size_t i) {
    const Value& v = c.arg(i);
    // Only an Int is accepted; a Double is not rounded to an integer.
    if (v.type() == Type::Int) return v.rawInt();
    C::fail(std::string("Integer expected but ") + typeName(v.type()) + " found", "EConvertError");
}

double number(const C& c, size_t i) {
    const Value& v = c.arg(i);
    // An Int or a Double is accepted, returned as a double.
    if (v.isNumber()) return v.toDouble();
    C::fail(std::string("Number expected but ") + typeName(v.type()) + " found", "EConvertError");
}

Value str(std::string s) {
    return Value::string(std::move(s));
}

int64_t checkedRound(double d, bool truncate) {
    double r = truncate ? std::trunc(d) : std::nearbyint(d); // ties to even
    // 9.2233720368547758e18 is 2^63: values at or above it, or below -2^63, do not fit in int64.
    // Example of rounding ties to even: Round(2.5) gives 2 and Round(3.5) gives 4.
    if (!std::isfinite(r) || r >= 9.2233720368547758e18 || r < -9.2233720368547758e18)
        C::fail("Invalid floating point operation", "EInvalidOp");
    return static_cast<int64_t>(r);
}

std::string trim(const std::string& s, bool left, bool right) {
    size_t b = 0, e = s.size();
    if (left)
        while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    if (right)
        while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

std::string caseOf(std::string s, bool upper) {
    for (auto& ch : s)
        if (ch >= 0) ch = static_cast<char>(upper ? std::toupper(ch) : std::tolower(ch));
    return s;
}

void checkLength(int64_t n) {
    // A negative length counts as zero and always passes.
    if (n < 0) n = 0;
    if (static_cast<uint64_t>(n) > kMaxStringLength) C::fail("String too long", "EOutOfMemory");
}

Value step(const C& c, int sign) {
    const Value& v = c.arg(0);
    int64_t by = c.argCount() > 1 ? integer(c, 1) : 1;
    // Negation goes through unsigned arithmetic, so a step of the minimum Int64 wraps to itself
    // instead of overflowing.
    if (sign < 0) by = static_cast<int64_t>(0 - static_cast<uint64_t>(by));
    if (v.type() == Type::Int)
        return Value::integer(
            static_cast<int64_t>(static_cast<uint64_t>(v.rawInt()) + static_cast<uint64_t>(by)));
    if (v.type() == Type::Char || (v.type() == Type::Str && v.rawStr().size() == 1))
        return Value::character(static_cast<unsigned char>(text(c, 0)[0] + by));
    C::fail(std::string("Ordinal variable expected but ") + typeName(v.type()) + " found",
            "EConvertError");
}

// Val's error position: 0 when all of text is a number of the kind asked
// for, else the 1-based place of the first character that cannot belong to
// one (one past the end when the text stops too early).
int64_t valPosition(const std::string& text, bool real) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    auto digitsFrom = [&](size_t& k, bool hex) {
        size_t start = k;
        while (k < text.size() && (hex ? std::isxdigit(static_cast<unsigned char>(text[k]))
                                       : std::isdigit(static_cast<unsigned char>(text[k]))))
            ++k;
        return k > start;
    };
    auto at = [&](size_t k) { return static_cast<int64_t>(k) + 1; };
    // A '$' hex form is accepted only for integers. For example, "$1F" gives 0 and "$" gives 2.
    if (!real && i < text.size() && text[i] == '$') {
        ++i;
        if (!digitsFrom(i, true)) return at(i);
        return i == text.size() ? 0 : at(i);
    }
    bool any = digitsFrom(i, false);
    if (real && i < text.size() && text[i] == '.') {
        ++i;
        // A real may have digits on either side of the point, so both ".5" and "5." are accepted.
        any = digitsFrom(i, false) || any;
    }
    if (!any) return at(i);
    if (real && i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        // An exponent needs digits. For example, "1e" gives 3, one past its end.
        if (!digitsFrom(i, false)) return at(i);
    }
    // Example: "1.5" read as an integer gives 2, the place of the point.
    return i == text.size() ? 0 : at(i);
}

std::string replaceText(const std::string& s, const std::string& from, const std::string& to,
                        bool all, bool ignoreCase) {
    // An empty search text leaves the string unchanged.
    if (from.empty()) return s;
    // caseOf keeps every byte in place, so match positions in the lowered copy are valid in s.
    // Text outside the matches is copied from s and keeps its case.
    const std::string hay = ignoreCase ? caseOf(s, false) : s;
    const std::string needle = ignoreCase ? caseOf(from, false) : from;
    std::string out;
    size_t pos = 0;
    while (true) {
        size_t hit = hay.find(needle, pos);
        if (hit == std::string::npos) break;
        out.append(s, pos, hit - pos);
        out += to;
        // The length is checked after each replacement, so a runaway result fails early.
        checkLength(static_cast<int64_t>(out.size()));
        // The search resumes after the match and never inside inserted text, so replacing "a" with
        // "aa" ends.
        pos = hit + from.size();
        if (!all) break;
    }
    out.append(s, pos, std::string::npos);
    return out;
}

} // namespace

void Engine::installMoreLibrary() {
    addSystem("FormatFloat", 2, 2, [](C& c) { return str(formatFloat(text(c, 0), number(c, 1))); });
    addSystem("FloatToStrF", 4, 4, [](C& c) {
        // The last two integer arguments are clamped to 0..99 before formatting.
        return str(floatToStrF(number(c, 0), static_cast<int>(integer(c, 1)),
                               static_cast<int>(std::clamp<int64_t>(integer(c, 2), 0, 99)),
                               static_cast<int>(std::clamp<int64_t>(integer(c, 3), 0, 99))));
    });
    for (int i = 0; i < 5; ++i) {
        const char* names[] = {"ffGeneral", "ffExponent", "ffFixed", "ffNumber", "ffCurrency"};
        // The ffGeneral to ffCurrency constants are 0 to 4, in the order of the names.
        addConstant(names[i], Value::integer(i));
    }
    addSystem("DateTimeToStr", 1, 1, [](C& c) {
        double dt = number(c, 0);
        // Midnight shows the date alone.
        return str(formatDateTime(dt == std::floor(dt) ? "ddddd" : "c", dt));
    });
    addSystem("DateToStr", 1, 1, [](C& c) { return str(formatDateTime("ddddd", number(c, 0))); });
    addSystem("TimeToStr", 1, 1,
              [](C& c) { return str(formatDateTime("hh:nn:ss", number(c, 0))); });
    addSystem(
        "DecodeDate", 4, 4,
        [](C& c) {
            DateParts p = decodeDateTime(number(c, 0));
            c.setArg(1, Value::integer(p.year));
            c.setArg(2, Value::integer(p.month));
            c.setArg(3, Value::integer(p.day));
            return Value();
        },
        0b1110);
    addSystem(
        "DecodeTime", 5, 5,
        [](C& c) {
            DateParts p = decodeDateTime(number(c, 0));
            c.setArg(1, Value::integer(p.hour));
            c.setArg(2, Value::integer(p.minute));
            c.setArg(3, Value::integer(p.second));
            c.setArg(4, Value::integer(p.msec));
            return Value();
        },
        0b11110);
    addSystem("EncodeDate", 3, 3, [](C& c) {
        return Value::real(encodeDate(integer(c, 0), integer(c, 1), integer(c, 2)));
    });
    addSystem("EncodeTime", 4, 4, [](C& c) {
        return Value::real(encodeTime(integer(c, 0), integer(c, 1), integer(c, 2), integer(c, 3)));
    });
    addSystem("Floor", 1, 1, [](C& c) {
        // An Int argument is returned unchanged.
        if (c.arg(0).type() == Type::Int) return c.arg(0);
        // Floor already gives a whole number, so truncate only adds the range check. For example,
        // Floor(-1.5) gives -2.
        return Value::integer(checkedRound(std::floor(number(c, 0)), true));
    });
    addSystem("Ceil", 1, 1, [](C& c) {
        if (c.arg(0).type() == Type::Int) return c.arg(0);
        return Value::integer(checkedRound(std::ceil(number(c, 0)), true));
    });
    addSystem("UpCase", 1, 1, [](C& c) {
        const std::string& t = text(c, 0);
        // Accepts a Char or a one-character string.
        if (t.size() != 1) C::fail("Char expected", "EConvertError");
        return Value::character(static_cast<unsigned char>(caseOf(t, true)[0]));
    });
    addSystem("StringReplace", 4, 4, [](C& c) {
        // Bit 0 is rfReplaceAll and bit 1 is rfIgnoreCase, matching the constants below.
        SetBits flags = setOf(c.arg(3));
        return str(replaceText(text(c, 0), text(c, 1), text(c, 2), flags.test(0), flags.test(1)));
    });
    addConstant("rfReplaceAll", Value::integer(0));
    addConstant("rfIgnoreCase", Value::integer(1));
    addSystem(
        "Val", 3, 3,
        [](C& c) {
            const std::string& s = text(c, 0);
            // Real or integer parsing is chosen by the type of the variable passed second.
            const bool real = c.arg(1).type() == Type::Double;
            int64_t pos = valPosition(s, real);
            if (pos == 0) {
                if (real) {
                    auto v = parseFloat(s);
                    if (v)
                        c.setArg(1, Value::real(*v));
                    else
                        pos = static_cast<int64_t>(s.size()) + 1;
                } else {
                    auto v = parseInt(s);
                    if (v)
                        c.setArg(1, Value::integer(*v));
                    else
                        pos = static_cast<int64_t>(s.size()); // too large: the last digit
                }
            }
            // On any error, the variable is set to zero of its own kind.
            if (pos != 0) c.setArg(1, real ? Value::real(0) : Value::integer(0));
            c.setArg(2, Value::integer(pos));
            return Value();
        },
        0b110);
    // Str(x, s) and Str(x:width:decimals, s); the compiler moves width and
    // decimals behind s.
    addSystem(
        "Str", 2, 4,
        [](C& c) {
            const Value& v = c.arg(0);
            // A width or decimals value that is absent reads as -1.
            const int64_t width = c.argCount() > 2 ? integer(c, 2) : -1;
            const int64_t decimals = c.argCount() > 3 ? integer(c, 3) : -1;
            std::string s;
            if (v.type() == Type::Int) {
                s = std::to_string(v.rawInt());
            } else if (decimals >= 0) {
                // Decimals are capped at 18.
                s = fixedToStr(number(c, 0), static_cast<int>(std::min<int64_t>(decimals, 18)));
            } else {
                double d = number(c, 0);
                s = floatToStrF(d, 1, 15, 4);
                // Without decimals, a value that is not negative gets a leading space where a
                // minus sign would go.
                if (d >= 0) s.insert(0, 1, ' ');
            }
            // The text is padded on the left up to a width of at most 255, and never cut. For
            // example, Str(42:5, s) gives "   42".
            if (width > 0 && static_cast<int64_t>(s.size()) < std::min<int64_t>(width, 255))
                s.insert(0, static_cast<size_t>(std::min<int64_t>(width, 255)) - s.size(), ' ');
            c.setArg(1, str(std::move(s)));
            return Value();
        },
        0b10);
    addSystem("StrToBool", 1, 1, [](C& c) {
        // The text is trimmed and lowercased first, so " TRUE " gives true. A number is true when
        // it is not zero: "0" gives false and "2.5" gives true.
        const std::string t = caseOf(trim(text(c, 0), true, true), false);
        if (t == "true") return Value::boolean(true);
        if (t == "false") return Value::boolean(false);
        if (auto n = parseInt(t)) return Value::boolean(*n != 0);
        if (auto d = parseFloat(t)) return Value::boolean(*d != 0);
        C::fail("'" + text(c, 0) + "' is not a valid boolean value", "EConvertError");
    });
    // Halting ends the sleep at once; the run then stops at the next statement.
    addRoutine("Sleep", 1, 1, [](C& c) {
        // The sleep is split into waits of at most one hour, and a halted script ends it at the
        // first wait that returns false.
        for (int64_t ms = integer(c, 0); ms > 0; ms -= 3600000)
            if (!c.wait(std::chrono::milliseconds(std::min<int64_t>(ms, 3600000)))) break;
        return Value();
    });
}

void Engine::installSystemLibrary() {
    installMoreLibrary();
    addSystem("IntToStr", 1, 1, [](C& c) {
        // 24 bytes hold the 20 characters of the smallest Int64.
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, integer(c, 0));
        return Value::string(buf, static_cast<size_t>(r.ptr - buf));
    });
    addSystem("StrToInt", 1, 1, [](C& c) {
        auto v = parseInt(text(c, 0));
        if (!v) C::fail("'" + text(c, 0) + "' is not a valid integer value", "EConvertError");
        return Value::integer(*v);
    });
    addSystem("StrToIntDef", 2, 2, [](C& c) {
        auto v = parseInt(text(c, 0));
        // The default is read only when parsing fails.
        return Value::integer(v ? *v : integer(c, 1));
    });
    addSystem("FloatToStr", 1, 1, [](C& c) { return str(floatToStr(number(c, 0))); });
    addSystem("StrToFloat", 1, 1, [](C& c) {
        auto v = parseFloat(text(c, 0));
        if (!v)
            C::fail("'" + text(c, 0) + "' is not a valid floating point value", "EConvertError");
        return Value::real(*v);
    });
    addSystem("StrToFloatDef", 2, 2, [](C& c) {
        auto v = parseFloat(text(c, 0));
        return Value::real(v ? *v : number(c, 1));
    });
    addSystem("Format", 2, 2, [](C& c) {
        const Value& a = c.arg(1);
        // The arguments must come as an array literal.
        if (a.type() != Type::Array)
            C::fail("Format needs its arguments in brackets: [a, b]", "EConvertError");
        return str(formatText(text(c, 0), a.rawArray()->items));
    });
    addSystem("IntToHex", 2, 2, [](C& c) {
        static const char* digits = "0123456789ABCDEF";
        // A negative value is shown as 64-bit two's complement; for example, IntToHex(-1, 2) gives
        // sixteen F digits.
        auto v = static_cast<uint64_t>(integer(c, 0));
        int64_t width = std::clamp<int64_t>(integer(c, 1), 0, 64);
        std::string s;
        do {
            s.insert(s.begin(), digits[v & 15]);
            v >>= 4;
        } while (v);
        // Zero padding never cuts. For example, IntToHex(255, 4) gives "00FF" and IntToHex(255, 1)
        // gives "FF".
        if (static_cast<int64_t>(s.size()) < width)
            s.insert(0, static_cast<size_t>(width) - s.size(), '0');
        return str(s);
    });
    addSystem("Copy", 2, 3, [](C& c) {
        const std::string& s = text(c, 0);
        int64_t index = integer(c, 1), count = c.argCount() > 2 ? integer(c, 2) : INT64_MAX;
        // Positions are 1-based, and an index below 1 counts as 1. For example, Copy('hello', 0,
        // 2) gives 'he'.
        if (index < 1) index = 1;
        if (count <= 0 || static_cast<uint64_t>(index) > s.size()) return str({});
        return str(s.substr(
            static_cast<size_t>(index - 1),
            static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(count), s.size()))));
    });
    addSystem("Length", 1, 1, [](C& c) {
        const Value& v = c.arg(0);
        if (v.type() == Type::Array)
            return Value::integer(static_cast<int64_t>(v.rawArray()->items.size()));
        return Value::integer(static_cast<int64_t>(text(c, 0).size()));
    });
    addSystem("High", 1, 1, [](C& c) {
        const Value& v = c.arg(0);
        if (v.type() == Type::Array)
            return Value::integer(v.rawArray()->low +
                                  static_cast<int64_t>(v.rawArray()->items.size()) - 1);
        return Value::integer(static_cast<int64_t>(text(c, 0).size()));
    });
    addSystem("Low", 1, 1, [](C& c) {
        const Value& v = c.arg(0);
        if (v.type() == Type::Array) return Value::integer(v.rawArray()->low);
        // Called only to reject arguments that are not text; strings start at 1.
        text(c, 0);
        return Value::integer(1);
    });
    addSystem(
        "SetLength", 2, 2,
        [](C& c) {
            const Value& v = c.arg(0);
            int64_t n = integer(c, 1);
            if (n < 0) n = 0;
            if (v.type() == Type::Array) {
                if (static_cast<uint64_t>(n) > kMaxArrayLength)
                    C::fail("Array too large", "EOutOfMemory");
                // Always a new array: a var parameter may still point into the old one.
                std::vector<Value> items = v.rawArray()->items;
                items.resize(static_cast<size_t>(n));
                c.setArg(0, Value::array(v.rawArray()->low, std::move(items)));
            } else {
                checkLength(n);
                std::string s = text(c, 0);
                // Growing pads with spaces, and shrinking cuts from the end.
                s.resize(static_cast<size_t>(n), ' ');
                c.setArg(0, str(std::move(s)));
            }
            return Value();
        },
        1);
    addSystem("Pos", 2, 2, [](C& c) {
        const std::string& sub = text(c, 0);
        const std::string& s = text(c, 1);
        // An empty substring gives 0. Otherwise the result is the 1-based place of the first
        // match.
        if (sub.empty()) return Value::integer(0);
        auto p = s.find(sub);
        return Value::integer(p == std::string::npos ? 0 : static_cast<int64_t>(p) + 1);
    });
    addSystem("Trim", 1, 1, [](C& c) { return str(trim(text(c, 0), true, true)); });
    addSystem("TrimLeft", 1, 1, [](C& c) { return str(trim(text(c, 0), true, false)); });
    addSystem("TrimRight", 1, 1, [](C& c) { return str(trim(text(c, 0), false, true)); });
    addSystem("UpperCase", 1, 1, [](C& c) { return str(caseOf(text(c, 0), true)); });
    addSystem("LowerCase", 1, 1, [](C& c) { return str(caseOf(text(c, 0), false)); });
    addSystem("SameText", 2, 2, [](C& c) {
        return Value::boolean(caseOf(text(c, 0), false) == caseOf(text(c, 1), false));
    });
    addSystem("CompareText", 2, 2, [](C& c) {
        int r = caseOf(text(c, 0), false).compare(caseOf(text(c, 1), false));
        // The result is reduced to -1, 0 or 1.
        return Value::integer(r < 0 ? -1 : r > 0 ? 1 : 0);
    });
    addSystem("StringOfChar", 2, 2, [](C& c) {
        const std::string& ch = text(c, 0);
        if (ch.size() != 1) C::fail("Char expected", "EConvertError");
        int64_t n = integer(c, 1);
        checkLength(n);
        // A negative count gives the empty string.
        return str(std::string(static_cast<size_t>(std::max<int64_t>(n, 0)), ch[0]));
    });
    addSystem("QuotedStr", 1, 1, [](C& c) {
        std::string out = "'";
        for (char ch : text(c, 0)) {
            out += ch;
            // Each quote is doubled, so it's becomes 'it''s'.
            if (ch == '\'') out += ch;
        }
        return str(out + "'");
    });
    addSystem(
        "Delete", 3, 3,
        [](C& c) {
            std::string s = text(c, 0);
            int64_t index = integer(c, 1), count = integer(c, 2);
            // An index outside 1..length or a count that is not positive leaves the string
            // unchanged. erase clips a count that runs past the end.
            if (index >= 1 && static_cast<uint64_t>(index) <= s.size() && count > 0)
                s.erase(static_cast<size_t>(index - 1),
                        static_cast<size_t>(
                            std::min<uint64_t>(static_cast<uint64_t>(count), s.size())));
            c.setArg(0, str(std::move(s)));
            return Value();
        },
        1);
    addSystem(
        "Insert", 3, 3,
        [](C& c) {
            std::string sub = text(c, 0);
            std::string s = text(c, 1);
            int64_t index =
                std::clamp<int64_t>(integer(c, 2), 1, static_cast<int64_t>(s.size()) + 1);
            checkLength(static_cast<int64_t>(s.size() + sub.size()));
            s.insert(static_cast<size_t>(index - 1), sub);
            c.setArg(1, str(std::move(s)));
            return Value();
        },
        2);
    addSystem("Chr", 1, 1, [](C& c) {
        // Only the low 8 bits are kept; for example, Chr(321) gives 'A'.
        return Value::character(static_cast<unsigned char>(integer(c, 0) & 255));
    });
    addSystem("Ord", 1, 1, [](C& c) {
        const Value& v = c.arg(0);
        if (v.type() == Type::Char || v.type() == Type::Int) return Value::integer(v.rawInt());
        if (v.type() == Type::Bool) return Value::integer(v.rawBool() ? 1 : 0);
        // Accepts a one-character string as well as a Char, an Int or a Boolean.
        if (v.type() == Type::Str && v.rawStr().size() == 1)
            return Value::integer(static_cast<unsigned char>(v.rawStr()[0]));
        C::fail(std::string("Ordinal expected but ") + typeName(v.type()) + " found",
                "EConvertError");
    });
    addSystem(
        "Inc", 1, 2,
        [](C& c) {
            // The argument is changed in place, as the mask 1 below shows; Succ and Pred return
            // the new value instead.
            c.setArg(0, step(c, 1));
            return Value();
        },
        1);
    addSystem(
        "Dec", 1, 2,
        [](C& c) {
            c.setArg(0, step(c, -1));
            return Value();
        },
        1);
    addSystem("Succ", 1, 1, [](C& c) { return step(c, 1); });
    addSystem("Pred", 1, 1, [](C& c) { return step(c, -1); });
    // Tests the lowest bit, so negative odd numbers such as -3 also give true.
    addSystem("Odd", 1, 1, [](C& c) { return Value::boolean((integer(c, 0) & 1) != 0); });
    addSystem("Round", 1, 1, [](C& c) {
        if (c.arg(0).type() == Type::Int) return c.arg(0);
        return Value::integer(checkedRound(number(c, 0), false));
    });
    addSystem("Trunc", 1, 1, [](C& c) {
        // An Int is returned unchanged; a real is cut toward zero and checked for range.
        if (c.arg(0).type() == Type::Int) return c.arg(0);
        return Value::integer(checkedRound(number(c, 0), true));
    });
    // Int returns a real with the fraction cut off, while Trunc returns an integer.
    addSystem("Int", 1, 1, [](C& c) { return Value::real(std::trunc(number(c, 0))); });
    addSystem("Frac", 1, 1, [](C& c) {
        double d = number(c, 0);
        return Value::real(d - std::trunc(d));
    });
    addSystem("Abs", 1, 1, [](C& c) {
        const Value& v = c.arg(0);
        if (v.type() == Type::Int)
            return Value::integer(v.rawInt() < 0
                                      ? static_cast<int64_t>(0 - static_cast<uint64_t>(v.rawInt()))
                                      : v.rawInt());
        return Value::real(std::fabs(number(c, 0)));
    });
    addSystem("Sqr", 1, 1, [](C& c) {
        const Value& v = c.arg(0);
        if (v.type() == Type::Int)
            return Value::integer(static_cast<int64_t>(static_cast<uint64_t>(v.rawInt()) *
                                                       static_cast<uint64_t>(v.rawInt())));
        double d = number(c, 0);
        return Value::real(d * d);
    });
    addSystem("Sqrt", 1, 1, [](C& c) {
        double d = number(c, 0);
        // Negative arguments fail. Ln below fails for zero too, while Power passes every pair to
        // std::pow unchecked.
        if (d < 0) C::fail("Invalid floating point operation", "EInvalidOp");
        return Value::real(std::sqrt(d));
    });
    // Captureless lambdas convert to the function pointer that this helper expects.
    auto real1 = [this](const char* name, double (*f)(double)) {
        addSystem(name, 1, 1, [f](C& c) { return Value::real(f(number(c, 0))); });
    };
    real1("Sin", [](double d) { return std::sin(d); });
    real1("Cos", [](double d) { return std::cos(d); });
    real1("ArcTan", [](double d) { return std::atan(d); });
    real1("Exp", [](double d) { return std::exp(d); });
    addSystem("Ln", 1, 1, [](C& c) {
        double d = number(c, 0);
        if (d <= 0) C::fail("Invalid floating point operation", "EInvalidOp");
        return Value::real(std::log(d));
    });
    addSystem("Power", 2, 2,
              [](C& c) { return Value::real(std::pow(number(c, 0), number(c, 1))); });
    addSystem("Pi", 0, 0, [](C&) { return Value::real(3.14159265358979323846); });
    auto minmax = [this](const char* name, bool max) {
        addSystem(name, 2, 2, [max](C& c) {
            const Value& a = c.arg(0);
            const Value& b = c.arg(1);
            // The result is an integer only when both arguments are Int; a mixed pair gives a
            // real.
            if (a.type() == Type::Int && b.type() == Type::Int)
                return Value::integer(max ? std::max(a.rawInt(), b.rawInt())
                                          : std::min(a.rawInt(), b.rawInt()));
            double x = number(c, 0), y = number(c, 1);
            return Value::real(max ? std::max(x, y) : std::min(x, y));
        });
    };
    minmax("Max", true);
    minmax("Min", false);
    addSystem("Random", 0, 1, [](C& c) {
        auto& rng = c.engine().rng_;
        if (c.argCount() == 0)
            return Value::real(std::uniform_real_distribution<double>(0.0, 1.0)(rng));
        // Random(n) draws from 0 to n - 1, and an n of zero or less gives 0.
        int64_t n = integer(c, 0);
        if (n <= 0) return Value::integer(0);
        return Value::integer(std::uniform_int_distribution<int64_t>(0, n - 1)(rng));
    });
    addSystem("Randomize", 0, 0, [](C&) { return Value(); });
    addSystem("Now", 0, 0, [](C&) { return Value::real(nowDateTime()); });
    // The whole part is the date and the fraction is the time of day, which Time returns below.
    addSystem("Date", 0, 0, [](C&) { return Value::real(std::floor(nowDateTime())); });
    addSystem("Time", 0, 0, [](C&) {
        double d = nowDateTime();
        return Value::real(d - std::floor(d));
    });
    addSystem("FormatDateTime", 2, 2,
              [](C& c) { return str(formatDateTime(text(c, 0), number(c, 1))); });
    addSystem("BoolToStr", 1, 2, [](C& c) {
        bool b = c.arg(0).toBool();
        bool words = c.argCount() > 1 && c.arg(1).toBool();
        // Without a second argument the result is "-1" or "0"; with a true one it is "True" or
        // "False".
        return str(words ? (b ? "True" : "False") : (b ? "-1" : "0"));
    });
    addSystem("Assigned", 1, 1, [](C& c) { return Value::boolean(!c.arg(0).isNil()); });
    addSystem("MessageDlg", 4, 4, [](C& c) {
        const Value& buttons = c.arg(2);
        uint32_t mask = 0;
        if (buttons.type() != Type::Array)
            C::fail("MessageDlg needs its buttons in brackets: [mbOK]");
        for (auto& b : buttons.rawArray()->items) {
            if (b.type() != Type::Int || b.rawInt() < 0 || b.rawInt() > 31)
                C::fail("Unknown button in MessageDlg");
            // Each button value sets its own bit. For example, [mbOK, mbCancel] is 2 and 3, giving
            // mask 12.
            mask |= 1u << b.rawInt();
        }
        auto& dialog = c.engine().dialogHandler();
        if (!dialog) C::fail("No dialog can be shown here");
        // The dialog receives the message, the mt type and the button mask, and its integer answer
        // is returned as is.
        return Value::integer(dialog(text(c, 0), static_cast<int>(integer(c, 1)), mask));
    });
    addSystem("ShowMessage", 1, 1, [](C& c) {
        auto& dialog = c.engine().dialogHandler();
        if (!dialog) C::fail("No dialog can be shown here");
        // Type 2 is mtInformation, and the mask holds only bit 2, mbOK.
        dialog(c.arg(0).toString(), 2, 1u << 2);
        return Value();
    });

    addConstant("True", Value::boolean(true));
    addConstant("False", Value::boolean(false));
    // MaxInt is the 32-bit maximum, not the largest Int64.
    addConstant("MaxInt", Value::integer(2147483647));
    const char* types[] = {"mtWarning", "mtError", "mtInformation", "mtConfirmation", "mtCustom"};
    for (int i = 0; i < 5; ++i) addConstant(types[i], Value::integer(i));
    const char* buttons[] = {"mbYes",    "mbNo",  "mbOK",      "mbCancel",   "mbAbort", "mbRetry",
                             "mbIgnore", "mbAll", "mbNoToAll", "mbYesToAll", "mbHelp",  "mbClose"};
    for (int i = 0; i < 12; ++i) addConstant(buttons[i], Value::integer(i));
    auto set = [](std::initializer_list<int> b) {
        std::vector<Value> v;
        for (int i : b) v.push_back(Value::integer(i));
        // The button sets are arrays of Int starting at 0, the form MessageDlg reads its buttons
        // from.
        return Value::array(0, std::move(v));
    };
    addConstant("mbYesNo", set({0, 1}));
    addConstant("mbYesNoCancel", set({0, 1, 3}));
    addConstant("mbOKCancel", set({2, 3}));
    addConstant("mbAbortRetryIgnore", set({4, 5, 6}));
    const char* results[] = {"mrNone", "mrOk", "mrCancel", "mrAbort",   "mrRetry",    "mrIgnore",
                             "mrYes",  "mrNo", "mrAll",    "mrNoToAll", "mrYesToAll", "mrClose"};
    // The mr results are 0 to 11 in the order of the names.
    for (int i = 0; i < 12; ++i) addConstant(results[i], Value::integer(i));
}

} // namespace kalvo::script
