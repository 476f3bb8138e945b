#pragma once
// kalvo-sim started for a kalvo-cli test, on loopback TCP or on a
// pseudo-terminal, and kalvo-cli run against it.
#include "support/TestSupport.h"

#include <memory>
#include <string>
#include <vector>

namespace kalvo::test {

// The example description file of the repository.
inline const std::string& ExampleDescription() {
    static const std::string path = std::string(KALVO_SOURCE_DIR) + "/examples/kalvodef.ini";
    return path;
}

// Every example type: 1, 2 KR-4810; 3 KR-2420; 5 KG-100; 7 KM-10.
inline std::vector<std::string> ExampleTypes() {
    return {"--desc", ExampleDescription(),
            "--type", "KR-4810",
            "--ids",  "1,2",
            "--type", "KR-2420",
            "--ids",  "3",
            "--type", "KG-100",
            "--ids",  "5",
            "--type", "KM-10",
            "--ids",  "7"};
}

struct CliSim {
    std::unique_ptr<Process> process;
    std::string where; // 127.0.0.1:port, or the pty path; empty when it did not start
    bool pty = false;

    explicit CliSim(const std::vector<std::string>& simArgs, bool onPty = false) : pty(onPty) {
        std::vector<std::string> argv = {KALVO_SIM_EXE, pty ? "--rtu" : "--tcp"};
        if (!pty) argv.push_back("127.0.0.1:0");
        argv.insert(argv.end(), simArgs.begin(), simArgs.end());
        process = std::make_unique<Process>(argv);
        if (pty)
            where = process->waitFor("port: ").value_or("");
        else if (auto port = process->waitFor("tcp: 127.0.0.1:"))
            where = "127.0.0.1:" + *port;
    }
    // kalvo-cli's command line with this connection first.
    std::vector<std::string> argv(const std::vector<std::string>& args) const {
        std::vector<std::string> a = {KALVO_CLI_EXE, pty ? "--rtu" : "--tcp", where};
        a.insert(a.end(), args.begin(), args.end());
        return a;
    }
    RunResult cli(const std::vector<std::string>& args, int timeoutMs = 60000) const {
        return run(argv(args), "", timeoutMs);
    }
};

// Runs argv with its standard output piped into Python running script (the
// system interpreter); stderr of argv is dropped. out is what Python printed.
inline RunResult PipeToPython(const std::vector<std::string>& argv, const std::string& script) {
    auto quote = [](const std::string& s) {
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    };
    std::string line;
    for (const auto& a : argv) line += quote(a) + " ";
    line += "2>/dev/null | " + quote(kSystemPython) + " -c " + quote(script);
    return run({"/bin/sh", "-c", line});
}

} // namespace kalvo::test
