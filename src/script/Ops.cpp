// Operator semantics: Integer arithmetic wraps like the 64-bit machine word,
// mixing Integer and Double gives Double, "/" always divides as Double, and
// "and"/"or"/"xor"/"not" are logical on Booleans and bitwise on Integers.
#include "script/Nodes.h"

#include <cmath>

namespace kalvo::script {

// Operator text as used in the mismatch messages.
const char* opName(Op op) {
    switch (op) {
    case Op::Add:
        return "+";
    case Op::Sub:
        return "-";
    case Op::Mul:
        return "*";
    case Op::FDiv:
        return "/";
    case Op::IDiv:
        return "div";
    case Op::Mod:
        return "mod";
    case Op::And:
        return "and";
    case Op::Or:
        return "or";
    case Op::Xor:
        return "xor";
    case Op::Shl:
        return "shl";
    case Op::Shr:
        return "shr";
    case Op::Eq:
        return "=";
    case Op::Ne:
        return "<>";
    case Op::Lt:
        return "<";
    case Op::Le:
        return "<=";
    case Op::Gt:
        return ">";
    case Op::Ge:
        return ">=";
    }
    return "?";
}

namespace {

// The Error carries no row or column; a node's place() can add its own.
[[noreturn]] void mismatch(Op op, const Value& a, const Value& b) {
    throw Error(std::string("Incompatible types for '") + opName(op) + "': " + typeName(a.type()) +
                    " and " + typeName(b.type()),
                "EConvertError");
}

// The sum is done in unsigned arithmetic, where overflow is defined, then reinterpreted; INT64_MAX
// + 1 gives INT64_MIN.
int64_t wrapAdd(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrapSub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t wrapMul(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

} // namespace

// Only a Boolean has a truth value; an Integer such as 1 raises EConvertError.
bool truth(const Value& v) {
    if (v.type() == Type::Bool) return v.rawBool();
    throw Error(std::string("Boolean expected but ") + typeName(v.type()) + " found",
                "EConvertError");
}

// A Char counts as one character, so two Chars concatenate to a two-character String. The length
// limit is checked before any bytes are copied.
Value concat(const Value& a, const Value& b) {
    if (!a.isText() || !b.isText()) mismatch(Op::Add, a, b);
    std::string s;
    size_t la = a.type() == Type::Str ? a.rawStr().size() : 1;
    size_t lb = b.type() == Type::Str ? b.rawStr().size() : 1;
    if (la + lb > kMaxStringLength) throw Error("String too long", "EOutOfMemory");
    s.reserve(la + lb);
    if (a.type() == Type::Str)
        s += a.rawStr();
    else
        s += static_cast<char>(a.rawChar());
    if (b.type() == Type::Str)
        s += b.rawStr();
    else
        s += static_cast<char>(b.rawChar());
    return Value::string(std::move(s));
}

// The value is cut to the low bits of the width, then sign-extended for the signed widths. For
// example, 300 into UInt8 gives 44, 200 into Int8 gives -56, and -1 into UInt32 gives 4294967295.
int64_t wrapInt(int64_t v, IntRange r) {
    switch (r) {
    case IntRange::Int64:
        return v;
    case IntRange::Int32:
        return static_cast<int32_t>(static_cast<uint32_t>(v));
    case IntRange::UInt32:
        return static_cast<uint32_t>(v);
    case IntRange::Int16:
        return static_cast<int16_t>(static_cast<uint16_t>(v));
    case IntRange::UInt16:
        return static_cast<uint16_t>(v);
    case IntRange::Int8:
        return static_cast<int8_t>(static_cast<uint8_t>(v));
    case IntRange::UInt8:
        return static_cast<uint8_t>(v);
    }
    return v;
}

// A bracketed list may mix Integers, Chars and one-character Strings; ['a', 3] sets bits 97 and 3.
// An element of any other type raises EConvertError.
SetBits setOf(const Value& v) {
    if (v.type() == Type::Set) return v.rawSet();
    if (v.type() != Type::Array)
        throw Error(std::string("Set expected but ") + typeName(v.type()) + " found",
                    "EConvertError");
    SetBits bits;
    for (const Value& item : v.rawArray()->items) {
        int64_t o;
        if (item.type() == Type::Int || item.type() == Type::Char)
            o = item.rawInt();
        else if (item.type() == Type::Str && item.rawStr().size() == 1)
            o = static_cast<unsigned char>(item.rawStr()[0]);
        else
            throw Error(std::string("Ordinal set element expected but ") + typeName(item.type()) +
                            " found",
                        "EConvertError");
        if (o < 0 || o >= kSetSize)
            throw Error("Set element " + std::to_string(o) + " out of range 0..255", "ERangeError");
        bits.set(static_cast<size_t>(o));
    }
    return bits;
}

namespace {

// True when one side is a Set and the other is a Set or a bracketed list. Two lists alone do not
// qualify.
bool isSetLike(const Value& a, const Value& b) {
    return (a.type() == Type::Set && (b.type() == Type::Set || b.type() == Type::Array)) ||
           (b.type() == Type::Set && a.type() == Type::Array);
}

// + is union, - is difference, * is intersection, <= is subset and >= is superset. Any other
// operator, including < and >, raises a mismatch.
Value setOp(Op op, const Value& a, const Value& b) {
    SetBits x = setOf(a), y = setOf(b);
    switch (op) {
    case Op::Add:
        return Value::set(x | y);
    case Op::Sub:
        return Value::set(x & ~y);
    case Op::Mul:
        return Value::set(x & y);
    case Op::Eq:
        return Value::boolean(x == y);
    case Op::Ne:
        return Value::boolean(x != y);
    case Op::Le:
        return Value::boolean((x & ~y).none());
    case Op::Ge:
        return Value::boolean((y & ~x).none());
    default:
        mismatch(op, a, b);
    }
}

} // namespace

// The checks run in a fixed order. Sets come first, then Integers compared exactly, so large
// values lose nothing to Double rounding. Mixed numbers are compared as Doubles, so 1 = 1.0 is
// true. Text compares as strings, so the Char 'a' equals the String "a". Objects and nil compare
// by object identity, and routines compare by their stored id, with nil equal only to nil.
bool equalValues(const Value& a, const Value& b) {
    Type ta = a.type(), tb = b.type();
    if (isSetLike(a, b)) return setOf(a) == setOf(b);
    if (ta == Type::Int && tb == Type::Int) return a.rawInt() == b.rawInt();
    if (a.isNumber() && b.isNumber()) return a.toDouble() == b.toDouble();
    if (a.isText() && b.isText()) {
        if (ta == Type::Char && tb == Type::Char) return a.rawChar() == b.rawChar();
        return a.toString() == b.toString();
    }
    if (ta == Type::Bool && tb == Type::Bool) return a.rawBool() == b.rawBool();
    if ((ta == Type::Object || ta == Type::Nil) && (tb == Type::Object || tb == Type::Nil))
        return a.toObject() == b.toObject();
    if ((ta == Type::Routine || ta == Type::Nil) && (tb == Type::Routine || tb == Type::Nil))
        return ta == tb && (ta == Type::Nil || a.rawInt() == b.rawInt());
    mismatch(Op::Eq, a, b);
}

// Returns -1, 0 or 1, or 2 when either Double is NaN. The callers test for exact values, so 2
// makes every ordering test false. Text orders by byte-wise std::string::compare, and false sorts
// before true.
int compareValues(const Value& a, const Value& b) {
    Type ta = a.type(), tb = b.type();
    if (ta == Type::Int && tb == Type::Int)
        return a.rawInt() < b.rawInt() ? -1 : a.rawInt() > b.rawInt() ? 1 : 0;
    if (a.isNumber() && b.isNumber()) {
        double x = a.toDouble(), y = b.toDouble();
        if (std::isnan(x) || std::isnan(y)) return 2; // unordered: every test but <> fails
        return x < y ? -1 : x > y ? 1 : 0;
    }
    if (a.isText() && b.isText()) {
        int c = a.toString().compare(b.toString());
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    if (ta == Type::Bool && tb == Type::Bool) return int(a.rawBool()) - int(b.rawBool());
    mismatch(Op::Lt, a, b);
}

// Negation also wraps, so negating INT64_MIN gives INT64_MIN.
Value negate(const Value& a) {
    if (a.type() == Type::Int) return Value::integer(wrapSub(0, a.rawInt()));
    if (a.type() == Type::Double) return Value::real(-a.rawDouble());
    throw Error(std::string("Incompatible type for '-': ") + typeName(a.type()), "EConvertError");
}

// On an Integer, not flips every bit, so not 0 is -1.
Value logicalNot(const Value& a) {
    if (a.type() == Type::Bool) return Value::boolean(!a.rawBool());
    if (a.type() == Type::Int) return Value::integer(~a.rawInt());
    throw Error(std::string("Incompatible type for 'not': ") + typeName(a.type()), "EConvertError");
}

// Sets are dispatched before the numeric cases. Add falls back to concat, which raises a mismatch
// for non-text operands. Every other case that matches no branch breaks out to the mismatch at the
// end.
Value binaryOp(Op op, const Value& a, const Value& b) {
    if (isSetLike(a, b)) return setOp(op, a, b);
    // [a] + [b]: two bracketed lists combine as sets (arrays have no + - *).
    if (a.type() == Type::Array && b.type() == Type::Array &&
        (op == Op::Add || op == Op::Sub || op == Op::Mul))
        return setOp(op, a, b);
    const bool ints = a.type() == Type::Int && b.type() == Type::Int;
    const bool nums = a.isNumber() && b.isNumber();
    switch (op) {
    case Op::Add:
        if (ints) return Value::integer(wrapAdd(a.rawInt(), b.rawInt()));
        if (nums) return Value::real(a.toDouble() + b.toDouble());
        return concat(a, b);
    case Op::Sub:
        if (ints) return Value::integer(wrapSub(a.rawInt(), b.rawInt()));
        if (nums) return Value::real(a.toDouble() - b.toDouble());
        break;
    case Op::Mul:
        if (ints) return Value::integer(wrapMul(a.rawInt(), b.rawInt()));
        if (nums) return Value::real(a.toDouble() * b.toDouble());
        break;
    case Op::FDiv:
        // The result is always a Double: 7 / 2 gives 3.5. A zero divisor, including -0.0, raises
        // EInvalidOp for 0/0 or NaN/0 and EZeroDivide otherwise.
        if (nums) {
            double y = b.toDouble();
            if (y == 0.0) {
                double x = a.toDouble();
                if (x == 0.0 || std::isnan(x))
                    throw Error("Invalid floating point operation", "EInvalidOp");
                throw Error("Floating point division by zero", "EZeroDivide");
            }
            return Value::real(a.toDouble() / y);
        }
        break;
    case Op::IDiv:
    case Op::Mod:
        if (ints) {
            int64_t x = a.rawInt(), y = b.rawInt();
            if (y == 0) throw Error("Division by zero", "EDivByZero");
            // A divisor of -1 is handled apart because INT64_MIN / -1 overflows in C++. Here div
            // gives the wrapped negation and mod gives 0.
            if (y == -1) return Value::integer(op == Op::IDiv ? wrapSub(0, x) : 0);
            // C++ division truncates toward zero, so -7 div 2 is -3 and -7 mod 2 is -1.
            return Value::integer(op == Op::IDiv ? x / y : x % y);
        }
        break;
    case Op::And:
    case Op::Or:
    case Op::Xor:
        if (a.type() == Type::Bool && b.type() == Type::Bool) {
            bool x = a.rawBool(), y = b.rawBool();
            return Value::boolean(op == Op::And ? (x && y) : op == Op::Or ? (x || y) : (x != y));
        }
        if (ints) {
            int64_t x = a.rawInt(), y = b.rawInt();
            return Value::integer(op == Op::And ? (x & y) : op == Op::Or ? (x | y) : (x ^ y));
        }
        break;
    case Op::Shl:
    case Op::Shr:
        if (ints) {
            int64_t n = b.rawInt();
            // A shift count outside 0..63 gives 0. This avoids C++'s undefined shifts and matches
            // shifting every bit out.
            if (n < 0 || n > 63) return Value::integer(0);
            auto x = static_cast<uint64_t>(a.rawInt());
            // Both shifts act on the unsigned bit pattern, so shr fills with zeros: -1 shr 60 is
            // 15.
            return Value::integer(static_cast<int64_t>(op == Op::Shl ? x << n : x >> n));
        }
        break;
    case Op::Eq:
        return Value::boolean(equalValues(a, b));
    case Op::Ne:
        return Value::boolean(!equalValues(a, b));
    case Op::Lt:
        return Value::boolean(compareValues(a, b) == -1);
    case Op::Le: {
        int c = compareValues(a, b);
        // A NaN comparison returns 2, so <= is false; the same holds for >= below.
        return Value::boolean(c == -1 || c == 0);
    }
    case Op::Gt:
        return Value::boolean(compareValues(a, b) == 1);
    case Op::Ge: {
        int c = compareValues(a, b);
        return Value::boolean(c == 1 || c == 0);
    }
    }
    mismatch(op, a, b);
}

// A record becomes an array based at 0 holding one initial value per field, in slot order. A
// static array gets high - low + 1 elements, each built separately, and is based at low. A dynamic
// array starts empty, and an enumeration, being kind Int, starts at ordinal 0.
Value initialValue(const TypeSpec& t) {
    switch (t.kind) {
    case Kind::Int:
        return Value::integer(0);
    case Kind::Double:
        return Value::real(0.0);
    case Kind::Bool:
        return Value::boolean(false);
    case Kind::Char:
        return Value::character(0);
    case Kind::Str:
        return Value::string({});
    case Kind::Set:
        return Value::set({});
    case Kind::Record: {
        std::vector<Value> items;
        items.reserve(t.fields->size());
        for (const Field& f : *t.fields) items.push_back(initialValue(*f.type));
        return Value::array(0, std::move(items));
    }
    case Kind::Array: {
        if (t.dynamic) return Value::array(0, {});
        std::vector<Value> items;
        size_t n = static_cast<size_t>(t.high - t.low + 1);
        items.reserve(n);
        for (size_t i = 0; i < n; ++i) items.push_back(initialValue(*t.elem));
        return Value::array(t.low, std::move(items));
    }
    default:
        return Value();
    }
}

// A linear scan, so the name must already be lower case. A type without record fields returns
// null.
const Field* TypeSpec::field(const std::string& lowerName) const {
    if (!fields) return nullptr;
    for (const Field& f : *fields)
        if (f.name == lowerName) return &f;
    return nullptr;
}

// Only the listed conversions happen. A value of any other type is left unchanged, with no error
// raised here. An Integer wraps only when the range is narrower than Int64.
void coerce(Value& v, StoreKind sk) {
    switch (sk.kind) {
    case Kind::Int:
        if (sk.range != IntRange::Int64 && v.type() == Type::Int)
            v = Value::integer(wrapInt(v.rawInt(), sk.range));
        break;
    case Kind::Set:
        if (v.type() == Type::Array) v = Value::set(setOf(v));
        break;
    case Kind::Double:
        if (v.type() == Type::Int) v = Value::real(static_cast<double>(v.rawInt()));
        break;
    case Kind::Str:
        if (v.type() == Type::Char)
            v = Value::string(std::string(1, static_cast<char>(v.rawChar())));
        break;
    case Kind::Char:
        if (v.type() == Type::Str && v.rawStr().size() == 1)
            v = Value::character(static_cast<unsigned char>(v.rawStr()[0]));
        break;
    default:
        break;
    }
}

} // namespace kalvo::script
