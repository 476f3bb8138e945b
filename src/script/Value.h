#pragma once
// The value every script variable holds: a small tagged union. Strings,
// arrays and object references live on the heap with a reference count and
// are shared until written (copy on write), so assignment is cheap.
//
// Reference counts are not atomic: a value belongs to the thread running the
// script. Hosts that keep data across threads keep plain C++ types.
#include <bitset>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace kalvo::script {

class HostObject;
class Value;

enum class Type : uint8_t {
    Nil,
    Int,
    Double,
    Bool,
    Char,
    Routine, // a script routine, e.g. held by an event property
    Ref,     // internal: a var parameter pointing at the caller's variable
    Str,     // heap types from here on
    Array,
    Object,
    Set, // `set of` a small ordinal: elements 0..255
};

const char* typeName(Type t);

// A script run-time error (or, with row 0, one raised by a host routine; the
// engine then adds the position of the call).
class Error : public std::exception {
public:
    explicit Error(std::string message, std::string className = "Exception", int row = 0,
                   int col = 0)
        : message(std::move(message)), className(std::move(className)), row(row), col(col) {}
    const char* what() const noexcept override { return message.c_str(); }
    std::string message;
    std::string className;
    int row;
    int col;
};

struct HeapObj {
    int refs = 1;
    int pins = 0; // var parameters pointing into it (see Compiler.h)
    virtual ~HeapObj() = default;
};

struct StrObj final : HeapObj {
    ~StrObj() override;
    std::string s;
    // Scripts make and drop short strings all the time; a per-thread cache
    // of freed blocks spares the allocator most of that work.
    static void* operator new(size_t size);
    static void operator delete(void* p, size_t size) noexcept;
};

struct ObjBox final : HeapObj {
    std::shared_ptr<HostObject> obj;
};

// Elements of a Pascal array; low is the index of items[0].
struct ArrObj final : HeapObj {
    ArrObj();
    ~ArrObj() override;
    int64_t low = 0;
    std::vector<Value> items;
};

// Pascal sets hold ordinals 0..255 (Char, Byte, small enumerations).
constexpr int kSetSize = 256;
using SetBits = std::bitset<kSetSize>;

struct SetObj final : HeapObj {
    SetObj();
    ~SetObj() override;
    SetBits bits;
};

class Value {
public:
    Value() noexcept : t_(Type::Nil) { u_.i = 0; }
    Value(const Value& o) noexcept : t_(o.t_), u_(o.u_) {
        if (t_ >= Type::Str) ++u_.h->refs;
    }
    Value(Value&& o) noexcept : t_(o.t_), u_(o.u_) { o.t_ = Type::Nil; }
    Value& operator=(const Value& o) noexcept {
        if (o.t_ >= Type::Str) ++o.u_.h->refs;
        release();
        t_ = o.t_;
        u_ = o.u_;
        return *this;
    }
    Value& operator=(Value&& o) noexcept {
        if (this != &o) {
            release();
            t_ = o.t_;
            u_ = o.u_;
            o.t_ = Type::Nil;
        }
        return *this;
    }
    ~Value() { release(); }

    static Value integer(int64_t v) noexcept {
        Value r;
        r.t_ = Type::Int;
        r.u_.i = v;
        return r;
    }
    static Value real(double v) noexcept {
        Value r;
        r.t_ = Type::Double;
        r.u_.d = v;
        return r;
    }
    static Value boolean(bool v) noexcept {
        Value r;
        r.t_ = Type::Bool;
        r.u_.i = v ? 1 : 0;
        return r;
    }
    static Value character(unsigned char c) noexcept {
        Value r;
        r.t_ = Type::Char;
        r.u_.i = c;
        return r;
    }
    static Value string(std::string s);
    static Value string(const char* p, size_t n);
    static Value array(int64_t low, std::vector<Value> items);
    static Value object(std::shared_ptr<HostObject> obj);
    static Value set(const SetBits& bits);
    static Value routine(int64_t id) noexcept {
        Value r;
        r.t_ = Type::Routine;
        r.u_.i = id;
        return r;
    }
    static Value ref(Value* target) noexcept {
        Value r;
        r.t_ = Type::Ref;
        r.u_.ref = target;
        return r;
    }

    Type type() const noexcept { return t_; }
    bool isNil() const noexcept { return t_ == Type::Nil; }
    bool isNumber() const noexcept { return t_ == Type::Int || t_ == Type::Double; }
    bool isText() const noexcept { return t_ == Type::Str || t_ == Type::Char; }

    // Raw access; the caller has checked the type.
    int64_t rawInt() const noexcept { return u_.i; }
    double rawDouble() const noexcept { return u_.d; }
    bool rawBool() const noexcept { return u_.i != 0; }
    unsigned char rawChar() const noexcept { return static_cast<unsigned char>(u_.i); }
    const std::string& rawStr() const noexcept { return static_cast<StrObj*>(u_.h)->s; }
    ArrObj* rawArray() const noexcept { return static_cast<ArrObj*>(u_.h); }
    const SetBits& rawSet() const noexcept { return static_cast<SetObj*>(u_.h)->bits; }
    Value* rawRef() const noexcept { return u_.ref; }
    HeapObj* heap() const noexcept { return u_.h; }

    // Conversions for host routines; they raise a script error when the value
    // cannot stand for the type asked for.
    int64_t toInt() const;        // Int, Char (its code), Bool, Double (rounded)
    double toDouble() const;      // Int or Double
    bool toBool() const;          // Bool or Int
    std::string toString() const; // text of any scalar
    HostObject* toObject() const; // object or nil (nullptr)
    std::shared_ptr<HostObject> objectPtr() const;
    int64_t routineId() const noexcept { return u_.i; }

    // Writable access to a heap string/array; unshares it first.
    std::string& mutableStr();
    ArrObj& mutableArray();

private:
    void release() noexcept {
        if (t_ >= Type::Str && --u_.h->refs == 0) destroy();
    }
    void destroy() noexcept;

    Type t_;
    union {
        int64_t i;
        double d;
        HeapObj* h;
        Value* ref;
    } u_;
};

// Largest string or array a script may build; keeps a runaway loop from
// taking the machine's memory.
constexpr size_t kMaxStringLength = 64u << 20;
constexpr size_t kMaxArrayLength = 4u << 20;
// All strings and arrays alive on one thread together; a script that would
// go beyond gets an out-of-memory error instead of taking the machine's.
constexpr int64_t kMaxLiveBytes = int64_t(256) << 20;
// Counts bytes of script data made (positive) or freed (negative) on this
// thread; raises the error when the total would pass kMaxLiveBytes.
void accountMemory(int64_t bytes);

} // namespace kalvo::script
