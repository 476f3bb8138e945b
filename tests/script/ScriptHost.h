#pragma once
// A small host for the engine tests: a Console object that collects what a
// script writes, so a test can compare it with the expected text.
#include "script/Engine.h"

#include <memory>
#include <string>

namespace kalvo::script::test {

struct Captured {
    std::string out;
};

// Adds Console (Write, Writeln, Clear) writing into the returned buffer.
inline std::shared_ptr<Captured> addConsole(Engine& e) {
    auto buf = std::make_shared<Captured>();
    HostClass& cls = e.defineClass("TConsole");
    cls.method("Write", 1, 1, [buf](CallContext& c) {
        buf->out += c.arg(0).toString();
        return Value();
    });
    cls.method("Writeln", 0, 1, [buf](CallContext& c) {
        if (c.argCount()) buf->out += c.arg(0).toString();
        buf->out += "\n";
        return Value();
    });
    cls.method("Clear", 0, 0, [buf](CallContext&) {
        buf->out.clear();
        return Value();
    });
    e.addObject("Console", std::make_shared<HostObject>(&cls));
    return buf;
}

} // namespace kalvo::script::test
