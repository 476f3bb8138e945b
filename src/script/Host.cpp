/*
 * Keeps the metadata that lets scripts reach native code. A HostClass maps lower-cased member
 * names to Members, and lookups walk the parent chain, so a subclass entry hides an inherited one
 * of the same name. Each HostObject keeps its own event routines, keyed by lower-cased names.
 * CallContext writes var parameters back through Ref values and passes waiting and halt checks on
 * to the Engine.
 */
#include "script/Host.h"

#include "script/Engine.h"

#include <algorithm>
#include <cctype>

namespace kalvo::script {

namespace {
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
} // namespace

Value HostObject::event(const std::string& name) const {
    // The lookup is case-insensitive; a missing name gives a nil Value.
    auto it = events_.find(lower(name));
    return it == events_.end() ? Value() : it->second;
}

void HostObject::setEvent(const std::string& name, const Value& routine) {
    // Assigning nil removes the entry, so event() then returns nil as for an event that was never
    // set.
    if (routine.isNil())
        events_.erase(lower(name));
    else
        events_[lower(name)] = routine;
}

bool HostClass::inherits(const HostClass* other) const {
    // The loop starts at this class, so a class inherits from itself.
    for (const HostClass* c = this; c; c = c->parent_)
        if (c == other) return true;
    return false;
}

Member& HostClass::add(const std::string& name, Member::Kind kind) {
    // Registering a name again, in any case, replaces the earlier member completely; the name is
    // stored as given, for messages.
    Member& m = members_[lower(name)];
    m = Member{};
    m.kind = kind;
    m.name = name;
    return m;
}

HostClass& HostClass::property(const std::string& name, NativeFn get, NativeFn set) {
    Member& m = add(name, Member::Property);
    // A property is readable only when a getter is given.
    m.readable = static_cast<bool>(get);
    m.get = std::move(get);
    m.set = std::move(set);
    return *this;
}

HostClass& HostClass::indexedProperty(const std::string& name, NativeFn get, NativeFn set) {
    Member& m = add(name, Member::Indexed);
    m.readable = static_cast<bool>(get);
    m.get = std::move(get);
    m.set = std::move(set);
    return *this;
}

HostClass& HostClass::method(const std::string& name, int minArgs, int maxArgs, NativeFn fn) {
    Member& m = add(name, Member::Method);
    m.minArgs = minArgs;
    // A maxArgs below minArgs is raised to minArgs.
    m.maxArgs = std::max(minArgs, maxArgs);
    m.get = std::move(fn);
    return *this;
}

HostClass& HostClass::event(const std::string& name) {
    add(name, Member::Event);
    return *this;
}

HostClass& HostClass::defaultProperty(const std::string& name) {
    default_ = lower(name);
    return *this;
}

std::string HostClass::defaultPropertyName() const {
    for (const HostClass* c = this; c; c = c->parent_)
        if (!c->default_.empty()) return c->default_;
    return {};
}

HostClass& HostClass::constructor(int minArgs, int maxArgs, NativeFn fn) {
    ctor_ = std::make_unique<Member>();
    ctor_->kind = Member::Method;
    ctor_->name = "Create";
    ctor_->minArgs = minArgs;
    ctor_->maxArgs = std::max(minArgs, maxArgs);
    ctor_->get = std::move(fn);
    return *this;
}

// The caller must pass a lower-case name; the nearest class in the chain wins.
const Member* HostClass::find(const std::string& lowerName) const {
    for (const HostClass* c = this; c; c = c->parent_) {
        auto it = c->members_.find(lowerName);
        if (it != c->members_.end()) return &it->second;
    }
    return nullptr;
}

const Member* HostClass::ctor() const {
    for (const HostClass* c = this; c; c = c->parent_)
        if (c->ctor_) return c->ctor_.get();
    return nullptr;
}

void CallContext::setArg(size_t i, Value v) {
    Value& slot = args_[i];
    // Only an argument passed as a variable reference can be written back; any other slot raises.
    if (slot.type() == Type::Ref)
        *slot.rawRef() = std::move(v);
    else
        throw Error("Argument " + std::to_string(i + 1) + " is not a variable");
}

bool CallContext::wait(std::chrono::milliseconds d) {
    return engine_.waitFor(d);
}

bool CallContext::halted() const {
    return engine_.halted();
}

} // namespace kalvo::script
