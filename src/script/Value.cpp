/*
 * Implements the heap side of script values: constructors for strings, arrays, objects and sets,
 * conversions for host routines, copy-on-write unsharing, and freeing. String, array and set
 * allocations and frees are reported to accountMemory, which keeps a per-thread byte total and
 * refuses growth past kMaxLiveBytes. StrObj blocks are recycled through a per-thread cache unless
 * KALVO_SCRIPT_NO_CACHE is defined. Freeing runs through destroy, which queues nested heap objects
 * instead of recursing.
 */
#include "script/Value.h"

#include "script/Format.h"
#include "script/Host.h"

#include <cmath>

namespace kalvo::script {

#if defined(__SANITIZE_ADDRESS__)
#define KALVO_SCRIPT_NO_CACHE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// __has_feature catches address sanitizer builds on compilers that do not define
// __SANITIZE_ADDRESS__.
#define KALVO_SCRIPT_NO_CACHE 1
#endif
#endif

namespace {
// Sanitizer builds use the plain allocator so that they see every misuse.
#ifndef KALVO_SCRIPT_NO_CACHE
struct BlockCache {
    std::vector<void*> blocks;
    // At thread exit, cached blocks go back to the global allocator.
    ~BlockCache() {
        for (void* b : blocks) ::operator delete(b);
    }
};
thread_local BlockCache strBlocks;
// Caps idle memory per thread at 1024 blocks of sizeof(StrObj).
constexpr size_t kMaxCachedBlocks = 1024;
#endif
} // namespace

void* StrObj::operator new(size_t size) {
#ifndef KALVO_SCRIPT_NO_CACHE
    auto& c = strBlocks.blocks;
    // Only requests of exactly StrObj's size are served from the cache, matching the size check on
    // delete.
    if (size == sizeof(StrObj) && !c.empty()) {
        void* p = c.back();
        c.pop_back();
        return p;
    }
#endif
    return ::operator new(size);
}

void StrObj::operator delete(void* p, [[maybe_unused]] size_t size) noexcept {
#ifndef KALVO_SCRIPT_NO_CACHE
    auto& c = strBlocks.blocks;
    if (size == sizeof(StrObj) && c.size() < kMaxCachedBlocks) {
        // push_back can throw when the vector grows, but delete is noexcept, so a failed push
        // falls through to the plain free.
        try {
            c.push_back(p);
            return;
        } catch (...) {
        }
    }
#endif
    ::operator delete(p);
}

namespace {
thread_local int64_t liveBytes = 0;
}

void accountMemory(int64_t bytes) {
    // Only growth is checked, and before the total changes, so a refused request leaves the count
    // untouched and frees always succeed. Example: with 255 MiB live, charging 2 MiB throws.
    if (bytes > 0 && liveBytes + bytes > kMaxLiveBytes)
        throw Error("Out of memory", "EOutOfMemory");
    liveBytes += bytes;
}

StrObj::~StrObj() {
    accountMemory(-static_cast<int64_t>(s.size()));
}

Value Value::array(int64_t low, std::vector<Value> items) {
    // Only the item slots are charged, and before allocation, so a refused array throws with
    // nothing yet made.
    accountMemory(static_cast<int64_t>(items.size() * sizeof(Value)));
    auto* a = new ArrObj;
    a->low = low;
    a->items = std::move(items);
    Value r;
    r.t_ = Type::Array;
    r.u_.h = a;
    return r;
}

const char* typeName(Type t) {
    switch (t) {
    case Type::Nil:
        return "Nil";
    case Type::Int:
        return "Integer";
    case Type::Double:
        return "Double";
    case Type::Bool:
        return "Boolean";
    case Type::Char:
        return "Char";
    case Type::Routine:
        return "Procedure";
    case Type::Ref:
        return "Reference";
    case Type::Str:
        return "String";
    case Type::Array:
        return "Array";
    case Type::Object:
        return "Object";
    case Type::Set:
        return "Set";
    }
    return "?";
}

Value Value::string(std::string s) {
    // The length limit is checked before the bytes are charged.
    if (s.size() > kMaxStringLength) throw Error("String too long", "EOutOfMemory");
    accountMemory(static_cast<int64_t>(s.size()));
    auto* o = new StrObj;
    o->s = std::move(s);
    Value r;
    r.t_ = Type::Str;
    r.u_.h = o;
    return r;
}

Value Value::string(const char* p, size_t n) {
    if (n > kMaxStringLength) throw Error("String too long", "EOutOfMemory");
    accountMemory(static_cast<int64_t>(n));
    auto* o = new StrObj;
    o->s.assign(p, n);
    Value r;
    r.t_ = Type::Str;
    r.u_.h = o;
    return r;
}

Value Value::object(std::shared_ptr<HostObject> obj) {
    // A null pointer becomes Nil, so toObject later yields nullptr for both.
    if (!obj) return Value();
    auto* o = new ObjBox;
    o->obj = std::move(obj);
    Value r;
    r.t_ = Type::Object;
    r.u_.h = o;
    return r;
}

// A set counts as its own size, so that an array of a million sets is
// held to the memory limit like the strings it could have been.
SetObj::SetObj() {
    accountMemory(static_cast<int64_t>(sizeof(SetObj)));
}
SetObj::~SetObj() {
    accountMemory(-static_cast<int64_t>(sizeof(SetObj)));
}

Value Value::set(const SetBits& bits) {
    auto* o = new SetObj;
    o->bits = bits;
    Value r;
    r.t_ = Type::Set;
    r.u_.h = o;
    return r;
}

// Arrays may nest arbitrarily deep; freeing them through a work list keeps
// the C++ stack flat.
void Value::destroy() noexcept {
    // A pinned object stays alive; the last unpin frees it.
    if (u_.h->pins > 0) return; // freed by the last unpin
    static thread_local std::vector<HeapObj*> pending;
    static thread_local bool draining = false;
    // Deleting an ArrObj destroys its items, whose release calls destroy again; while draining,
    // those objects are queued rather than deleted recursively.
    if (draining) {
        pending.push_back(u_.h);
        return;
    }
    draining = true;
    delete u_.h;
    // Each delete here may queue more objects, so the loop runs until nothing nested remains.
    while (!pending.empty()) {
        HeapObj* h = pending.back();
        pending.pop_back();
        delete h;
    }
    draining = false;
}

ArrObj::ArrObj() = default;
ArrObj::~ArrObj() {
    accountMemory(-static_cast<int64_t>(items.size() * sizeof(Value)));
}

static Error conversionError(const Value& v, const char* to) {
    return Error(std::string("Incompatible types: ") + typeName(v.type()) + " is no " + to,
                 "EConvertError");
}

int64_t Value::toInt() const {
    switch (t_) {
    case Type::Int:
    case Type::Char:
        return u_.i;
    case Type::Bool:
        return u_.i ? 1 : 0;
    case Type::Double:
        // 9.2e18 lies just under the int64 maximum (about 9.22e18), so the cast cannot overflow.
        // nearbyint follows the current rounding mode; by default 2.5 becomes 2.
        if (!std::isfinite(u_.d) || std::fabs(u_.d) > 9.2e18)
            throw Error("Invalid floating point operation", "EInvalidOp");
        return static_cast<int64_t>(std::nearbyint(u_.d));
    default:
        throw conversionError(*this, "Integer");
    }
}

double Value::toDouble() const {
    if (t_ == Type::Double) return u_.d;
    if (t_ == Type::Int) return static_cast<double>(u_.i);
    throw conversionError(*this, "Double");
}

bool Value::toBool() const {
    // Any nonzero Int counts as true.
    if (t_ == Type::Bool || t_ == Type::Int) return u_.i != 0;
    throw conversionError(*this, "Boolean");
}

std::string Value::toString() const {
    switch (t_) {
    case Type::Str:
        return rawStr();
    case Type::Char:
        // A Char holds its code 0..255 in the integer slot.
        return std::string(1, static_cast<char>(u_.i));
    case Type::Int:
        return std::to_string(u_.i);
    case Type::Double:
        return floatToStr(u_.d);
    case Type::Bool:
        return u_.i ? "True" : "False";
    case Type::Nil:
        return "";
    default:
        throw conversionError(*this, "String");
    }
}

HostObject* Value::toObject() const {
    if (t_ == Type::Nil) return nullptr;
    if (t_ == Type::Object) return static_cast<ObjBox*>(u_.h)->obj.get();
    throw conversionError(*this, "Object");
}

std::shared_ptr<HostObject> Value::objectPtr() const {
    if (t_ == Type::Object) return static_cast<ObjBox*>(u_.h)->obj;
    if (t_ == Type::Nil) return nullptr;
    throw conversionError(*this, "Object");
}

std::string& Value::mutableStr() {
    auto* o = static_cast<StrObj*>(u_.h);
    // When shared, a charged copy replaces this value's handle. The old object loses one reference
    // but is not freed, since others still hold it.
    if (o->refs > 1) {
        accountMemory(static_cast<int64_t>(o->s.size()));
        auto* c = new StrObj;
        c->s = o->s;
        --o->refs;
        u_.h = c;
        return c->s;
    }
    return o->s;
}

ArrObj& Value::mutableArray() {
    auto* a = static_cast<ArrObj*>(u_.h);
    if (a->refs > 1) {
        accountMemory(static_cast<int64_t>(a->items.size() * sizeof(Value)));
        auto* c = new ArrObj;
        c->low = a->low;
        // Copying items raises each heap element's count, so nested strings and arrays stay shared
        // until written.
        c->items = a->items;
        --a->refs;
        u_.h = c;
        return *c;
    }
    return *a;
}

} // namespace kalvo::script
