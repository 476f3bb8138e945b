#pragma once
// The executable tree a compiled script becomes. Identifiers are resolved to
// slots at compile time, so running a node touches no names except for host
// members, which carry a small per-node cache.
#include "script/Engine.h"
#include "script/Host.h"
#include "script/Value.h"

#include <memory>
#include <string>
#include <vector>

namespace kalvo::script {

struct Exec {
    Engine* e;
    Value* locals;
};

// Thrown (not an Error, so `except` cannot catch them) to end a run.
struct HaltSignal {};
struct BudgetSignal {};

enum class Flow { Next, Break, Continue, Exit };

inline void tick(Exec& x) {
    Engine& e = *x.e;
    if (e.signal_.load(std::memory_order_relaxed) != 0) e.interrupted();
    if (--e.stepsLeft_ == 0) e.interrupted();
}

struct Node {
    int row = 0;
    int col = 0;
    virtual ~Node() = default;
    [[noreturn]] void fail(const std::string& msg, const char* cls = "Exception") const {
        throw Error(msg, cls, row, col);
    }
    // Gives an error raised without a place (by a host routine) this node's.
    void place(Error& err) const {
        if (err.row == 0) {
            err.row = row;
            err.col = col;
        }
    }
};

enum class Kind { Any, Int, Double, Bool, Char, Str, Array, Object, Record, Set };

// The width of an integer type; a value stored into it wraps as the
// machine word of that width would.
enum class IntRange : uint8_t { Int64, Int32, UInt32, Int16, UInt16, Int8, UInt8 };
int64_t wrapInt(int64_t v, IntRange r);

struct TypeSpec;

struct Field {
    std::string name; // lower case
    std::shared_ptr<TypeSpec> type;
};

// An enumerated type: its values are the ordinals 0 .. names.size() - 1.
struct EnumInfo {
    std::string name;
    std::vector<std::string> names; // as written
};

struct TypeSpec {
    Kind kind = Kind::Any;
    bool dynamic = false; // array of T without bounds
    int64_t low = 0;
    int64_t high = -1;
    std::shared_ptr<TypeSpec> elem; // array element, set base
    const HostClass* cls = nullptr;
    IntRange range = IntRange::Int64;
    std::shared_ptr<const EnumInfo> enumType;         // kind Int: an enumeration
    std::shared_ptr<const std::vector<Field>> fields; // kind Record, in slot order
    const Field* field(const std::string& lowerName) const;
};

// How a value is stored into a variable of a type (see coerce).
struct StoreKind {
    Kind kind = Kind::Any;
    IntRange range = IntRange::Int64;
    StoreKind() = default;
    StoreKind(Kind k) : kind(k) {} // NOLINT: a bare kind stores without wrapping
    explicit StoreKind(const TypeSpec& t) : kind(t.kind), range(t.range) {}
    bool plain() const { return range == IntRange::Int64 && kind != Kind::Set; }
};

Value initialValue(const TypeSpec& t);
// Widens a value stored into a typed variable: Integer to Double, Char to
// String and a one-character String to Char; an Integer wraps to the width
// of its type and a bracketed list becomes a set. Other types are left as
// given.
void coerce(Value& v, StoreKind k);

// The elements of a set, or of a bracketed list standing for one; raises a
// range error for an element outside 0..255.
SetBits setOf(const Value& v);

struct Expr : Node {
    int depth = 1;
    const HostClass* staticClass = nullptr;
    std::shared_ptr<const TypeSpec> stype; // the declared type, when the compiler knows it
    virtual Value eval(Exec& x) const = 0;
    virtual bool isConst() const { return false; }
    // True when evaluating may run script code (so may change variables).
    virtual bool mayRunScript() const { return true; }
};

struct LValue : Expr {
    // The variable's storage. With pin given, an array holding it is pinned
    // (see unpin) and returned there, so a var parameter stays valid.
    virtual Value* ref(Exec& x, HeapObj** pin) const = 0;
    virtual bool addressable() const { return true; }
    virtual void assign(Exec& x, Value v) const { *ref(x, nullptr) = std::move(v); }
};

struct Stmt : Node {
    virtual Flow exec(Exec& x) const = 0;
};

using ExprP = std::unique_ptr<Expr>;
using StmtP = std::unique_ptr<Stmt>;

struct Param {
    std::string name;
    bool byRef = false;
    int slot = 0;
    TypeSpec type;
    bool hasDefault = false;
    Value defaultValue;
};

struct Routine {
    std::string name;
    int id = 0;
    // 0 for a routine of the program; a routine declared inside one of
    // level n has level n + 1 and finds its parent's frame in its slot 0.
    int level = 0;
    bool isFunction = false;
    bool defined = false;
    std::vector<Param> params;
    int nlocals = 0;
    int resultSlot = -1;
    TypeSpec resultType;
    std::vector<std::pair<int, TypeSpec>> localInits; // locals other than params
    StmtP body;
    int row = 0;
    int col = 0;
};

struct Program {
    std::vector<std::unique_ptr<Routine>> routines;
    std::map<std::string, Routine*> byName;
    std::vector<TypeSpec> globalTypes;
    Routine init; // the main block, run before the entry routine
};

// What `raise Exception.Create(...)` makes and `on E: Exception` receives.
struct ExceptionObject final : HostObject {
    using HostObject::HostObject;
    std::string message;
};

// A frame carved from the engine's value stack, cleared when it goes.
struct Frame {
    Frame(Engine& e, size_t n) : e(e), n(n) { p = e.allocFrame(n, mark); }
    ~Frame() { e.freeFrame(n, mark); }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    Engine& e;
    size_t n;
    size_t mark = 0;
    Value* p;
};

// --- Operators (Ops.cpp) ---------------------------------------------------
enum class Op { Add, Sub, Mul, FDiv, IDiv, Mod, And, Or, Xor, Shl, Shr, Eq, Ne, Lt, Le, Gt, Ge };
Value binaryOp(Op op, const Value& a, const Value& b); // throws Error without place
Value negate(const Value& a);
Value logicalNot(const Value& a);
bool truth(const Value& v);
bool equalValues(const Value& a, const Value& b);
int compareValues(const Value& a, const Value& b); // throws when not comparable
Value concat(const Value& a, const Value& b);
const char* opName(Op op);

} // namespace kalvo::script
