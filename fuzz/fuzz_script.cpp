// Arbitrary source text into the script compiler, and a bounded run of
// whatever compiles: no crash, no leak, no hang (a step budget ends loops).
#include "script/Engine.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace kalvo::script;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    Engine e;
    e.setStepBudget(20000);
    HostClass& cls = e.defineClass("TConsole");
    std::string out;
    cls.method("Writeln", 0, 1, [&out](CallContext& c) {
        if (c.argCount()) out += c.arg(0).toString();
        if (out.size() > 1 << 20) out.clear();
        return Value();
    });
    cls.property("Count",
                 [&out](CallContext&) { return Value::integer(static_cast<int64_t>(out.size())); });
    cls.indexedProperty(
        "Items", [](CallContext& c) { return c.arg(0); }, [](CallContext&) { return Value(); });
    cls.event("OnChange");
    cls.constructor(
        0, 1, [&cls](CallContext&) { return Value::object(std::make_shared<HostObject>(&cls)); });
    e.addObject("Console", std::make_shared<HostObject>(&cls));
    e.setDialogHandler([](const std::string&, int, uint32_t) { return 1; });
    // No real sleeping and no files: a folder that does not exist refuses
    // every save and load.
    e.removeRoutine("Sleep");
    e.filePolicy()->setFolder("/nonexistent/kalvo-fuzz");
    e.setSource(std::string(reinterpret_cast<const char*>(data), size));
    e.run("main");
    return 0;
}
