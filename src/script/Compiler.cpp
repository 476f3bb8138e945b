#include "script/Compiler.h"

#include "script/Lexer.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

namespace kalvo::script {

void unpin(HeapObj* h) {
    if (--h->pins == 0 && h->refs == 0) delete h;
}

namespace {

constexpr int kMaxNesting = 200;    // statements/expressions inside each other
constexpr int kMaxExprDepth = 1000; // operators chained in one expression

// Releases the pins a call took on arrays holding its var arguments.
struct Pins {
    HeapObj* list[8];
    std::vector<HeapObj*> more;
    size_t n = 0;
    void add(HeapObj* h) {
        if (n < 8)
            list[n++] = h;
        else
            more.push_back(h);
    }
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
    Value* frame(Exec& x) const {
        Value* f = x.locals;
        for (int i = 0; i < hops; ++i) f = f[0].rawRef();
        return f;
    }
    Value* ref(Exec& x, HeapObj**) const override {
        Value* v = &frame(x)[slot];
        return byRef ? v->rawRef() : v;
    }
    Value eval(Exec& x) const override { return *ref(x, nullptr); }
    void assign(Exec& x, Value v) const override { *ref(x, nullptr) = std::move(v); }
    bool mayRunScript() const override { return false; }
};

bool sameVariable(const Expr* a, const Expr* b) {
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
    void prepare() {
        lo.setup(l.get(), !r->mayRunScript());
        ro.setup(r.get(), true);
    }
    Value eval(Exec& x) const override {
        Value ta, tb;
        const Value& a = lo.get(l, x, ta);
        const Value& b = ro.get(r, x, tb);
        if (a.type() == Type::Int && b.type() == Type::Int) {
            const int64_t p = a.rawInt(), q = b.rawInt();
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

// Boolean and/or evaluate their right side only when needed; on Integers
// they are bitwise and evaluate both.
template <bool isAnd> struct LogicExpr final : Expr {
    ExprP l, r;
    Value eval(Exec& x) const override {
        Value a = l->eval(x);
        if (a.type() == Type::Bool) {
            if (a.rawBool() != isAnd) return a;
            Value b = r->eval(x);
            if (b.type() != Type::Bool) mismatch(a, b);
            return b;
        }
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

int64_t indexOf(const Node& n, const Value& i) {
    if (i.type() == Type::Int) return i.rawInt();
    if (i.type() == Type::Char) return i.rawChar();
    n.fail(std::string("Ordinal index expected but ") + typeName(i.type()) + " found",
           "EConvertError");
}

// Element i of an array or character i of a string.
Value elementOf(const Node& n, const Value& b, const Value& iv) {
    int64_t i = indexOf(n, iv);
    if (b.type() == Type::Str) {
        const std::string& s = b.rawStr();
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
    LValue* baseLV() const { return static_cast<LValue*>(base.get()); }
    bool addressable() const override {
        auto* lv = dynamic_cast<LValue*>(base.get());
        return lv && lv->addressable();
    }
    Value* ref(Exec& x, HeapObj** pin) const override {
        Value* p = baseLV()->ref(x, nullptr);
        int64_t i = indexOf(*this, index->eval(x));
        if (p->type() != Type::Array) {
            if (p->type() == Type::Str)
                fail("A character of a string cannot be passed as a variable");
            fail(std::string("Array expected but ") + typeName(p->type()) + " found",
                 "EConvertError");
        }
        ArrObj& a = p->mutableArray();
        int64_t k = i - a.low;
        if (k < 0 || static_cast<uint64_t>(k) >= a.items.size())
            fail("Array index " + std::to_string(i) + " out of range", "ERangeError");
        if (pin) {
            ++a.pins;
            *pin = &a;
        }
        return &a.items[static_cast<size_t>(k)];
    }
    void assign(Exec& x, Value v) const override {
        Value* p = baseLV()->ref(x, nullptr);
        if (p->type() == Type::Str) {
            int64_t i = indexOf(*this, index->eval(x));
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
        if (b.type() != Type::Array || index >= b.rawArray()->items.size())
            fail(std::string("Record expected but ") + typeName(b.type()) + " found",
                 "EConvertError");
        return b.rawArray()->items[index];
    }
    bool addressable() const override {
        auto* lv = dynamic_cast<LValue*>(base.get());
        return lv && lv->addressable();
    }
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

Value callNative(const Node& n, Engine& e, const NativeFn& fn, HostObject* self, Value* argv,
                 size_t argc) {
    CallContext ctx(e, self, argv, argc);
    try {
        return fn(ctx);
    } catch (Error& err) {
        n.place(err);
        throw;
    }
}

// Evaluates call arguments into argv; var arguments become references.
void evalArgs(Exec& x, const std::vector<ExprP>& args, uint32_t varMask, Value* argv, Pins& pins) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (i < 32 && (varMask >> i & 1)) {
            HeapObj* pin = nullptr;
            Value* t = static_cast<LValue*>(args[i].get())->ref(x, &pin);
            if (pin) pins.add(pin);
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
    Value eval(Exec& x) const override {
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
        for (auto& [i, range] : narrow) {
            Value* t = argv[i].rawRef();
            if (t->type() == Type::Int) *t = Value::integer(wrapInt(t->rawInt(), range));
        }
        return r;
    }
    bool mayRunScript() const override {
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
        Frame f(e, static_cast<size_t>(r->nlocals));
        if (hops >= 0) {
            Value* parent = x.locals;
            for (int i = 0; i < hops; ++i) parent = parent[0].rawRef();
            f.p[0] = Value::ref(parent);
        }
        Pins pins;
        for (size_t i = 0; i < args.size(); ++i) {
            const Param& p = r->params[i];
            if (p.byRef) {
                HeapObj* pin = nullptr;
                Value* t = static_cast<LValue*>(args[i].get())->ref(x, &pin);
                if (pin) pins.add(pin);
                f.p[p.slot] = Value::ref(t);
            } else {
                Value v = args[i]->eval(x);
                coerce(v, StoreKind(p.type));
                f.p[p.slot] = std::move(v);
            }
        }
        for (size_t i = args.size(); i < r->params.size(); ++i)
            f.p[r->params[i].slot] = r->params[i].defaultValue;
        return e.enter(*r, f.p, *this);
    }
};

struct RoutineRef final : Expr {
    Value v;
    Value eval(Exec&) const override { return v; }
    bool mayRunScript() const override { return false; }
};

HostObject* objectOf(const Node& n, const Value& v, const std::string& member) {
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
            for (auto& i : index) v = elementOf(*this, v, i->eval(x));
            return v;
        }
        case Member::Indexed: {
            if (!m->readable) fail("Property '" + spelling + "' cannot be read");
            if (index.empty()) fail("Index expected for property '" + spelling + "'");
            std::vector<Value> argv;
            for (auto& i : index) argv.push_back(i->eval(x));
            return callNative(*this, *x.e, m->get, o, argv.data(), argv.size());
        }
        case Member::Method: {
            if (!index.empty()) fail("'" + spelling + "' is a method, not a property");
            checkCount(*m, args.size());
            std::vector<Value> argv(args.size());
            Pins pins;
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
    void assign(Exec& x, Value v) const override {
        Value hold = obj->eval(x);
        HostObject* o = objectOf(*this, hold, spelling);
        const Member* m = member(o);
        switch (m->kind) {
        case Member::Event:
            if (v.type() != Type::Routine && v.type() != Type::Nil)
                fail("Event '" + spelling + "' needs a procedure");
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
        if (v.type() == Type::Nil) return v;
        if (v.type() != Type::Object)
            fail(std::string("Object expected but ") + typeName(v.type()) + " found",
                 "EConvertError");
        const HostClass* c = v.toObject()->hostClass();
        if (!c || !c->inherits(cls))
            fail("Invalid class typecast to " + cls->name(), "EInvalidCast");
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
                    int64_t o = a.type() == Type::Int || a.type() == Type::Char ? a.rawInt() : -1;
                    if (o < 0 && a.type() == Type::Str && a.rawStr().size() == 1)
                        o = static_cast<unsigned char>(a.rawStr()[0]);
                    if (o < 0 && a.type() != Type::Int)
                        fail(std::string("Ordinal expected before 'in' but ") + typeName(a.type()) +
                                 " found",
                             "EConvertError");
                    return Value::boolean(o >= 0 && o < kSetSize &&
                                          s.rawSet().test(static_cast<size_t>(o)));
                }
                if (s.type() != Type::Array) fail("Set or array expected after 'in'");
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
                if ((c1 == 0 || c1 == 1) && (c2 == 0 || c2 == -1)) return Value::boolean(true);
            }
        } catch (Error& e) {
            place(e);
            throw;
        }
        return Value::boolean(false);
    }
};

// ----------------------------------------------------------------- statements

bool condition(const Expr& e, Exec& x) {
    Value v = e.eval(x);
    if (v.type() == Type::Bool) return v.rawBool();
    e.fail(std::string("Boolean expected but ") + typeName(v.type()) + " found", "EConvertError");
}

struct Block final : Stmt {
    std::vector<StmtP> list;
    Flow exec(Exec& x) const override {
        for (auto& s : list) {
            tick(x);
            Flow f;
            try {
                f = s->exec(x);
            } catch (Error& e) {
                s->place(e);
                throw;
            }
            if (f != Flow::Next) return f;
        }
        return Flow::Next;
    }
};

struct AssignStmt final : Stmt {
    std::unique_ptr<LValue> target;
    ExprP value;
    StoreKind kind;
    Flow exec(Exec& x) const override {
        try {
            Value v = value->eval(x);
            coerce(v, kind);
            target->assign(x, std::move(v));
        } catch (Error& e) {
            place(e);
            throw;
        }
        return Flow::Next;
    }
};

struct LocalAssign final : Stmt {
    int slot;
    ExprP value;
    Flow exec(Exec& x) const override {
        x.locals[slot] = value->eval(x);
        return Flow::Next;
    }
};

struct GlobalAssign final : Stmt {
    int slot;
    ExprP value;
    Flow exec(Exec& x) const override {
        x.e->globals_[slot] = value->eval(x);
        return Flow::Next;
    }
};

// s := s + a + b ... appends in place when s holds a string nobody else
// shares, instead of copying the whole string every time round a loop. The
// pieces run no script code, so they cannot change s meanwhile.
struct AppendStmt final : Stmt {
    std::unique_ptr<LValue> target;
    std::vector<ExprP> pieces;
    StoreKind kind;
    static void append(std::string& s, const Value& v) {
        if (v.type() == Type::Char) {
            s.push_back(static_cast<char>(v.rawChar()));
        } else {
            const std::string& t = v.rawStr();
            if (t.size() == 1)
                s.push_back(t[0]);
            else
                s.append(t);
        }
    }
    Flow exec(Exec& x) const override {
        Value* slot = target->ref(x, nullptr);
        if (slot->type() == Type::Str && pieces.size() == 1) {
            Value v = pieces[0]->eval(x);
            if (v.isText() && slot->type() == Type::Str) {
                size_t add = v.type() == Type::Str ? v.rawStr().size() : 1;
                if (slot->rawStr().size() + add > kMaxStringLength)
                    fail("String too long", "EOutOfMemory");
                try {
                    std::string& s = slot->mutableStr();
                    accountMemory(static_cast<int64_t>(add));
                    append(s, v);
                } catch (Error& e) {
                    place(e);
                    throw;
                }
                return Flow::Next;
            }
            Value acc;
            try {
                acc = binaryOp(Op::Add, *slot, v);
                coerce(acc, kind);
            } catch (Error& e) {
                place(e);
                throw;
            }
            *slot = std::move(acc);
            return Flow::Next;
        }
        if (slot->type() == Type::Str && pieces.size() <= 8) {
            Value vals[8];
            size_t add = 0;
            bool text = true;
            for (size_t i = 0; i < pieces.size(); ++i) {
                vals[i] = pieces[i]->eval(x);
                if (vals[i].type() == Type::Str)
                    add += vals[i].rawStr().size();
                else if (vals[i].type() == Type::Char)
                    add += 1;
                else
                    text = false;
            }
            slot = target->ref(x, nullptr);
            if (text && slot->type() == Type::Str) {
                if (slot->rawStr().size() + add > kMaxStringLength)
                    fail("String too long", "EOutOfMemory");
                std::string& s = slot->mutableStr();
                try {
                    accountMemory(static_cast<int64_t>(add));
                } catch (Error& e) {
                    place(e);
                    throw;
                }
                for (size_t i = 0; i < pieces.size(); ++i) append(s, vals[i]);
                return Flow::Next;
            }
            Value acc = *slot;
            try {
                for (size_t i = 0; i < pieces.size(); ++i) acc = binaryOp(Op::Add, acc, vals[i]);
                coerce(acc, kind);
            } catch (Error& e) {
                place(e);
                throw;
            }
            *slot = std::move(acc);
            return Flow::Next;
        }
        Value acc = *slot;
        try {
            for (auto& p : pieces) {
                Value v = p->eval(x);
                acc = binaryOp(Op::Add, acc, v);
            }
            coerce(acc, kind);
        } catch (Error& e) {
            place(e);
            throw;
        }
        *target->ref(x, nullptr) = std::move(acc);
        return Flow::Next;
    }
};

struct ExprStmt final : Stmt {
    ExprP e;
    Flow exec(Exec& x) const override {
        e->eval(x);
        return Flow::Next;
    }
};

struct IfStmt final : Stmt {
    ExprP cond;
    StmtP then, otherwise;
    Flow exec(Exec& x) const override {
        if (condition(*cond, x)) return then ? then->exec(x) : Flow::Next;
        return otherwise ? otherwise->exec(x) : Flow::Next;
    }
};

struct WhileStmt final : Stmt {
    ExprP cond;
    StmtP body;
    Flow exec(Exec& x) const override {
        while (true) {
            tick(x);
            if (!condition(*cond, x)) break;
            if (!body) continue;
            Flow f = body->exec(x);
            if (f == Flow::Break) break;
            if (f == Flow::Exit) return f;
        }
        return Flow::Next;
    }
};

struct RepeatStmt final : Stmt {
    ExprP cond;
    StmtP body;
    Flow exec(Exec& x) const override {
        while (true) {
            tick(x);
            Flow f = body->exec(x);
            if (f == Flow::Break) break;
            if (f == Flow::Exit) return f;
            if (condition(*cond, x)) break;
        }
        return Flow::Next;
    }
};

struct ForStmt final : Stmt {
    std::unique_ptr<LValue> var;
    ExprP from, to;
    bool down = false;
    StmtP body;
    Flow exec(Exec& x) const override {
        Value a = from->eval(x);
        Value b = to->eval(x);
        coerce(a, Kind::Char); // 'a' to 'z'
        coerce(b, Kind::Char);
        bool chars = a.type() == Type::Char;
        if ((a.type() != Type::Int && !chars) ||
            (b.type() != a.type() && !(chars && b.type() == Type::Char)))
            fail(std::string("Ordinal bounds expected in 'for' but ") + typeName(a.type()) +
                     " and " + typeName(b.type()) + " found",
                 "EConvertError");
        int64_t i = chars ? a.rawChar() : a.rawInt();
        int64_t last = chars ? b.rawChar() : b.rawInt();
        if (down ? i < last : i > last) return Flow::Next;
        Value* v = var->ref(x, nullptr);
        while (true) {
            *v = chars ? Value::character(static_cast<unsigned char>(i)) : Value::integer(i);
            tick(x);
            if (body) {
                Flow f = body->exec(x);
                if (f == Flow::Break) break;
                if (f == Flow::Exit) return f;
            }
            if (i == last) break;
            i += down ? -1 : 1;
        }
        return Flow::Next;
    }
};

struct CaseStmt final : Stmt {
    struct Branch {
        std::vector<std::pair<Value, Value>> labels; // second is nil for a single value
        std::vector<bool> ranges;
        StmtP body;
    };
    ExprP selector;
    std::vector<Branch> branches;
    StmtP otherwise;
    Flow exec(Exec& x) const override {
        Value v = selector->eval(x);
        try {
            for (auto& b : branches) {
                for (size_t i = 0; i < b.labels.size(); ++i) {
                    auto& [lo, hi] = b.labels[i];
                    bool hit;
                    if (!b.ranges[i]) {
                        hit = equalValues(v, lo);
                    } else {
                        int c1 = compareValues(v, lo), c2 = compareValues(v, hi);
                        hit = (c1 == 0 || c1 == 1) && (c2 == 0 || c2 == -1);
                    }
                    if (hit) return b.body ? b.body->exec(x) : Flow::Next;
                }
            }
        } catch (Error& e) {
            selector->place(e);
            throw;
        }
        return otherwise ? otherwise->exec(x) : Flow::Next;
    }
};

struct LoopJump final : Stmt {
    Flow flow;
    Flow exec(Exec&) const override { return flow; }
};

struct ExitStmt final : Stmt {
    int resultSlot = -1;
    ExprP value;
    StoreKind kind;
    Flow exec(Exec& x) const override {
        if (value) {
            Value v = value->eval(x);
            coerce(v, kind);
            x.locals[resultSlot] = std::move(v);
        }
        return Flow::Exit;
    }
};

struct WithStmt final : Stmt {
    std::vector<std::pair<int, ExprP>> objects; // hidden slot, object
    StmtP body;
    Flow exec(Exec& x) const override {
        for (auto& [slot, e] : objects) {
            Value v = e->eval(x);
            if (v.type() != Type::Object) e->fail("'with' needs an object");
            x.locals[slot] = std::move(v);
        }
        return body ? body->exec(x) : Flow::Next;
    }
};

struct TryExcept final : Stmt {
    struct Handler {
        const HostClass* cls;
        int slot = -1;
        StmtP body;
    };
    StmtP body;
    std::vector<Handler> handlers;
    StmtP handlerBlock; // `except stmts end` without `on`, or the `else` part
    const HostClass* exceptionClass = nullptr;
    Engine* engine = nullptr;

    Flow exec(Exec& x) const override {
        try {
            return body->exec(x);
        } catch (Error& err) {
            const HostClass* thrown = engine->findClass(err.className);
            if (!thrown) thrown = exceptionClass;
            for (auto& h : handlers) {
                if (!thrown->inherits(h.cls)) continue;
                if (h.slot >= 0) {
                    auto obj = std::make_shared<ExceptionObject>(thrown);
                    obj->message = err.message;
                    x.locals[h.slot] = Value::object(obj);
                }
                return h.body ? h.body->exec(x) : Flow::Next;
            }
            if (handlers.empty() || handlerBlock)
                return handlerBlock ? handlerBlock->exec(x) : Flow::Next;
            throw;
        }
    }
};

struct TryFinally final : Stmt {
    StmtP body, fin;
    Flow exec(Exec& x) const override {
        Flow f;
        try {
            f = body->exec(x);
        } catch (...) {
            fin->exec(x);
            throw;
        }
        Flow g = fin->exec(x);
        return g != Flow::Next ? g : f;
    }
};

struct RaiseStmt final : Stmt {
    ExprP value; // null: re-raise the exception being handled
    Flow exec(Exec& x) const override {
        if (!value) throw;
        Value v = value->eval(x);
        if (v.type() == Type::Object) {
            HostObject* o = v.toObject();
            if (auto* ex = dynamic_cast<ExceptionObject*>(o))
                throw Error(ex->message, ex->hostClass()->name(), row, col);
        }
        if (v.isText()) throw Error(v.toString(), "Exception", row, col);
        fail("Exception object expected after 'raise'");
    }
};

// ------------------------------------------------------------------- compiler

struct Sym {
    enum K {
        Local,
        RefParam,
        Global,
        Const,
        Routine,
        Native,
        Object,
        Class,
        TypeName,
        Result,
        Outer, // a local or parameter of an enclosing routine
    };
    K k = Const;
    int slot = 0;
    int hops = 0;          // Outer: frames out
    bool outerRef = false; // Outer: the variable is a var parameter there
    Value value;
    kalvo::script::Routine* routine = nullptr;
    std::shared_ptr<NativeRoutine> native;
    const HostClass* cls = nullptr;
    TypeSpec type;
};

class Compiler {
public:
    Compiler(Engine& e, const std::map<std::string, Value>& consts,
             const std::map<std::string, const HostClass*>& classes)
        : e_(e), consts_(consts), classes_(classes) {}

    std::unique_ptr<Program> compile(const std::string& src) {
        try {
            toks_ = tokenize(src);
        } catch (const LexError& le) {
            throw CompileError{le.message, le.row, le.col};
        }
        prog_ = std::make_unique<Program>();
        exceptionClass_ = e_.findClass("Exception");
        parseProgram();
        return std::move(prog_);
    }

private:
    // ---- tokens
    const Token& cur() const { return toks_[pos_]; }
    const Token& peek(size_t k = 1) const { return toks_[std::min(pos_ + k, toks_.size() - 1)]; }
    bool is(Tok t) const { return cur().kind == t; }
    bool accept(Tok t) {
        if (!is(t)) return false;
        next();
        return true;
    }
    void next() {
        if (pos_ + 1 < toks_.size()) ++pos_;
    }
    [[noreturn]] void error(const std::string& msg, const Token& t) const {
        throw CompileError{msg, t.row, t.col};
    }
    [[noreturn]] void error(const std::string& msg) const { error(msg, cur()); }
    std::string describe(const Token& t) const {
        switch (t.kind) {
        case Tok::Ident:
            return "'" + t.spelling + "'";
        case Tok::String:
            return "string constant";
        case Tok::Int:
        case Tok::Float:
            return "number";
        default:
            return tokName(t.kind);
        }
    }
    void expect(Tok t) {
        if (!accept(t))
            error(std::string(tokName(t)) + " expected but " + describe(cur()) + " found");
    }
    std::string ident() {
        if (!is(Tok::Ident)) error("Identifier expected but " + describe(cur()) + " found");
        std::string s = cur().text;
        next();
        return s;
    }
    template <class T> std::unique_ptr<T> make(const Token& at) {
        auto n = std::make_unique<T>();
        n->row = at.row;
        n->col = at.col;
        return n;
    }
    struct Nest {
        explicit Nest(Compiler& c) : c(c) {
            if (++c.nesting_ > kMaxNesting) c.error("Program nested too deeply");
        }
        ~Nest() { --c.nesting_; }
        Compiler& c;
    };

    // ---- scopes
    // The routines being compiled, outermost first; each has its own names.
    struct Scope {
        kalvo::script::Routine* r;
        std::unordered_map<std::string, Sym> locals;
        std::vector<StmtP> pendingInits;
    };
    bool inRoutine() const { return !scopes_.empty(); }
    int level() const { return static_cast<int>(scopes_.size()) - 1; }
    std::unordered_map<std::string, Sym>& locals() { return scopes_.back().locals; }
    int newLocal() { return routine_->nlocals++; }
    void declare(std::unordered_map<std::string, Sym>& scope, const std::string& name, Sym s,
                 const Token& at) {
        if (scope.count(name)) error("Identifier redeclared: '" + name + "'", at);
        scope[name] = std::move(s);
    }
    std::unordered_map<std::string, Sym>& scope() { return inRoutine() ? locals() : globals_; }

    const Sym* lookup(const std::string& name) {
        for (auto it = handlerVars_.rbegin(); it != handlerVars_.rend(); ++it)
            if (it->first == name) return &it->second;
        for (size_t i = scopes_.size(); i-- > 0;) {
            auto it = scopes_[i].locals.find(name);
            if (it == scopes_[i].locals.end()) continue;
            const Sym& found = it->second;
            const int hops = static_cast<int>(scopes_.size() - 1 - i);
            if (hops == 0 ||
                (found.k != Sym::Local && found.k != Sym::RefParam && found.k != Sym::Result))
                return &found;
            Sym o = found;
            o.k = Sym::Outer;
            o.hops = hops;
            o.outerRef = found.k == Sym::RefParam;
            return &outerSyms_.emplace_back(std::move(o));
        }
        auto it = globals_.find(name);
        if (it != globals_.end()) return &it->second;
        // Host names are looked up on demand.
        auto& natives = e_.natives();
        if (auto n = natives.find(name); n != natives.end()) {
            Sym s;
            s.k = Sym::Native;
            s.native = n->second;
            return &(hostSyms_[name] = s);
        }
        if (auto o = e_.objects().find(name); o != e_.objects().end()) {
            Sym s;
            s.k = Sym::Object;
            s.value = Value::object(o->second);
            s.cls = o->second->hostClass();
            return &(hostSyms_[name] = s);
        }
        if (auto c = classes_.find(name); c != classes_.end()) {
            Sym s;
            s.k = Sym::Class;
            s.cls = c->second;
            return &(hostSyms_[name] = s);
        }
        if (auto c = consts_.find(name); c != consts_.end()) {
            Sym s;
            s.k = Sym::Const;
            s.value = c->second;
            return &(hostSyms_[name] = s);
        }
        return nullptr;
    }

    // ---- types
    std::optional<TypeSpec> builtinType(const std::string& n) {
        static const std::unordered_map<std::string, Kind> k{
            {"integer", Kind::Int},       {"int64", Kind::Int},       {"cardinal", Kind::Int},
            {"longint", Kind::Int},       {"longword", Kind::Int},    {"word", Kind::Int},
            {"byte", Kind::Int},          {"smallint", Kind::Int},    {"shortint", Kind::Int},
            {"uint64", Kind::Int},        {"nativeint", Kind::Int},   {"dword", Kind::Int},
            {"double", Kind::Double},     {"real", Kind::Double},     {"single", Kind::Double},
            {"extended", Kind::Double},   {"currency", Kind::Double}, {"tdatetime", Kind::Double},
            {"boolean", Kind::Bool},      {"char", Kind::Char},       {"ansichar", Kind::Char},
            {"widechar", Kind::Char},     {"string", Kind::Str},      {"ansistring", Kind::Str},
            {"widestring", Kind::Str},    {"shortstring", Kind::Str}, {"unicodestring", Kind::Str},
            {"rawbytestring", Kind::Str}, {"variant", Kind::Any},     {"olevariant", Kind::Any},
            {"pointer", Kind::Any},       {"tobject", Kind::Object},
        };
        static const std::unordered_map<std::string, IntRange> ranges{
            {"integer", IntRange::Int32},   {"longint", IntRange::Int32},
            {"cardinal", IntRange::UInt32}, {"longword", IntRange::UInt32},
            {"dword", IntRange::UInt32},    {"word", IntRange::UInt16},
            {"smallint", IntRange::Int16},  {"byte", IntRange::UInt8},
            {"shortint", IntRange::Int8},
        };
        auto it = k.find(n);
        if (it == k.end()) return std::nullopt;
        TypeSpec t;
        t.kind = it->second;
        if (auto r = ranges.find(n); r != ranges.end()) t.range = r->second;
        return t;
    }

    // The ordinal values a type holds, when it is an ordinal type.
    static std::optional<std::pair<int64_t, int64_t>> ordinalBounds(const TypeSpec& t) {
        if (t.kind == Kind::Char) return std::pair<int64_t, int64_t>{0, 255};
        if (t.kind == Kind::Bool) return std::pair<int64_t, int64_t>{0, 1};
        if (t.kind != Kind::Int) return std::nullopt;
        if (t.enumType)
            return std::pair<int64_t, int64_t>{0,
                                               static_cast<int64_t>(t.enumType->names.size()) - 1};
        switch (t.range) {
        case IntRange::Int64:
            return std::pair<int64_t, int64_t>{INT64_MIN, INT64_MAX};
        case IntRange::Int32:
            return std::pair<int64_t, int64_t>{INT32_MIN, INT32_MAX};
        case IntRange::UInt32:
            return std::pair<int64_t, int64_t>{0, UINT32_MAX};
        case IntRange::Int16:
            return std::pair<int64_t, int64_t>{INT16_MIN, INT16_MAX};
        case IntRange::UInt16:
            return std::pair<int64_t, int64_t>{0, UINT16_MAX};
        case IntRange::Int8:
            return std::pair<int64_t, int64_t>{INT8_MIN, INT8_MAX};
        case IntRange::UInt8:
            return std::pair<int64_t, int64_t>{0, UINT8_MAX};
        }
        return std::nullopt;
    }

    // (Red, Green, Blue): each name becomes a constant of the new type.
    TypeSpec parseEnum(const Token& at) {
        auto info = std::make_shared<EnumInfo>();
        info->name = pendingTypeName_.empty() ? "enumeration" : pendingTypeName_;
        TypeSpec t;
        t.kind = Kind::Int;
        std::vector<std::pair<std::string, Token>> names;
        do {
            Token nt = cur();
            names.push_back({ident(), nt});
            info->names.push_back(nt.spelling);
        } while (accept(Tok::Comma));
        expect(Tok::RParen);
        if (info->names.size() > static_cast<size_t>(kSetSize))
            error("Too many values in an enumeration", at);
        t.enumType = info;
        for (size_t i = 0; i < names.size(); ++i) {
            Sym s;
            s.k = Sym::Const;
            s.value = Value::integer(static_cast<int64_t>(i));
            s.type = t;
            declare(scope(), names[i].first, s, names[i].second);
        }
        return t;
    }

    // record a, b: Integer; name: string; end
    TypeSpec parseRecord(const Token& at) {
        auto fields = std::make_shared<std::vector<Field>>();
        while (!is(Tok::KwEnd)) {
            std::vector<std::pair<std::string, Token>> names;
            do {
                Token nt = cur();
                names.push_back({ident(), nt});
            } while (accept(Tok::Comma));
            expect(Tok::Colon);
            auto ft = std::make_shared<TypeSpec>(parseType());
            for (auto& [n, nt] : names) {
                for (auto& f : *fields)
                    if (f.name == n) error("Identifier redeclared: '" + nt.spelling + "'", nt);
                fields->push_back({n, ft});
            }
            if (!accept(Tok::Semi)) break;
        }
        expect(Tok::KwEnd);
        if (fields->empty()) error("A record needs at least one field", at);
        TypeSpec t;
        t.kind = Kind::Record;
        t.fields = std::move(fields);
        return t;
    }

    // set of Char, set of TColor, set of 0..31: elements within 0..255.
    TypeSpec parseSet(const Token& at) {
        expect(Tok::KwOf);
        TypeSpec base;
        std::optional<std::pair<int64_t, int64_t>> bounds;
        if (accept(Tok::LParen)) {
            base = parseEnum(at);
            bounds = ordinalBounds(base);
        } else if (is(Tok::Ident) && peek().kind != Tok::DotDot &&
                   (builtinType(cur().text) ||
                    (lookup(cur().text) && lookup(cur().text)->k == Sym::TypeName))) {
            base = parseType();
            bounds = ordinalBounds(base);
        } else {
            int64_t lo = constOrdinal();
            expect(Tok::DotDot);
            int64_t hi = constOrdinal();
            if (hi < lo) error("High bound below low bound", at);
            base.kind = Kind::Int;
            bounds = std::pair<int64_t, int64_t>{lo, hi};
        }
        if (!bounds) error("Ordinal type expected after 'set of'", at);
        if (bounds->first < 0 || bounds->second >= kSetSize)
            error("Sets hold only ordinals 0..255", at);
        TypeSpec t;
        t.kind = Kind::Set;
        t.elem = std::make_shared<TypeSpec>(base);
        return t;
    }

    int64_t constOrdinal() {
        const Token& at = cur();
        ExprP e = parseExpr();
        if (!e->isConst()) error("Constant expression expected", at);
        Value v = constValue(*e);
        if (v.type() == Type::Int) return v.rawInt();
        if (v.type() == Type::Char) return v.rawChar();
        if (v.type() == Type::Str && v.rawStr().size() == 1)
            return static_cast<unsigned char>(v.rawStr()[0]);
        error("Ordinal constant expected", at);
    }

    TypeSpec parseType(uint64_t outer = 1) {
        Nest nest(*this);
        const Token& at = cur();
        if (accept(Tok::KwArray)) {
            if (accept(Tok::KwOf)) {
                if (is(Tok::KwConst)) error("'array of const' is only for host routines");
                TypeSpec t;
                t.kind = Kind::Array;
                t.dynamic = true;
                t.elem = std::make_shared<TypeSpec>(parseType(outer));
                return t;
            }
            expect(Tok::LBracket);
            std::vector<std::pair<int64_t, int64_t>> dims;
            do {
                int64_t lo = constOrdinal();
                expect(Tok::DotDot);
                int64_t hi = constOrdinal();
                if (hi < lo) error("High bound below low bound", at);
                dims.push_back({lo, hi});
            } while (accept(Tok::Comma));
            expect(Tok::RBracket);
            expect(Tok::KwOf);
            uint64_t total = outer;
            for (auto& [lo, hi] : dims) {
                uint64_t n = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) + 1;
                if (n > kMaxArrayLength || total * n > kMaxArrayLength)
                    error("Array too large", at);
                total *= n;
            }
            TypeSpec t = parseType(total);
            for (auto d = dims.rbegin(); d != dims.rend(); ++d) {
                TypeSpec a;
                a.kind = Kind::Array;
                a.low = d->first;
                a.high = d->second;
                a.elem = std::make_shared<TypeSpec>(t);
                t = a;
            }
            return t;
        }
        if (accept(Tok::LParen)) return parseEnum(at);
        if (is(Tok::Ident) && cur().text == "record") {
            next();
            return parseRecord(at);
        }
        if (is(Tok::Ident) && cur().text == "set" && peek().kind == Tok::KwOf) {
            next();
            return parseSet(at);
        }
        if (is(Tok::Ident)) {
            std::string n = ident();
            if (n == "string" && accept(Tok::LBracket)) { // string[20]
                constOrdinal();
                expect(Tok::RBracket);
            }
            if (auto t = builtinType(n)) return *t;
            const Sym* s = lookup(n);
            if (s && s->k == Sym::TypeName) {
                if (s->type.kind == Kind::Array && !s->type.dynamic) {
                    uint64_t count = 1;
                    for (const TypeSpec* p = &s->type; p && p->kind == Kind::Array && !p->dynamic;
                         p = p->elem.get())
                        count *= static_cast<uint64_t>(p->high - p->low + 1);
                    if (outer * count > kMaxArrayLength) error("Array too large", at);
                }
                return s->type;
            }
            if (s && s->k == Sym::Class) {
                TypeSpec t;
                t.kind = Kind::Object;
                t.cls = s->cls;
                return t;
            }
            error("Unknown type '" + at.spelling + "'", at);
        }
        if (is(Tok::KwProcedure) || is(Tok::KwFunction)) error("Procedure types are not supported");
        error("Type expected but " + describe(cur()) + " found");
    }

    // ---- program structure
    void parseProgram() {
        routine_ = &prog_->init;
        prog_->init.name = "<main>";
        auto initBody = std::make_unique<Block>();
        initBlock_ = initBody.get();
        if (accept(Tok::KwProgram) || accept(Tok::KwUnit)) {
            ident();
            expect(Tok::Semi);
        }
        accept(Tok::KwInterface);
        while (true) {
            if (accept(Tok::KwUses)) {
                do ident();
                while (accept(Tok::Comma));
                expect(Tok::Semi);
            } else if (is(Tok::KwConst)) {
                parseConsts();
            } else if (is(Tok::KwVar)) {
                parseVars();
            } else if (is(Tok::KwType)) {
                parseTypes();
            } else if (is(Tok::KwProcedure) || is(Tok::KwFunction)) {
                parseRoutine();
            } else if (accept(Tok::KwImplementation)) {
            } else {
                break;
            }
        }
        if (is(Tok::KwBegin)) {
            const Token& at = cur();
            auto b = parseBlock();
            b->row = at.row;
            b->col = at.col;
            initBlock_->list.push_back(std::move(b));
            if (!accept(Tok::Dot)) expect(Tok::Semi);
        } else if (accept(Tok::KwEnd)) {
            expect(Tok::Dot);
        }
        if (!is(Tok::End)) error("Declaration expected but " + describe(cur()) + " found");
        for (auto& r : prog_->routines)
            if (!r->defined)
                throw CompileError{"Unsatisfied forward declaration: '" + r->name + "'", r->row,
                                   r->col};
        prog_->init.body = std::move(initBody);
    }

    void parseConsts() {
        expect(Tok::KwConst);
        while (is(Tok::Ident)) {
            const Token& at = cur();
            std::string n = ident();
            if (accept(Tok::Colon)) parseType();
            if (!accept(Tok::Eq)) expect(Tok::Eq);
            const Token& vt = cur();
            ExprP e = parseExpr();
            if (!e->isConst()) error("Constant expression expected", vt);
            Sym s;
            s.k = Sym::Const;
            s.value = constValue(*e);
            declare(scope(), n, s, at);
            expect(Tok::Semi);
        }
    }

    void parseTypes() {
        expect(Tok::KwType);
        while (is(Tok::Ident)) {
            const Token& at = cur();
            std::string n = ident();
            expect(Tok::Eq);
            Sym s;
            s.k = Sym::TypeName;
            pendingTypeName_ = at.spelling;
            s.type = parseType();
            pendingTypeName_.clear();
            declare(scope(), n, s, at);
            expect(Tok::Semi);
        }
    }

    void parseVars() {
        expect(Tok::KwVar);
        while (is(Tok::Ident)) {
            std::vector<std::pair<std::string, Token>> names;
            do {
                Token at = cur();
                names.push_back({ident(), at});
            } while (accept(Tok::Comma));
            expect(Tok::Colon);
            TypeSpec t = parseType();
            ExprP init;
            if (accept(Tok::Eq)) init = parseExpr();
            for (auto& [n, at] : names) {
                Sym s;
                s.type = t;
                if (inRoutine()) {
                    s.k = Sym::Local;
                    s.slot = newLocal();
                    routine_->localInits.push_back({s.slot, t});
                } else {
                    s.k = Sym::Global;
                    s.slot = static_cast<int>(prog_->globalTypes.size());
                    prog_->globalTypes.push_back(t);
                    if (prog_->globalTypes.size() > kMaxArrayLength)
                        error("Too many variables", at);
                }
                declare(scope(), n, s, at);
                if (init) {
                    if (names.size() > 1) error("Only one variable can be initialized", at);
                    auto a = make<AssignStmt>(at);
                    a->target = varNode(s, at);
                    a->kind = StoreKind(t);
                    a->value = std::move(init);
                    if (inRoutine())
                        scopes_.back().pendingInits.push_back(std::move(a));
                    else
                        initBlock_->list.push_back(std::move(a));
                }
            }
            expect(Tok::Semi);
        }
    }

    std::unique_ptr<LValue> varNode(const Sym& s, const Token& at) {
        std::unique_ptr<LValue> n;
        if (s.k == Sym::Local || s.k == Sym::Result)
            n = std::make_unique<LocalVar>(s.slot);
        else if (s.k == Sym::Global)
            n = std::make_unique<GlobalVar>(s.slot);
        else if (s.k == Sym::RefParam)
            n = std::make_unique<RefVar>(s.slot);
        else if (s.k == Sym::Outer)
            n = std::make_unique<OuterVar>(s.hops, s.slot, s.outerRef);
        else
            error("Variable expected", at);
        n->row = at.row;
        n->col = at.col;
        if (s.type.kind == Kind::Object) n->staticClass = s.type.cls;
        n->stype = std::make_shared<TypeSpec>(s.type);
        return n;
    }

    void parseRoutine() {
        bool isFunction = is(Tok::KwFunction);
        next();
        const bool nested = inRoutine();
        const Token& at = cur();
        std::string name = ident();
        if (is(Tok::Dot)) error("Methods of classes cannot be declared in scripts");
        std::vector<Param> params;
        int slot = nested ? 1 : 0; // a nested routine's slot 0 links to its parent's frame
        if (accept(Tok::LParen)) {
            if (!is(Tok::RParen)) {
                do {
                    bool byRef = accept(Tok::KwVar) || accept(Tok::KwOut);
                    if (!byRef) accept(Tok::KwConst);
                    std::vector<std::pair<std::string, Token>> names;
                    do {
                        Token pt = cur();
                        names.push_back({ident(), pt});
                    } while (accept(Tok::Comma));
                    TypeSpec t;
                    if (accept(Tok::Colon)) t = parseType();
                    Value def;
                    bool hasDef = false;
                    if (accept(Tok::Eq)) {
                        const Token& dt = cur();
                        ExprP d = parseExpr();
                        if (!d->isConst()) error("Constant expression expected", dt);
                        def = constValue(*d);
                        coerce(def, StoreKind(t));
                        hasDef = true;
                    }
                    for (auto& [n, pt] : names) {
                        for (auto& p : params)
                            if (p.name == n) error("Identifier redeclared: '" + n + "'", pt);
                        Param p;
                        p.name = n;
                        p.byRef = byRef;
                        p.type = t;
                        p.slot = slot++;
                        p.hasDefault = hasDef;
                        p.defaultValue = def;
                        if (byRef && hasDef) error("A var parameter cannot have a default", pt);
                        if (!hasDef && !params.empty() && params.back().hasDefault)
                            error("Parameter '" + n + "' needs a default value", pt);
                        params.push_back(std::move(p));
                    }
                } while (accept(Tok::Semi));
            }
            expect(Tok::RParen);
        }
        TypeSpec resultType;
        if (isFunction) {
            expect(Tok::Colon);
            resultType = parseType();
        }
        expect(Tok::Semi);

        // A forward declaration may come first.
        Routine* r = nullptr;
        if (auto it = scope().find(name); it != scope().end()) {
            if (it->second.k != Sym::Routine || it->second.routine->defined)
                error("Identifier redeclared: '" + at.spelling + "'", at);
            r = it->second.routine;
            if (r->params.size() != params.size() || r->isFunction != isFunction)
                error("Declaration of '" + at.spelling + "' differs from its forward declaration",
                      at);
        } else {
            auto owned = std::make_unique<Routine>();
            r = owned.get();
            r->id = static_cast<int>(prog_->routines.size());
            r->name = at.spelling;
            r->row = at.row;
            r->col = at.col;
            r->level = static_cast<int>(scopes_.size());
            prog_->routines.push_back(std::move(owned));
            if (!nested) prog_->byName[name] = r;
            Sym s;
            s.k = Sym::Routine;
            s.routine = r;
            scope()[name] = s;
        }
        r->isFunction = isFunction;
        r->params = params;
        r->resultType = resultType;
        if (is(Tok::Ident) && cur().text == "forward") {
            next();
            expect(Tok::Semi);
            return;
        }
        r->defined = true;
        // Body: its own scope with the parameters, Result and locals.
        routine_ = r;
        scopes_.push_back({r, {}, {}});
        r->nlocals = slot;
        for (auto& p : r->params) {
            Sym s;
            s.k = p.byRef ? Sym::RefParam : Sym::Local;
            s.slot = p.slot;
            s.type = p.type;
            locals()[p.name] = s;
        }
        if (isFunction) {
            Sym s;
            s.k = Sym::Result;
            s.slot = r->resultSlot = newLocal();
            s.type = resultType;
            r->localInits.push_back({s.slot, resultType});
            if (!locals().count("result")) locals()["result"] = s;
        }
        while (true) {
            if (is(Tok::KwVar))
                parseVars();
            else if (is(Tok::KwConst))
                parseConsts();
            else if (is(Tok::KwType))
                parseTypes();
            else if (is(Tok::KwProcedure) || is(Tok::KwFunction))
                parseRoutine();
            else
                break;
        }
        if (!is(Tok::KwBegin)) error("'begin' expected but " + describe(cur()) + " found");
        auto body = parseBlock();
        auto& inits = scopes_.back().pendingInits;
        for (auto it = inits.rbegin(); it != inits.rend(); ++it)
            body->list.insert(body->list.begin(), std::move(*it));
        r->body = std::move(body);
        expect(Tok::Semi);
        scopes_.pop_back();
        routine_ = scopes_.empty() ? &prog_->init : scopes_.back().r;
    }

    // ---- statements
    std::unique_ptr<Block> parseBlock() {
        const Token& at = cur();
        expect(Tok::KwBegin);
        auto b = make<Block>(at);
        parseStatements(b->list, Tok::KwEnd);
        expect(Tok::KwEnd);
        return b;
    }

    void parseStatements(std::vector<StmtP>& list, Tok end1, Tok end2 = Tok::End,
                         Tok end3 = Tok::End) {
        while (true) {
            if (is(end1) || (end2 != Tok::End && is(end2)) || (end3 != Tok::End && is(end3)))
                return;
            if (accept(Tok::Semi)) continue;
            StmtP s = parseStatement();
            if (s) list.push_back(std::move(s));
            if (is(end1) || (end2 != Tok::End && is(end2)) || (end3 != Tok::End && is(end3)))
                return;
            if (!accept(Tok::Semi)) error("';' expected but " + describe(cur()) + " found");
        }
    }

    StmtP parseStatement() {
        Nest nest(*this);
        const Token& at = cur();
        switch (at.kind) {
        case Tok::KwBegin:
            return parseBlock();
        case Tok::KwIf: {
            next();
            auto s = make<IfStmt>(at);
            s->cond = parseExpr();
            expect(Tok::KwThen);
            s->then = optionalStatement();
            if (accept(Tok::KwElse)) s->otherwise = optionalStatement();
            return s;
        }
        case Tok::KwWhile: {
            next();
            auto s = make<WhileStmt>(at);
            s->cond = parseExpr();
            expect(Tok::KwDo);
            ++loops_;
            s->body = optionalStatement();
            --loops_;
            return s;
        }
        case Tok::KwRepeat: {
            next();
            auto s = make<RepeatStmt>(at);
            auto b = make<Block>(at);
            ++loops_;
            parseStatements(b->list, Tok::KwUntil);
            --loops_;
            expect(Tok::KwUntil);
            s->body = std::move(b);
            s->cond = parseExpr();
            return s;
        }
        case Tok::KwFor:
            return parseFor();
        case Tok::KwCase:
            return parseCase();
        case Tok::KwTry:
            return parseTry();
        case Tok::KwWith:
            return parseWith();
        case Tok::KwRaise: {
            next();
            auto s = make<RaiseStmt>(at);
            if (is(Tok::Semi) || is(Tok::KwEnd) || is(Tok::KwElse) || is(Tok::KwUntil) ||
                is(Tok::KwExcept) || is(Tok::KwFinally)) {
                if (handlers_ == 0)
                    error("'raise' without an exception outside an exception handler", at);
            } else {
                s->value = parseExpr();
            }
            return s;
        }
        case Tok::Ident:
            break;
        case Tok::LParen:
        case Tok::At:
            break;
        default:
            error("Statement expected but " + describe(at) + " found");
        }
        const std::string& word = at.text;
        if (word == "break" || word == "continue") {
            const Sym* s = lookup(word);
            if (!s) {
                next();
                if (loops_ == 0) error("'" + at.spelling + "' outside a loop", at);
                auto j = make<LoopJump>(at);
                j->flow = word == "break" ? Flow::Break : Flow::Continue;
                return j;
            }
        }
        if (word == "exit" && !lookup(word)) {
            next();
            auto s = make<ExitStmt>(at);
            if (accept(Tok::LParen)) {
                if (!is(Tok::RParen)) {
                    if (routine_->resultSlot < 0)
                        error("'Exit' with a value outside a function", at);
                    s->resultSlot = routine_->resultSlot;
                    s->kind = StoreKind(routine_->resultType);
                    s->value = parseExpr();
                }
                expect(Tok::RParen);
            }
            return s;
        }
        // The function's own name on the left of := is its result.
        if (at.kind == Tok::Ident && peek().kind == Tok::Assign && inRoutine() &&
            routine_->isFunction && word == lower(routine_->name) && !locals().count(word)) {
            next();
            next();
            Sym s;
            s.k = Sym::Result;
            s.slot = routine_->resultSlot;
            s.type = routine_->resultType;
            auto target = varNode(s, at);
            ExprP value = parseExpr();
            return assignment(std::move(target), std::move(value), at);
        }
        ExprP target = parseDesignator(true);
        if (is(Tok::Assign)) {
            next();
            auto* lv = dynamic_cast<LValue*>(target.get());
            if (!lv) error("Left side cannot be assigned to", at);
            if ((dynamic_cast<IndexExpr*>(lv) || dynamic_cast<FieldExpr*>(lv)) &&
                !lv->addressable())
                error("Left side cannot be assigned to", at);
            target.release();
            std::unique_ptr<LValue> owned(lv);
            ExprP value = parseExpr();
            return assignment(std::move(owned), std::move(value), at);
        }
        if (!isCall(*target)) error("Statement expected but expression found", at);
        auto s = make<ExprStmt>(at);
        s->e = std::move(target);
        return s;
    }

    static std::string lower(std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

    bool isCall(const Expr& e) const {
        return dynamic_cast<const UserCall*>(&e) || dynamic_cast<const NativeCall*>(&e) ||
               dynamic_cast<const MemberExpr*>(&e) || dynamic_cast<const ConstructExpr*>(&e);
    }

    static StoreKind declaredKind(const LValue& lv) {
        return lv.stype ? StoreKind(*lv.stype) : StoreKind();
    }

    // Collects the pieces of `t + a + b ...` when its leftmost operand is t.
    bool appendPieces(Expr* e, const Expr& target, std::vector<ExprP*>& out) {
        auto* add = dynamic_cast<BinExpr<Op::Add>*>(e);
        if (!add) return false;
        if (sameVariable(add->l.get(), &target)) {
            out.push_back(&add->r);
            return true;
        }
        if (!appendPieces(add->l.get(), target, out)) return false;
        out.push_back(&add->r);
        return true;
    }

    StmtP assignment(std::unique_ptr<LValue> target, ExprP value, const Token& at) {
        StoreKind sk = declaredKind(*target);
        const Kind kind = sk.kind;
        if (dynamic_cast<RefVar*>(target.get()) == nullptr && sk.plain() &&
            (kind == Kind::Any || kind == Kind::Str || kind == Kind::Int || kind == Kind::Bool)) {
            std::vector<ExprP*> pieces;
            if ((kind == Kind::Any || kind == Kind::Str) &&
                appendPieces(value.get(), *target, pieces) && pieces.size() <= 8) {
                bool pure = true;
                for (auto* p : pieces)
                    if ((*p)->mayRunScript()) pure = false;
                if (pure) {
                    auto s = make<AppendStmt>(at);
                    for (auto* p : pieces) s->pieces.push_back(std::move(*p));
                    s->target = std::move(target);
                    s->kind = kind;
                    return s;
                }
            }
            if (kind != Kind::Str) {
                if (auto* l = dynamic_cast<LocalVar*>(target.get())) {
                    auto s = make<LocalAssign>(at);
                    s->slot = l->slot;
                    s->value = std::move(value);
                    return s;
                }
                if (auto* g = dynamic_cast<GlobalVar*>(target.get())) {
                    auto s = make<GlobalAssign>(at);
                    s->slot = g->slot;
                    s->value = std::move(value);
                    return s;
                }
            }
        }
        auto s = make<AssignStmt>(at);
        s->target = std::move(target);
        s->value = std::move(value);
        s->kind = sk;
        return s;
    }

    StmtP optionalStatement() {
        if (is(Tok::Semi) || is(Tok::KwEnd) || is(Tok::KwElse) || is(Tok::KwUntil)) return nullptr;
        return parseStatement();
    }

    StmtP parseFor() {
        const Token& at = cur();
        next();
        auto s = make<ForStmt>(at);
        const Token& vt = cur();
        std::string n = ident();
        const Sym* sym = lookup(n);
        if (!sym) error("Undeclared identifier: '" + vt.spelling + "'", vt);
        if (sym->k != Sym::Local && sym->k != Sym::Global)
            error("For loop control variable must be a simple local or global variable", vt);
        s->var = varNode(*sym, vt);
        expect(Tok::Assign);
        s->from = parseExpr();
        if (accept(Tok::KwDownto))
            s->down = true;
        else
            expect(Tok::KwTo);
        s->to = parseExpr();
        expect(Tok::KwDo);
        ++loops_;
        s->body = optionalStatement();
        --loops_;
        return s;
    }

    StmtP parseCase() {
        const Token& at = cur();
        next();
        auto s = make<CaseStmt>(at);
        s->selector = parseExpr();
        expect(Tok::KwOf);
        while (!is(Tok::KwEnd) && !is(Tok::KwElse)) {
            CaseStmt::Branch b;
            do {
                const Token& lt = cur();
                ExprP lo = parseExpr();
                if (!lo->isConst()) error("Constant expression expected", lt);
                Value lv = constValue(*lo), hv;
                bool range = false;
                if (accept(Tok::DotDot)) {
                    const Token& ht = cur();
                    ExprP hi = parseExpr();
                    if (!hi->isConst()) error("Constant expression expected", ht);
                    hv = constValue(*hi);
                    range = true;
                }
                b.labels.push_back({lv, hv});
                b.ranges.push_back(range);
            } while (accept(Tok::Comma));
            expect(Tok::Colon);
            b.body = optionalStatement();
            s->branches.push_back(std::move(b));
            if (!accept(Tok::Semi)) break;
        }
        if (accept(Tok::KwElse)) {
            auto blk = make<Block>(cur());
            parseStatements(blk->list, Tok::KwEnd);
            s->otherwise = std::move(blk);
        }
        expect(Tok::KwEnd);
        return s;
    }

    StmtP parseTry() {
        const Token& at = cur();
        next();
        auto body = make<Block>(at);
        parseStatements(body->list, Tok::KwExcept, Tok::KwFinally);
        if (accept(Tok::KwFinally)) {
            auto s = make<TryFinally>(at);
            auto fin = make<Block>(cur());
            parseStatements(fin->list, Tok::KwEnd);
            expect(Tok::KwEnd);
            s->body = std::move(body);
            s->fin = std::move(fin);
            return s;
        }
        expect(Tok::KwExcept);
        auto s = make<TryExcept>(at);
        s->body = std::move(body);
        s->exceptionClass = exceptionClass_;
        s->engine = &e_;
        ++handlers_;
        if (is(Tok::Ident) && cur().text == "on") {
            while (is(Tok::Ident) && cur().text == "on") {
                next();
                TryExcept::Handler h;
                const Token& nt = cur();
                std::string first = ident();
                std::string clsName = first;
                std::string var;
                if (accept(Tok::Colon)) {
                    var = first;
                    clsName = ident();
                }
                const HostClass* cls = e_.findClass(clsName);
                if (!cls || !cls->inherits(exceptionClass_)) error("Exception class expected", nt);
                h.cls = cls;
                expect(Tok::KwDo);
                if (!var.empty()) {
                    h.slot = newLocal();
                    Sym sv;
                    sv.k = Sym::Local;
                    sv.slot = h.slot;
                    sv.type.kind = Kind::Object;
                    sv.type.cls = cls;
                    handlerVars_.push_back({var, sv});
                }
                h.body = optionalStatement();
                if (!var.empty()) handlerVars_.pop_back();
                s->handlers.push_back(std::move(h));
                if (!accept(Tok::Semi)) break;
            }
            if (accept(Tok::KwElse)) {
                auto blk = make<Block>(cur());
                parseStatements(blk->list, Tok::KwEnd);
                s->handlerBlock = std::move(blk);
            }
        } else {
            auto blk = make<Block>(cur());
            parseStatements(blk->list, Tok::KwEnd);
            s->handlerBlock = std::move(blk);
        }
        --handlers_;
        expect(Tok::KwEnd);
        return s;
    }

    StmtP parseWith() {
        const Token& at = cur();
        next();
        auto s = make<WithStmt>(at);
        size_t pushed = 0;
        do {
            const Token& ot = cur();
            ExprP obj = parseExpr();
            if (!obj->staticClass) error("'with' needs an object whose class is known here", ot);
            int slot = newLocal();
            withs_.push_back({slot, obj->staticClass});
            ++pushed;
            s->objects.push_back({slot, std::move(obj)});
        } while (accept(Tok::Comma));
        expect(Tok::KwDo);
        s->body = optionalStatement();
        withs_.resize(withs_.size() - pushed);
        return s;
    }

    // ---- expressions
    Value constValue(const Expr& e) {
        Exec x{nullptr, nullptr};
        try {
            return e.eval(x);
        } catch (const Error& err) {
            throw CompileError{err.message, err.row ? err.row : e.row, err.row ? err.col : e.col};
        }
    }

    ExprP fold(ExprP e) {
        if (!e->isConst() || dynamic_cast<Literal*>(e.get())) return e;
        auto lit = std::make_unique<Literal>(constValue(*e));
        lit->row = e->row;
        lit->col = e->col;
        return lit;
    }

    template <class T> ExprP binary(ExprP l, ExprP r, const Token& at) {
        auto n = make<T>(at);
        n->depth = std::max(l->depth, r->depth) + 1;
        if (n->depth > kMaxExprDepth) error("Expression too complex", at);
        n->l = std::move(l);
        n->r = std::move(r);
        if constexpr (requires { n->prepare(); }) n->prepare();
        return fold(std::move(n));
    }

    ExprP binaryFor(Tok t, ExprP l, ExprP r, const Token& at) {
        switch (t) {
        case Tok::Plus:
            return binary<BinExpr<Op::Add>>(std::move(l), std::move(r), at);
        case Tok::Minus:
            return binary<BinExpr<Op::Sub>>(std::move(l), std::move(r), at);
        case Tok::Star:
            return binary<BinExpr<Op::Mul>>(std::move(l), std::move(r), at);
        case Tok::Slash:
            return binary<BinExpr<Op::FDiv>>(std::move(l), std::move(r), at);
        case Tok::KwDiv:
            return binary<BinExpr<Op::IDiv>>(std::move(l), std::move(r), at);
        case Tok::KwMod:
            return binary<BinExpr<Op::Mod>>(std::move(l), std::move(r), at);
        case Tok::KwAnd:
            return binary<LogicExpr<true>>(std::move(l), std::move(r), at);
        case Tok::KwOr:
            return binary<LogicExpr<false>>(std::move(l), std::move(r), at);
        case Tok::KwXor:
            return binary<BinExpr<Op::Xor>>(std::move(l), std::move(r), at);
        case Tok::KwShl:
            return binary<BinExpr<Op::Shl>>(std::move(l), std::move(r), at);
        case Tok::KwShr:
            return binary<BinExpr<Op::Shr>>(std::move(l), std::move(r), at);
        case Tok::Eq:
            return binary<BinExpr<Op::Eq>>(std::move(l), std::move(r), at);
        case Tok::Ne:
            return binary<BinExpr<Op::Ne>>(std::move(l), std::move(r), at);
        case Tok::Lt:
            return binary<BinExpr<Op::Lt>>(std::move(l), std::move(r), at);
        case Tok::Le:
            return binary<BinExpr<Op::Le>>(std::move(l), std::move(r), at);
        case Tok::Gt:
            return binary<BinExpr<Op::Gt>>(std::move(l), std::move(r), at);
        case Tok::Ge:
            return binary<BinExpr<Op::Ge>>(std::move(l), std::move(r), at);
        default:
            error("Operator expected");
        }
    }

    ExprP parseExpr() {
        Nest nest(*this);
        ExprP l = parseSimple();
        while (true) {
            Tok t = cur().kind;
            if (t == Tok::KwIn) {
                const Token& at = cur();
                next();
                l = parseIn(std::move(l), at);
                continue;
            }
            if (t != Tok::Eq && t != Tok::Ne && t != Tok::Lt && t != Tok::Le && t != Tok::Gt &&
                t != Tok::Ge)
                return l;
            const Token& at = cur();
            next();
            l = binaryFor(t, std::move(l), parseSimple(), at);
        }
    }

    ExprP parseIn(ExprP v, const Token& at) {
        auto n = make<InExpr>(at);
        n->depth = v->depth + 1;
        n->v = std::move(v);
        if (accept(Tok::LBracket)) {
            if (!is(Tok::RBracket)) {
                do {
                    ExprP lo = parseExpr();
                    ExprP hi;
                    if (accept(Tok::DotDot)) hi = parseExpr();
                    n->items.push_back({std::move(lo), std::move(hi)});
                } while (accept(Tok::Comma));
            }
            expect(Tok::RBracket);
        } else {
            n->arr = parseSimple();
        }
        return n;
    }

    ExprP parseSimple() {
        ExprP l = parseTerm();
        while (is(Tok::Plus) || is(Tok::Minus) || is(Tok::KwOr) || is(Tok::KwXor)) {
            const Token& at = cur();
            Tok t = at.kind;
            next();
            l = binaryFor(t, std::move(l), parseTerm(), at);
        }
        return l;
    }

    ExprP parseTerm() {
        ExprP l = parseFactor();
        while (is(Tok::Star) || is(Tok::Slash) || is(Tok::KwDiv) || is(Tok::KwMod) ||
               is(Tok::KwAnd) || is(Tok::KwShl) || is(Tok::KwShr)) {
            const Token& at = cur();
            Tok t = at.kind;
            next();
            l = binaryFor(t, std::move(l), parseFactor(), at);
        }
        return l;
    }

    ExprP parseFactor() {
        Nest nest(*this);
        const Token& at = cur();
        switch (at.kind) {
        case Tok::Int: {
            next();
            auto l = std::make_unique<Literal>(Value::integer(at.ival));
            l->row = at.row, l->col = at.col;
            return l;
        }
        case Tok::Float: {
            next();
            auto l = std::make_unique<Literal>(Value::real(at.dval));
            l->row = at.row, l->col = at.col;
            return l;
        }
        case Tok::String: {
            next();
            auto l = std::make_unique<Literal>(Value::string(at.text));
            l->row = at.row, l->col = at.col;
            return l;
        }
        case Tok::KwNil: {
            next();
            auto l = std::make_unique<Literal>(Value());
            l->row = at.row, l->col = at.col;
            return l;
        }
        case Tok::KwNot:
        case Tok::Minus:
        case Tok::Plus: {
            next();
            ExprP a = parseFactor();
            if (at.kind == Tok::Plus) return a;
            auto n = make<NegExpr>(at);
            n->isNot = at.kind == Tok::KwNot;
            n->depth = a->depth + 1;
            if (n->depth > kMaxExprDepth) error("Expression too complex", at);
            n->a = std::move(a);
            return fold(std::move(n));
        }
        case Tok::LBracket: {
            // A list of values; with a range in it, a set.
            next();
            std::vector<std::pair<ExprP, ExprP>> items;
            bool range = false;
            if (!is(Tok::RBracket)) {
                do {
                    ExprP lo = parseExpr();
                    ExprP hi;
                    if (accept(Tok::DotDot)) {
                        hi = parseExpr();
                        range = true;
                    }
                    items.push_back({std::move(lo), std::move(hi)});
                } while (accept(Tok::Comma));
            }
            expect(Tok::RBracket);
            if (range) {
                auto n = make<SetLit>(at);
                n->items = std::move(items);
                return fold(std::move(n));
            }
            auto n = make<ArrayLit>(at);
            for (auto& item : items) n->items.push_back(std::move(item.first));
            return fold(std::move(n));
        }
        case Tok::At: {
            next();
            const Token& nt = cur();
            std::string n = ident();
            const Sym* s = lookup(n);
            if (!s || s->k != Sym::Routine) error("Procedure expected after '@'", nt);
            return routineRef(*s->routine, nt);
        }
        case Tok::LParen:
        case Tok::Ident:
            return parseDesignator(false);
        default:
            error("Expression expected but " + describe(at) + " found");
        }
    }

    ExprP routineRef(const Routine& r, const Token& at) {
        if (r.level > 0) error("A nested routine cannot be used as a procedure value", at);
        auto n = make<RoutineRef>(at);
        n->v = Value::routine((static_cast<int64_t>(e_.generation() + 1) << 32) | r.id);
        return n;
    }

    std::vector<ExprP> parseArgs() {
        std::vector<ExprP> args;
        expect(Tok::LParen);
        if (!is(Tok::RParen)) {
            do args.push_back(parseExpr());
            while (accept(Tok::Comma));
        }
        expect(Tok::RParen);
        return args;
    }

    void checkVarArg(const Expr& a, const std::string& what) {
        auto* lv = dynamic_cast<const LValue*>(&a);
        if (!lv || !lv->addressable())
            error("Variable required for argument of '" + what + "'", tokenAt(a));
    }
    Token tokenAt(const Node& n) const {
        Token t;
        t.row = n.row;
        t.col = n.col;
        return t;
    }

    ExprP callUser(Routine* r, std::vector<ExprP> args, const Token& at) {
        size_t required = 0;
        for (auto& p : r->params)
            if (!p.hasDefault) ++required;
        if (args.size() < required || args.size() > r->params.size())
            error("Wrong number of arguments for '" + r->name + "'", at);
        for (size_t i = 0; i < args.size(); ++i)
            if (r->params[i].byRef) checkVarArg(*args[i], r->name);
        auto c = make<UserCall>(at);
        c->r = r;
        c->args = std::move(args);
        if (r->level > 0) c->hops = level() - (r->level - 1);
        if (r->resultType.kind == Kind::Object) c->staticClass = r->resultType.cls;
        if (r->isFunction) c->stype = std::make_shared<TypeSpec>(r->resultType);
        return c;
    }

    ExprP callNative(std::shared_ptr<NativeRoutine> fn, std::vector<ExprP> args, const Token& at) {
        if (static_cast<int>(args.size()) < fn->minArgs ||
            static_cast<int>(args.size()) > fn->maxArgs)
            error("Wrong number of arguments for '" + fn->name + "'", at);
        auto c = make<NativeCall>(at);
        for (size_t i = 0; i < args.size() && i < 32; ++i) {
            if (!(fn->varMask >> i & 1)) continue;
            checkVarArg(*args[i], fn->name);
            const auto& t = args[i]->stype;
            if (t && t->kind == Kind::Int && t->range != IntRange::Int64)
                c->narrow.push_back({i, t->range});
        }
        c->fn = std::move(fn);
        c->args = std::move(args);
        return c;
    }

    // A name with what follows it: calls, members, indexes.
    ExprP parseDesignator(bool statement) {
        const Token& at = cur();
        ExprP e;
        if (accept(Tok::LParen)) {
            e = parseExpr();
            expect(Tok::RParen);
        } else {
            e = parsePrimaryName(statement);
        }
        while (true) {
            const Token& t = cur();
            if (is(Tok::LBracket) && e->staticClass &&
                !e->staticClass->defaultPropertyName().empty()) {
                // list[i]: the class's default indexed property.
                Token named = t;
                named.spelling = e->staticClass->defaultPropertyName();
                e = member(std::move(e), named.spelling, named);
            } else if (accept(Tok::LBracket)) {
                do {
                    auto ix = make<IndexExpr>(t);
                    ix->depth = e->depth + 1;
                    if (e->stype && e->stype->kind == Kind::Array) {
                        ix->stype = e->stype->elem;
                        if (ix->stype && ix->stype->kind == Kind::Object)
                            ix->staticClass = ix->stype->cls;
                    }
                    ix->base = std::move(e);
                    ix->index = parseExpr();
                    e = std::move(ix);
                } while (accept(Tok::Comma));
                expect(Tok::RBracket);
            } else if (accept(Tok::Dot)) {
                const Token& mt = cur();
                std::string name = ident();
                if (e->stype && e->stype->kind == Kind::Record)
                    e = field(std::move(e), name, mt);
                else
                    e = member(std::move(e), name, mt);
            } else if (is(Tok::LParen)) {
                error("Not a routine; '(' cannot follow here");
            } else if (is(Tok::Caret)) {
                error("Pointers are not supported");
            } else {
                break;
            }
            if (e->depth > kMaxExprDepth) error("Expression too complex", at);
        }
        return e;
    }

    ExprP field(ExprP rec, const std::string& name, const Token& mt) {
        const TypeSpec& t = *rec->stype;
        const Field* f = t.field(name);
        if (!f) error("Unknown field '" + mt.spelling + "' of record", mt);
        auto n = make<FieldExpr>(mt);
        n->depth = rec->depth + 1;
        n->index = static_cast<size_t>(f - t.fields->data());
        n->stype = f->type;
        if (f->type->kind == Kind::Object) n->staticClass = f->type->cls;
        n->base = std::move(rec);
        return n;
    }

    // Succ, Pred, Low and High of an enumeration or a sized integer know
    // their type's bounds when compiling; others go to the library.
    ExprP ordinalIntrinsic(const std::string& name, const Token& at) {
        if (name == "low" || name == "high") {
            // Low(TColor), High(Byte): a type name as the argument.
            if (is(Tok::LParen) && peek().kind == Tok::Ident && peek(2).kind == Tok::RParen) {
                std::optional<TypeSpec> t = builtinType(peek().text);
                if (!t) {
                    const Sym* s = lookup(peek().text);
                    if (s && s->k == Sym::TypeName) t = s->type;
                }
                if (t) {
                    next();
                    next();
                    next();
                    return bound(*t, name == "high", at);
                }
            }
        }
        std::vector<ExprP> args;
        if (is(Tok::LParen)) args = parseArgs();
        if (args.size() == 1 && args[0]->stype) {
            const TypeSpec& t = *args[0]->stype;
            if (name == "low" || name == "high") {
                if (t.kind == Kind::Int || t.kind == Kind::Char || t.kind == Kind::Bool)
                    return bound(t, name == "high", at);
            } else if (t.kind == Kind::Int && t.enumType) {
                auto n = make<EnumStep>(at);
                n->by = name == "succ" ? 1 : -1;
                n->info = t.enumType;
                n->stype = args[0]->stype;
                n->a = std::move(args[0]);
                return fold(std::move(n));
            }
        }
        return callNative(lookup(name)->native, std::move(args), at);
    }

    // Str(x:width:decimals, s): the widths go behind s, where the library
    // routine takes them.
    ExprP strCall(const Token& at) {
        expect(Tok::LParen);
        std::vector<ExprP> args;
        args.push_back(parseExpr());
        std::vector<ExprP> widths;
        while (widths.size() < 2 && accept(Tok::Colon)) widths.push_back(parseExpr());
        expect(Tok::Comma);
        args.push_back(parseExpr());
        expect(Tok::RParen);
        for (auto& w : widths) args.push_back(std::move(w));
        return callNative(lookup("str")->native, std::move(args), at);
    }

    ExprP bound(const TypeSpec& t, bool high, const Token& at) {
        Value v;
        if (t.kind == Kind::Array && !t.dynamic) {
            v = Value::integer(high ? t.high : t.low);
        } else {
            auto b = ordinalBounds(t);
            if (!b) error("Ordinal type expected", at);
            int64_t o = high ? b->second : b->first;
            v = t.kind == Kind::Char   ? Value::character(static_cast<unsigned char>(o))
                : t.kind == Kind::Bool ? Value::boolean(o != 0)
                                       : Value::integer(o);
        }
        auto l = std::make_unique<Literal>(std::move(v));
        l->row = at.row, l->col = at.col;
        if (t.enumType) l->stype = std::make_shared<TypeSpec>(t);
        return l;
    }

    ExprP member(ExprP obj, const std::string& name, const Token& mt) {
        const HostClass* cls = obj->staticClass;
        auto m = make<MemberExpr>(mt);
        m->depth = obj->depth + 1;
        m->spelling = mt.spelling;
        m->name = name;
        const Member* known = nullptr;
        if (cls) {
            known = cls->find(name);
            if (!known && name != "free")
                error("Unknown member '" + mt.spelling + "' of " + cls->name(), mt);
        }
        if (is(Tok::LParen)) {
            if (known && known->kind != Member::Method)
                error("'" + mt.spelling + "' is no method", mt);
            m->args = parseArgs();
            m->hasParens = true;
            if (known && (static_cast<int>(m->args.size()) < known->minArgs ||
                          static_cast<int>(m->args.size()) > known->maxArgs))
                error("Wrong number of arguments for '" + mt.spelling + "'", mt);
        } else if (known && known->kind == Member::Method && known->minArgs > 0) {
            error("Wrong number of arguments for '" + mt.spelling + "'", mt);
        }
        // obj.Prop[i]: an indexed property takes the index itself; a plain
        // property's value is indexed afterwards by the caller's loop,
        // unless the class is only known when it runs.
        if (is(Tok::LBracket) && (!known || known->kind == Member::Indexed)) {
            next();
            do m->index.push_back(parseExpr());
            while (accept(Tok::Comma));
            expect(Tok::RBracket);
        } else if (known && known->kind == Member::Indexed) {
            error("Index expected for property '" + mt.spelling + "'", mt);
        }
        m->obj = std::move(obj);
        return m;
    }

    ExprP parsePrimaryName(bool statement) {
        const Token& at = cur();
        std::string name = ident();
        // Members of `with` objects hide other names.
        for (auto w = withs_.rbegin(); w != withs_.rend(); ++w) {
            if (w->second->find(name)) {
                auto obj = std::make_unique<LocalVar>(w->first);
                obj->row = at.row, obj->col = at.col;
                obj->staticClass = w->second;
                return member(std::move(obj), name, at);
            }
        }
        const Sym* s = lookup(name);
        if (!s) error("Undeclared identifier: '" + at.spelling + "'", at);
        switch (s->k) {
        case Sym::Local:
        case Sym::Global:
        case Sym::RefParam:
        case Sym::Result:
        case Sym::Outer:
            return varNode(*s, at);
        case Sym::Const: {
            auto l = std::make_unique<Literal>(s->value);
            l->row = at.row, l->col = at.col;
            if (s->type.enumType) l->stype = std::make_shared<TypeSpec>(s->type);
            return l;
        }
        case Sym::Routine: {
            Routine* r = s->routine;
            if (is(Tok::LParen)) return callUser(r, parseArgs(), at);
            // A procedure named without arguments is a call as a statement
            // and a reference (for an event property) in an expression.
            if (!r->isFunction && !statement) return routineRef(*r, at);
            return callUser(r, {}, at);
        }
        case Sym::Native: {
            if (s->native->system &&
                (name == "succ" || name == "pred" || name == "low" || name == "high"))
                return ordinalIntrinsic(name, at);
            if (s->native->system && name == "str" && is(Tok::LParen)) return strCall(at);
            std::vector<ExprP> args;
            if (is(Tok::LParen)) args = parseArgs();
            return callNative(s->native, std::move(args), at);
        }
        case Sym::Object: {
            auto l = std::make_unique<Literal>(s->value);
            l->row = at.row, l->col = at.col;
            l->staticClass = s->cls;
            return l;
        }
        case Sym::Class: {
            if (accept(Tok::LParen)) { // TButton(Sender)
                auto c = make<CastExpr>(at);
                c->cls = s->cls;
                c->staticClass = s->cls;
                c->value = parseExpr();
                c->depth = c->value->depth + 1;
                expect(Tok::RParen);
                return c;
            }
            expect(Tok::Dot);
            const Token& ct = cur();
            std::string m = ident();
            if (m != "create") error("Only 'Create' can be called on class " + s->cls->name(), ct);
            const Member* ctor = s->cls->ctor();
            if (!ctor) error("Class " + s->cls->name() + " has no constructor", ct);
            auto c = make<ConstructExpr>(ct);
            c->cls = s->cls;
            c->staticClass = s->cls;
            if (is(Tok::LParen)) c->args = parseArgs();
            if (static_cast<int>(c->args.size()) < ctor->minArgs ||
                static_cast<int>(c->args.size()) > ctor->maxArgs)
                error("Wrong number of arguments for '" + s->cls->name() + ".Create'", ct);
            return c;
        }
        case Sym::TypeName:
            error("'" + at.spelling + "' is a type, not a value", at);
        }
        error("Undeclared identifier: '" + at.spelling + "'", at);
    }

    Engine& e_;
    const std::map<std::string, Value>& consts_;
    const std::map<std::string, const HostClass*>& classes_;
    std::vector<Token> toks_;
    size_t pos_ = 0;
    std::unique_ptr<Program> prog_;
    Routine* routine_ = nullptr;
    Block* initBlock_ = nullptr;
    std::vector<Scope> scopes_;
    std::deque<Sym> outerSyms_;   // what lookup made for names of enclosing routines
    std::string pendingTypeName_; // the type being declared, to name an enumeration
    std::unordered_map<std::string, Sym> globals_, hostSyms_;
    std::vector<std::pair<std::string, Sym>> handlerVars_;
    std::vector<std::pair<int, const HostClass*>> withs_;
    const HostClass* exceptionClass_ = nullptr;
    int nesting_ = 0;
    int loops_ = 0;
    int handlers_ = 0;
};

} // namespace

std::unique_ptr<Program> compileProgram(Engine& engine, const std::string& source,
                                        const std::map<std::string, Value>& constants,
                                        const std::map<std::string, const HostClass*>& classes) {
    Compiler c(engine, constants, classes);
    return c.compile(source);
}

} // namespace kalvo::script
