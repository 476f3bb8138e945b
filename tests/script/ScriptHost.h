#pragma once
// A small host for the engine tests: a Console object that collects what a
// script writes, so a test can compare it with the expected text.
#include "script/Engine.h"

#include <functional>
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

// Runs `main` and gives what it wrote, or "<row:col: message>" when the run
// failed (with err given, the error goes there and the output comes back).
inline std::string runMain(const std::string& src, ScriptError* err = nullptr,
                           const std::function<void(Engine&)>& setUp = {}) {
    Engine e;
    auto out = addConsole(e);
    if (setUp) setUp(e);
    e.setSource(src);
    RunResult r = e.run("main");
    if (err) *err = e.error();
    if (r != RunResult::Ok && !err)
        return "<" + std::to_string(e.error().row) + ":" + std::to_string(e.error().col) + ": " +
               e.error().message + ">";
    return out->out;
}

} // namespace kalvo::script::test
