#pragma once
// What a host program puts into a script: objects, classes with properties,
// indexed properties, methods, event properties and constructors, and global
// routines. Every callback has the same shape: it gets a CallContext with
// the object, the arguments (index first for an indexed property, the new
// value last for a setter) and returns a value.
#include "script/Value.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

namespace kalvo::script {

class Engine;
class HostClass;
class CallContext;

using NativeFn = std::function<Value(CallContext&)>;

class HostObject {
public:
    explicit HostObject(const HostClass* cls) : class_(cls) {}
    virtual ~HostObject() = default;
    HostObject(const HostObject&) = delete;
    HostObject& operator=(const HostObject&) = delete;

    const HostClass* hostClass() const { return class_; }

    // The routine a script assigned to an event property (lower-case name),
    // or nil. The host calls it back through Engine::invoke.
    Value event(const std::string& name) const;
    void setEvent(const std::string& name, const Value& routine);

private:
    const HostClass* class_;
    std::map<std::string, Value> events_;
};

struct Member {
    enum Kind { Property, Indexed, Method, Event };
    Kind kind = Property;
    std::string name; // as registered, for messages
    NativeFn get;     // property / indexed read; method body
    NativeFn set;     // property / indexed write (absent: read-only)
    int minArgs = 0;
    int maxArgs = 0;
    bool readable = true;
};

class HostClass {
public:
    HostClass(std::string name, const HostClass* parent)
        : name_(std::move(name)), parent_(parent) {}

    const std::string& name() const { return name_; }
    const HostClass* parent() const { return parent_; }
    bool inherits(const HostClass* other) const;

    // A getter only makes a read-only property; a setter only a write-only
    // one (reads give nil).
    HostClass& property(const std::string& name, NativeFn get, NativeFn set = {});
    HostClass& indexedProperty(const std::string& name, NativeFn get, NativeFn set = {});
    HostClass& method(const std::string& name, int minArgs, int maxArgs, NativeFn fn);
    HostClass& event(const std::string& name);
    // Makes an indexed property the default one: obj[i] stands for
    // obj.Name[i] where the object's class is known when compiling.
    HostClass& defaultProperty(const std::string& name);
    // The default indexed property's name (lower case), this class's or
    // inherited; empty when there is none.
    std::string defaultPropertyName() const;
    // `TFoo.Create(...)`: fn returns the new object as a value.
    HostClass& constructor(int minArgs, int maxArgs, NativeFn fn);

    const Member* find(const std::string& lowerName) const;
    const Member* ctor() const;

private:
    Member& add(const std::string& name, Member::Kind kind);
    std::string name_;
    const HostClass* parent_;
    std::unordered_map<std::string, Member> members_;
    std::unique_ptr<Member> ctor_;
    std::string default_;
};

// The view a native routine has of its call.
class CallContext {
public:
    CallContext(Engine& e, HostObject* self, Value* args, size_t n)
        : engine_(e), self_(self), args_(args), n_(n) {}

    Engine& engine() { return engine_; }
    HostObject* self() { return self_; }
    template <class T> T& selfAs() { return static_cast<T&>(*self_); }

    size_t argCount() const { return n_; }
    const Value& arg(size_t i) const {
        const Value& v = args_[i];
        return v.type() == Type::Ref ? *v.rawRef() : v;
    }
    // Writes a var parameter back into the caller's variable.
    void setArg(size_t i, Value v);

    // Sleeps up to d; returns false at once when the script is being halted.
    bool wait(std::chrono::milliseconds d);
    bool halted() const;

    [[noreturn]] static void fail(const std::string& message,
                                  const std::string& className = "Exception") {
        throw Error(message, className);
    }

private:
    Engine& engine_;
    HostObject* self_;
    Value* args_;
    size_t n_;
};

} // namespace kalvo::script
