#pragma once
#include "script/Nodes.h"

#include <map>
#include <memory>
#include <string>

namespace kalvo::script {

struct CompileError {
    std::string message;
    int row;
    int col;
};

// Translates source into a program for the engine, resolving every name
// against the engine's host registrations. Throws CompileError.
std::unique_ptr<Program> compileProgram(Engine& engine, const std::string& source,
                                        const std::map<std::string, Value>& constants,
                                        const std::map<std::string, const HostClass*>& classes);

// Pins an array so that a var parameter pointing into it stays valid for the
// length of a call even when the array's variable is reassigned.
void unpin(HeapObj* h);

} // namespace kalvo::script
