/*
 * Defines the tree nodes that script expressions are evaluated through. Each node's eval takes the
 * running Exec and returns a Value; variables live in its locals array or in the engine's
 * globals_. Assignable nodes also give ref, a pointer into that storage, and assign. Var arguments
 * are built from ref, and a Pins object keeps arrays whose elements were referenced pinned until
 * the call returns. isConst and mayRunScript tell the compiler which nodes are constant and which
 * may call back into script; caught Errors go through place before they are rethrown.
 */
#pragma once
// The expression nodes a compiled script is made of: variables, operators,
// calls, members, indexes and literals. Internal to the interpreter; only
// the compiler's files include it.
#include "script/Compiler.h"

#include <algorithm>
#include <cstdint>

namespace kalvo::script::compiled {

constexpr int kMaxNesting = 200;    // statements/expressions inside each other
constexpr int kMaxExprDepth = 1000; // operators chained in one expression

// Releases the pins a call took on arrays holding its var arguments.
struct Pins {
    // The first 8 pinned objects are stored inline, so most calls need no heap allocation; any
    // further ones go to more.
    HeapObj* list[8];
    std::vector<HeapObj*> more;
    size_t n = 0;
    void add(HeapObj* h) {
        if (n < 8)
            list[n++] = h;
        else
            more.push_back(h);
    }
    // Runs when the call's eval returns, after the callee has finished. The referenced array
    // elements therefore cannot lose their pin while the callee still holds references to them.
    ~Pins() {
        for (size_t i = 0; i < n; ++i) unpin(list[i]);
        for (auto* h : more) unpin(h);
    }
};

// ---------------------------------------------------------------- expressions

struct Literal final : Expr {
    Value v;
    explicit Literal(Value v) : v(std::move(v)) {}
    Value eval(Exec&) const override { return v; }
    bool isConst() const override { return true; }
    bool mayRunScript() const override { return false; }
};

struct LocalVar final : LValue {
    int slot;
    explicit LocalVar(int s) : slot(s) {}
    // Returns a copy of the slot; ref and assign work on the slot itself.
    Value eval(Exec& x) const override { return x.locals[slot]; }
    Value* ref(Exec& x, HeapObj**) const override { return &x.locals[slot]; }
    void assign(Exec& x, Value v) const override { x.locals[slot] = std::move(v); }
    bool mayRunScript() const override { return false; }
};

struct GlobalVar final : LValue {
    int slot;
    explicit GlobalVar(int s) : slot(s) {}
    Value eval(Exec& x) const override { return x.e->globals_[slot]; }
    Value* ref(Exec& x, HeapObj**) const override { return &x.e->globals_[slot]; }
    void assign(Exec& x, Value v) const override { x.e->globals_[slot] = std::move(v); }
    bool mayRunScript() const override { return false; }
};

// A var parameter: the slot holds a reference to the caller's variable.
struct RefVar final : LValue {
    int slot;
    explicit RefVar(int s) : slot(s) {}
    // The slot holds a Value::ref made by the caller, so every access goes through rawRef to the
    // caller's variable.
    Value eval(Exec& x) const override { return *x.locals[slot].rawRef(); }
    Value* ref(Exec& x, HeapObj**) const override { return x.locals[slot].rawRef(); }
    void assign(Exec& x, Value v) const override { *x.locals[slot].rawRef() = std::move(v); }
    bool mayRunScript() const override { return false; }
};

// A local or parameter of an enclosing routine, `hops` frames out: each
// nested routine's frame holds its parent's in slot 0.
struct OuterVar final : LValue {
    int hops;
    int slot;
    bool byRef; // the outer variable is itself a var parameter
    OuterVar(int h, int s, bool r) : hops(h), slot(s), byRef(r) {}
    // Follows slot 0 hops times. With hops 2, the first step reaches the parent's frame and the
    // second the grandparent's; with hops 0 the current frame is used.
    Value* frame(Exec& x) const {
        Value* f = x.locals;
        for (int i = 0; i < hops; ++i) f = f[0].rawRef();
        return f;
    }
    Value* ref(Exec& x, HeapObj**) const override {
        Value* v = &frame(x)[slot];
        // When byRef is set, the outer slot holds only a reference, so one more rawRef reaches the
        // real variable.
        return byRef ? v->rawRef() : v;
    }
    Value eval(Exec& x) const override { return *ref(x, nullptr); }
    void assign(Exec& x, Value v) const override { *ref(x, nullptr) = std::move(v); }
    bool mayRunScript() const override { return false; }
};

// Only local, global and var-parameter nodes are compared, by kind and slot. Anything else,
// OuterVar included, gives false, so a caller gets a "same" answer only when it is certain.
inline bool sameVariable(const Expr* a, const Expr* b) {
    if (auto* l = dynamic_cast<const LocalVar*>(a)) {
        auto* r = dynamic_cast<const LocalVar*>(b);
        return r && r->slot == l->slot;
    }
    if (auto* l = dynamic_cast<const GlobalVar*>(a)) {
        auto* r = dynamic_cast<const GlobalVar*>(b);
        return r && r->slot == l->slot;
    }
    if (auto* l = dynamic_cast<const RefVar*>(a)) {
        auto* r = dynamic_cast<const RefVar*>(b);
        return r && r->slot == l->slot;
    }
    return false;
}

// Where an operand comes from: variables and constants are read in place,
// without a virtual call and a copy; anything else is evaluated.
struct Operand {
    enum Src : uint8_t { Eval, Local, Global, Const } src = Eval;
    int slot = 0;
    const Value* constant = nullptr;
    // inPlace: nothing evaluated after this operand can change the variable.
    void setup(const Expr* e, bool inPlace) {
        // A literal is always read through a pointer to its stored Value, whatever inPlace says,
        // because nothing can change it.
        if (auto* c = dynamic_cast<const Literal*>(e)) {
            src = Const;
            constant = &c->v;
        } else if (!inPlace) {
            src = Eval;
        } else if (auto* l = dynamic_cast<const LocalVar*>(e)) {
            src = Local;
            slot = l->slot;
        } else if (auto* g = dynamic_cast<const GlobalVar*>(e)) {
            src = Global;
            slot = g->slot;
        }
    }
    // Local, global and constant sources return a reference into storage without copying. Eval
    // stores the result in tmp, so tmp must live as long as the returned reference is used.
    const Value& get(const ExprP& e, Exec& x, Value& tmp) const {
        switch (src) {
        case Local:
            return x.locals[slot];
        case Global:
            return x.e->globals_[slot];
        case Const:
            return *constant;
        default:
            tmp = e->eval(x);
            return tmp;
        }
    }
};

template <Op op> struct BinExpr final : Expr {
    ExprP l, r;
    Operand lo, ro;
    // The left operand may be read in place only if evaluating the right one cannot run script. A
    // script call could assign the variable between the two reads, and the left operand would then
    // see the new value. The right operand is read last, so it may always be read in place.
    void prepare() {
        lo.setup(l.get(), !r->mayRunScript());
        ro.setup(r.get(), true);
    }
    Value eval(Exec& x) const override {
        Value ta, tb;
        const Value& a = lo.get(l, x, ta);
        const Value& b = ro.get(r, x, tb);
        // This is a fast path for two Integers; any other combination, and any op not handled
        // here, falls through to binaryOp.
        if (a.type() == Type::Int && b.type() == Type::Int) {
            const int64_t p = a.rawInt(), q = b.rawInt();
            // Adding, subtracting and multiplying as uint64_t wraps modulo 2^64 without signed
            // overflow. For example, INT64_MAX + 1 comes back as INT64_MIN.
            const auto up = static_cast<uint64_t>(p), uq = static_cast<uint64_t>(q);
            if constexpr (op == Op::Add) return Value::integer(static_cast<int64_t>(up + uq));
            if constexpr (op == Op::Sub) return Value::integer(static_cast<int64_t>(up - uq));
            if constexpr (op == Op::Mul) return Value::integer(static_cast<int64_t>(up * uq));
            if constexpr (op == Op::Lt) return Value::boolean(p < q);
            if constexpr (op == Op::Le) return Value::boolean(p <= q);
            if constexpr (op == Op::Gt) return Value::boolean(p > q);
            if constexpr (op == Op::Ge) return Value::boolean(p >= q);
            if constexpr (op == Op::Eq) return Value::boolean(p == q);
            if constexpr (op == Op::Ne) return Value::boolean(p != q);
            if constexpr (op == Op::IDiv || op == Op::Mod) {
                // A divisor of 0 or -1 is left to binaryOp. Division by zero needs its error, and
                // INT64_MIN / -1 would overflow in C++.
                if (q != 0 && q != -1) return Value::integer(op == Op::IDiv ? p / q : p % q);
            }
            if constexpr (op == Op::Xor) return Value::integer(p ^ q);
        }
        try {
            return binaryOp(op, a, b);
        } catch (Error& e) {
            place(e);
            throw;
        }
    }
    bool isConst() const override { return l->isConst() && r->isConst(); }
    bool mayRunScript() const override { return l->mayRunScript() || r->mayRunScript(); }
};

// Arithmetic of 32-bit integer types: the result wraps as the machine word
// does (MaxInt + 1 is negative) before it is compared or passed on.
struct WrapExpr final : Expr {
    ExprP a;
    IntRange range = IntRange::Int32;
    // Only Integer results are wrapped; other values pass through unchanged.
    Value eval(Exec& x) const override {
        Value v = a->eval(x);
        if (v.type() == Type::Int) return Value::integer(wrapInt(v.rawInt(), range));
        return v;
    }
    bool isConst() const override { return a->isConst(); }
    bool mayRunScript() const override { return a->mayRunScript(); }
};

// Boolean and/or evaluate their right side only when needed; on Integers
// they are bitwise and evaluate both.
template <bool isAnd> struct LogicExpr final : Expr {
    ExprP l, r;
    Value eval(Exec& x) const override {
        Value a = l->eval(x);
        if (a.type() == Type::Bool) {
            // Short-circuit: a false left side of 'and', or a true left side of 'or', is the
            // result without evaluating r. Otherwise the result is the right side, which must also
            // be Boolean.
            if (a.rawBool() != isAnd) return a;
            Value b = r->eval(x);
            if (b.type() != Type::Bool) mismatch(a, b);
            return b;
        }
        // A left side that is not Boolean evaluates both sides and leaves the type checks and the
        // bitwise work to binaryOp.
        Value b = r->eval(x);
        try {
            return binaryOp(isAnd ? Op::And : Op::Or, a, b);
        } catch (Error& e) {
            place(e);
            throw;
        }
    }
    [[noreturn]] void mismatch(const Value& a, const Value& b) const {
        fail(std::string("Incompatible types for '") + (isAnd ? "and" : "or") +
                 "': " + typeName(a.type()) + " and " + typeName(b.type()),
             "EConvertError");
    }
    bool isConst() const override { return l->isConst() && r->isConst(); }
    bool mayRunScript() const override { return l->mayRunScript() || r->mayRunScript(); }
};

struct NegExpr final : Expr {
    ExprP a;
    bool isNot;
    Value eval(Exec& x) const override {
        Value v = a->eval(x);
        try {
            return isNot ? logicalNot(v) : negate(v);
        } catch (Error& e) {
            place(e);
            throw;
        }
    }
    bool isConst() const override { return a->isConst(); }
    bool mayRunScript() const override { return a->mayRunScript(); }
};

// Accepts an Integer, or a Char by its ordinal; any other type fails with EConvertError.
inline int64_t indexOf(const Node& n, const Value& i) {
    if (i.type() == Type::Int) return i.rawInt();
    if (i.type() == Type::Char) return i.rawChar();
    n.fail(std::string("Ordinal index expected but ") + typeName(i.type()) + " found",
           "EConvertError");
}

// Element i of an array or character i of a string.
inline Value elementOf(const Node& n, const Value& b, const Value& iv) {
    // Strings are indexed from 1 and arrays from their own low bound. With low 1 and 3 items, an
    // index of 4 gives k 3, which is out of range.
    int64_t i = indexOf(n, iv);
    if (b.type() == Type::Str) {
        const std::string& s = b.rawStr();
        // The check for values below 1 comes first, so the unsigned cast that follows never sees a
        // negative number.
        if (i < 1 || static_cast<uint64_t>(i) > s.size())
            n.fail("String index " + std::to_string(i) + " out of range 1.." +
                       std::to_string(s.size()),
                   "ERangeError");
        return Value::character(static_cast<unsigned char>(s[static_cast<size_t>(i - 1)]));
    }
    if (b.type() == Type::Array) {
        ArrObj* a = b.rawArray();
        int64_t k = i - a->low;
        if (k < 0 || static_cast<uint64_t>(k) >= a->items.size())
            n.fail("Array index " + std::to_string(i) + " out of range", "ERangeError");
        return a->items[static_cast<size_t>(k)];
    }
    n.fail(std::string("Array or string expected but ") + typeName(b.type()) + " found",
           "EConvertError");
}

struct IndexExpr final : LValue {
    ExprP base;
    ExprP index;
    Value eval(Exec& x) const override {
        Value b = base->eval(x);
        Value i = index->eval(x);
        return elementOf(*this, b, i);
    }
    // Assumes the compiler built base as an LValue whenever ref or assign can be reached.
    LValue* baseLV() const { return static_cast<LValue*>(base.get()); }
    bool addressable() const override {
        auto* lv = dynamic_cast<LValue*>(base.get());
        return lv && lv->addressable();
    }
    // Only this node's array is pinned; the base's ref is taken with no pin. The index is
    // evaluated after the base's storage has been located.
    Value* ref(Exec& x, HeapObj** pin) const override {
        Value* p = baseLV()->ref(x, nullptr);
        int64_t i = indexOf(*this, index->eval(x));
        if (p->type() != Type::Array) {
            if (p->type() == Type::Str)
                fail("A character of a string cannot be passed as a variable");
            fail(std::string("Array expected but ") + typeName(p->type()) + " found",
                 "EConvertError");
        }
        // mutableArray is used because the element is about to be handed out for writing.
        ArrObj& a = p->mutableArray();
        int64_t k = i - a.low;
        if (k < 0 || static_cast<uint64_t>(k) >= a.items.size())
            fail("Array index " + std::to_string(i) + " out of range", "ERangeError");
        // The pin count is raised here and lowered again by the caller's Pins destructor.
        if (pin) {
            ++a.pins;
            *pin = &a;
        }
        return &a.items[static_cast<size_t>(k)];
    }
    void assign(Exec& x, Value v) const override {
        Value* p = baseLV()->ref(x, nullptr);
        // A string base is written one character at a time in place. Any other base goes through
        // ref, which fails unless it is an array.
        if (p->type() == Type::Str) {
            int64_t i = indexOf(*this, index->eval(x));
            // A one-character String is accepted as a Char, so s[1] := 'x' works when 'x' arrives
            // as a String.
            if (v.type() == Type::Str && v.rawStr().size() == 1) coerce(v, Kind::Char);
            if (v.type() != Type::Char)
                fail(std::string("Char expected but ") + typeName(v.type()) + " found",
                     "EConvertError");
            std::string& s = p->mutableStr();
            if (i < 1 || static_cast<uint64_t>(i) > s.size())
                fail("String index " + std::to_string(i) + " out of range 1.." +
                         std::to_string(s.size()),
                     "ERangeError");
            s[static_cast<size_t>(i - 1)] = static_cast<char>(v.rawChar());
            return;
        }
        *ref(x, nullptr) = std::move(v);
    }
    bool mayRunScript() const override { return base->mayRunScript() || index->mayRunScript(); }
};

// rec.field: records are arrays of their fields, so assignment copies them
// (copy on write) and a field is an element found at compile time.
struct FieldExpr final : LValue {
    ExprP base;
    size_t index = 0;
    Value eval(Exec& x) const override {
        Value b = base->eval(x);
        // The field index was fixed at compile time. A value that is not an array, or has too few
        // items to hold that field, is reported as not a record.
        if (b.type() != Type::Array || index >= b.rawArray()->items.size())
            fail(std::string("Record expected but ") + typeName(b.type()) + " found",
                 "EConvertError");
        return b.rawArray()->items[index];
    }
    bool addressable() const override {
        auto* lv = dynamic_cast<LValue*>(base.get());
        return lv && lv->addressable();
    }
    // Pins the record's array in the same way IndexExpr::ref does, so a field can be passed as a
    // var argument.
    Value* ref(Exec& x, HeapObj** pin) const override {
        Value* p = static_cast<LValue*>(base.get())->ref(x, nullptr);
        if (p->type() != Type::Array || index >= p->rawArray()->items.size())
            fail(std::string("Record expected but ") + typeName(p->type()) + " found",
                 "EConvertError");
        ArrObj& a = p->mutableArray();
        if (pin) {
            ++a.pins;
            *pin = &a;
        }
        return &a.items[index];
    }
    bool mayRunScript() const override { return base->mayRunScript(); }
};

// Succ/Pred of an enumeration value: stepping past either end is an error,
// not a value of no name.
struct EnumStep final : Expr {
    ExprP a;
    int64_t by = 1;
    std::shared_ptr<const EnumInfo> info;
    Value eval(Exec& x) const override {
        Value v = a->eval(x);
        if (v.type() != Type::Int) fail("Ordinal expected", "EConvertError");
        // Enumeration values are Integers 0..count-1. With 3 names, Succ of 2 gives 3, which is
        // not less than count, so it fails.
        int64_t n = v.rawInt() + by;
        const auto count = static_cast<int64_t>(info->names.size());
        if (n < 0 || n >= count)
            fail(std::string(by > 0 ? "Succ" : "Pred") + " of " +
                     info->names.at(
                         static_cast<size_t>(std::clamp<int64_t>(v.rawInt(), 0, count - 1))) +
                     " is out of range of " + info->name,
                 "ERangeError");
        return Value::integer(n);
    }
    bool isConst() const override { return a->isConst(); }
    bool mayRunScript() const override { return a->mayRunScript(); }
};

inline Value callNative(const Node& n, Engine& e, const NativeFn& fn, HostObject* self, Value* argv,
                        size_t argc) {
    // A non-null self makes this a method call on that object; free routines and constructors pass
    // nullptr.
    CallContext ctx(e, self, argv, argc);
    try {
        return fn(ctx);
    } catch (Error& err) {
        // The error is given this node through place before it propagates.
        n.place(err);
        throw;
    }
}

// Evaluates call arguments into argv; var arguments become references.
inline void evalArgs(Exec& x, const std::vector<ExprP>& args, uint32_t varMask, Value* argv,
                     Pins& pins) {
    for (size_t i = 0; i < args.size(); ++i) {
        // Bit i of varMask marks argument i as var, so only the first 32 arguments can be var.
        // With a mask of 0b10, argument 1 is passed as a reference and argument 0 by value.
        if (i < 32 && (varMask >> i & 1)) {
            HeapObj* pin = nullptr;
            Value* t = static_cast<LValue*>(args[i].get())->ref(x, &pin);
            if (pin) pins.add(pin);
            // Any pin the reference needed is added to pins, which keeps the array alive until the
            // caller's Pins is destroyed.
            argv[i] = Value::ref(t);
        } else {
            argv[i] = args[i]->eval(x);
        }
    }
}

struct NativeCall final : Expr {
    std::shared_ptr<NativeRoutine> fn;
    std::vector<ExprP> args;
    // Var arguments of a narrower integer type: what the routine wrote
    // wraps to that type (Inc of a Byte at 255 gives 0).
    std::vector<std::pair<size_t, IntRange>> narrow;
    std::shared_ptr<const TypeSpec> grown; // SetLength of a typed array: its element type
    Value eval(Exec& x) const override {
        // Up to 6 arguments fit in a stack buffer; longer argument lists use a heap vector.
        Value small[6];
        std::vector<Value> big;
        Value* argv = small;
        if (args.size() > 6) {
            big.resize(args.size());
            argv = big.data();
        }
        Pins pins;
        evalArgs(x, args, fn->varMask, argv, pins);
        Value r = callNative(*this, *x.e, fn->fn, nullptr, argv, args.size());
        // Runs while pins is still alive, so the argv references still point into pinned storage.
        // Each listed index must be a var argument, because its slot is read through rawRef.
        for (auto& [i, range] : narrow) {
            Value* t = argv[i].rawRef();
            if (t->type() == Type::Int) *t = Value::integer(wrapInt(t->rawInt(), range));
        }
        if (grown) {
            // SetLength: new elements start as the element type's empty value
            // (0, '', a record of empty fields), not as nil.
            Value* t = argv[0].rawRef();
            // Only items that are still nil are filled in, so existing elements keep their values.
            // argv[0] is read as the reference to the array that was resized.
            if (t->type() == Type::Array) {
                for (Value& item : t->mutableArray().items)
                    if (item.isNil()) item = initialValue(*grown);
            }
        }
        return r;
    }
    bool mayRunScript() const override {
        // Any non-system native counts as possibly running script; a system native does so only
        // through its arguments.
        if (!fn->system) return true;
        for (auto& a : args)
            if (a->mayRunScript()) return true;
        return false;
    }
};

struct UserCall final : Expr {
    Routine* r;
    std::vector<ExprP> args;
    int hops = -1; // a nested routine: frames from the caller's out to the callee's parent
    Value eval(Exec& x) const override {
        Engine& e = *x.e;
        // The new frame has nlocals slots. For a nested routine, slot 0 links to the parent's
        // frame, which is found by walking hops links out from the caller's frame.
        Frame f(e, static_cast<size_t>(r->nlocals));
        if (hops >= 0) {
            Value* parent = x.locals;
            for (int i = 0; i < hops; ++i) parent = parent[0].rawRef();
            f.p[0] = Value::ref(parent);
        }
        Pins pins;
        for (size_t i = 0; i < args.size(); ++i) {
            // Arguments are matched to params by position, so args must not outnumber r->params.
            const Param& p = r->params[i];
            if (p.byRef) {
                HeapObj* pin = nullptr;
                Value* t = static_cast<LValue*>(args[i].get())->ref(x, &pin);
                if (pin) pins.add(pin);
                f.p[p.slot] = Value::ref(t);
            } else {
                Value v = args[i]->eval(x);
                // A value argument is converted to the parameter's declared kind before it is
                // stored. A var argument is stored as a plain reference, with no conversion.
                coerce(v, StoreKind(p.type));
                f.p[p.slot] = std::move(v);
            }
        }
        // Parameters left without an argument take their default values.
        for (size_t i = args.size(); i < r->params.size(); ++i)
            f.p[r->params[i].slot] = r->params[i].defaultValue;
        // pins is released only after enter returns, so the arrays behind var arguments stay
        // pinned for the whole call.
        return e.enter(*r, f.p, *this);
    }
};

struct RoutineRef final : Expr {
    Value v;
    Value eval(Exec&) const override { return v; }
    bool mayRunScript() const override { return false; }
};

// Nil fails as EAccessViolation and names the member; any other type that is not an object fails
// as EConvertError.
inline HostObject* objectOf(const Node& n, const Value& v, const std::string& member) {
    if (v.type() == Type::Object) return v.toObject();
    if (v.type() == Type::Nil)
        n.fail("Object reference is nil (member '" + member + "')", "EAccessViolation");
    n.fail(std::string("Object expected but ") + typeName(v.type()) + " found", "EConvertError");
}

// obj.Name, obj.Name(args), obj.Name[index]: resolved against the object's
// class when it runs, with the last class seen cached.
struct MemberExpr final : LValue {
    ExprP obj;
    std::string name;     // lower case
    std::string spelling; // as written
    std::vector<ExprP> args;
    bool hasParens = false;
    std::vector<ExprP> index;
    mutable const HostClass* cacheCls = nullptr;
    mutable const Member* cacheM = nullptr;

    // The cache keeps a single class; a lookup for another class replaces it. A null class is
    // cached as well and gives a null member.
    const Member* resolve(HostObject* o) const {
        const HostClass* c = o->hostClass();
        if (c == cacheCls) return cacheM;
        const Member* m = c ? c->find(name) : nullptr;
        cacheCls = c;
        cacheM = m;
        return m;
    }
    const Member* member(HostObject* o) const {
        const Member* m = resolve(o);
        if (!m)
            fail("Unknown member '" + spelling + "' of " +
                 (o->hostClass() ? o->hostClass()->name() : "object"));
        return m;
    }
    Value eval(Exec& x) const override {
        Value hold = obj->eval(x);
        HostObject* o = objectOf(*this, hold, spelling);
        const Member* m = resolve(o);
        // A name of free with no matching member and no parentheses evaluates to nil and does
        // nothing.
        if (!m && name == "free" && !hasParens) return Value(); // lifetime is reference counted
        if (!m) member(o);
        switch (m->kind) {
        case Member::Event:
            if (hasParens || !index.empty()) fail("'" + spelling + "' is an event, not a method");
            return o->event(name);
        case Member::Property: {
            if (!m->readable) fail("Property '" + spelling + "' cannot be read");
            if (hasParens) fail("'" + spelling + "' is a property, not a method");
            Value v = callNative(*this, *x.e, m->get, o, nullptr, 0);
            // A plain property whose value is an array or string can be indexed. Each index in
            // turn goes through elementOf, so p[1][2] indexes twice.
            for (auto& i : index) v = elementOf(*this, v, i->eval(x));
            return v;
        }
        case Member::Indexed: {
            if (!m->readable) fail("Property '" + spelling + "' cannot be read");
            if (index.empty()) fail("Index expected for property '" + spelling + "'");
            std::vector<Value> argv;
            // An indexed property passes its evaluated indices to the getter as the arguments.
            for (auto& i : index) argv.push_back(i->eval(x));
            return callNative(*this, *x.e, m->get, o, argv.data(), argv.size());
        }
        case Member::Method: {
            if (!index.empty()) fail("'" + spelling + "' is a method, not a property");
            checkCount(*m, args.size());
            std::vector<Value> argv(args.size());
            Pins pins;
            // A mask of 0 means every method argument is passed by value.
            evalArgs(x, args, 0, argv.data(), pins);
            return callNative(*this, *x.e, m->get, o, argv.data(), argv.size());
        }
        }
        return Value();
    }
    void checkCount(const Member& m, size_t n) const {
        if (static_cast<int>(n) < m.minArgs || static_cast<int>(n) > m.maxArgs)
            fail("Wrong number of arguments for '" + spelling + "'");
    }
    bool addressable() const override { return false; }
    Value* ref(Exec&, HeapObj**) const override { fail("'" + spelling + "' is no variable"); }
    // Unlike eval, assign never caches free: an unknown member always fails.
    void assign(Exec& x, Value v) const override {
        Value hold = obj->eval(x);
        HostObject* o = objectOf(*this, hold, spelling);
        const Member* m = member(o);
        switch (m->kind) {
        case Member::Event:
            if (v.type() != Type::Routine && v.type() != Type::Nil)
                fail("Event '" + spelling + "' needs a procedure");
            // Assigning nil is accepted here, so an event handler can be cleared.
            o->setEvent(name, v);
            return;
        case Member::Property: {
            if (!index.empty())
                fail("An element of property '" + spelling + "' cannot be assigned");
            if (!m->set) fail("Property '" + spelling + "' is read-only");
            callNative(*this, *x.e, m->set, o, &v, 1);
            return;
        }
        case Member::Indexed: {
            if (index.empty()) fail("Index expected for property '" + spelling + "'");
            if (!m->set) fail("Property '" + spelling + "' is read-only");
            std::vector<Value> argv;
            for (auto& i : index) argv.push_back(i->eval(x));
            // The setter receives the indices first and the new value as the last argument.
            argv.push_back(std::move(v));
            callNative(*this, *x.e, m->set, o, argv.data(), argv.size());
            return;
        }
        case Member::Method:
            fail("Cannot assign to method '" + spelling + "'");
        }
    }
};

struct ConstructExpr final : Expr {
    const HostClass* cls;
    std::vector<ExprP> args;
    Value eval(Exec& x) const override {
        // The constructor's get is called with no self; whatever it returns is the new object.
        const Member* c = cls->ctor();
        std::vector<Value> argv(args.size());
        Pins pins;
        evalArgs(x, args, 0, argv.data(), pins);
        return callNative(*this, *x.e, c->get, nullptr, argv.data(), argv.size());
    }
};

// TFoo(x): x itself, checked to be a TFoo (or nil).
struct CastExpr final : Expr {
    const HostClass* cls;
    ExprP value;
    Value eval(Exec& x) const override {
        Value v = value->eval(x);
        // Nil passes every cast unchanged.
        if (v.type() == Type::Nil) return v;
        if (v.type() != Type::Object)
            fail(std::string("Object expected but ") + typeName(v.type()) + " found",
                 "EConvertError");
        const HostClass* c = v.toObject()->hostClass();
        // An object whose hostClass is null fails the cast, just as one that does not inherit from
        // cls does.
        if (!c || !c->inherits(cls))
            fail("Invalid class typecast to " + cls->name(), "EInvalidCast");
        // A successful cast returns the same object; nothing is converted.
        return v;
    }
    bool mayRunScript() const override { return value->mayRunScript(); }
};

struct ArrayLit final : Expr {
    std::vector<ExprP> items;
    Value eval(Exec& x) const override {
        std::vector<Value> v;
        v.reserve(items.size());
        for (auto& i : items) v.push_back(i->eval(x));
        // An array literal is always built with a low bound of 0.
        return Value::array(0, std::move(v));
    }
    bool isConst() const override {
        for (auto& i : items)
            if (!i->isConst()) return false;
        return true;
    }
    bool mayRunScript() const override {
        for (auto& i : items)
            if (i->mayRunScript()) return true;
        return false;
    }
};

// [a, b..c] with a range in it: a set.
struct SetLit final : Expr {
    std::vector<std::pair<ExprP, ExprP>> items; // second is null for a single value
    // Accepts an Integer or Char, or a one-character String by its byte value.
    static int64_t ordinal(const Expr& e, const Value& v) {
        if (v.type() == Type::Int || v.type() == Type::Char) return v.rawInt();
        if (v.type() == Type::Str && v.rawStr().size() == 1)
            return static_cast<unsigned char>(v.rawStr()[0]);
        e.fail(std::string("Ordinal set element expected but ") + typeName(v.type()) + " found",
               "EConvertError");
    }
    static void check(const Expr& e, int64_t o) {
        if (o < 0 || o >= kSetSize)
            e.fail("Set element " + std::to_string(o) + " out of range 0..255", "ERangeError");
    }
    Value eval(Exec& x) const override {
        SetBits bits;
        for (auto& [lo, hi] : items) {
            int64_t a = ordinal(*lo, lo->eval(x));
            if (!hi) {
                check(*lo, a);
                bits.set(static_cast<size_t>(a));
                continue;
            }
            int64_t b = ordinal(*hi, hi->eval(x));
            // A reversed range such as 3..1 adds nothing and is skipped before any range check.
            // 250..300 fails on 300.
            if (b < a) continue;
            check(*lo, a);
            check(*hi, b);
            for (int64_t i = a; i <= b; ++i) bits.set(static_cast<size_t>(i));
        }
        return Value::set(bits);
    }
    bool isConst() const override {
        for (auto& [lo, hi] : items)
            if (!lo->isConst() || (hi && !hi->isConst())) return false;
        return true;
    }
    bool mayRunScript() const override {
        for (auto& [lo, hi] : items)
            if (lo->mayRunScript() || (hi && hi->mayRunScript())) return true;
        return false;
    }
};

// x in [a, b..c] or x in someArray.
struct InExpr final : Expr {
    ExprP v;
    std::vector<std::pair<ExprP, ExprP>> items; // second is null for a single value
    ExprP arr;
    Value eval(Exec& x) const override {
        Value a = v->eval(x);
        try {
            if (arr) {
                Value s = arr->eval(x);
                if (s.type() == Type::Set) {
                    // Sentinel: o is -1 when the value is not an Integer or Char. A one-character
                    // String is then tried as well.
                    int64_t o = a.type() == Type::Int || a.type() == Type::Char ? a.rawInt() : -1;
                    if (o < 0 && a.type() == Type::Str && a.rawStr().size() == 1)
                        o = static_cast<unsigned char>(a.rawStr()[0]);
                    // A negative Integer is not an error. It stays below 0, so the result is
                    // false, just as for an ordinal of kSetSize or more.
                    if (o < 0 && a.type() != Type::Int)
                        fail(std::string("Ordinal expected before 'in' but ") + typeName(a.type()) +
                                 " found",
                             "EConvertError");
                    return Value::boolean(o >= 0 && o < kSetSize &&
                                          s.rawSet().test(static_cast<size_t>(o)));
                }
                if (s.type() != Type::Array) fail("Set or array expected after 'in'");
                // Array membership compares each item with equalValues and stops at the first
                // match.
                for (auto& it : s.rawArray()->items)
                    if (equalValues(a, it)) return Value::boolean(true);
                return Value::boolean(false);
            }
            for (auto& [lo, hi] : items) {
                Value l = lo->eval(x);
                if (!hi) {
                    if (equalValues(a, l)) return Value::boolean(true);
                    continue;
                }
                Value h = hi->eval(x);
                int c1 = compareValues(a, l), c2 = compareValues(a, h);
                // Treats compareValues as returning -1, 0 or 1. The value is in l..h when it is at
                // least l and at most h; a range such as 'a'..'z' matches 'q'.
                if ((c1 == 0 || c1 == 1) && (c2 == 0 || c2 == -1)) return Value::boolean(true);
            }
        } catch (Error& e) {
            place(e);
            throw;
        }
        return Value::boolean(false);
    }
};

} // namespace kalvo::script::compiled
