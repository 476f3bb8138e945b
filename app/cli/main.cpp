#include "Cli.h"

#include <iostream>

using namespace kalvo::cli;

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << "usage: kalvo-cli COMMAND ...\n";
        for (auto& c : commands()) std::cerr << "  " << c.usage << "\n";
        return 2;
    }
    for (auto& c : commands()) {
        if (args[0] == c.name) {
            Context ctx{{args.begin() + 1, args.end()}, std::cout, std::cerr, {}, 0, nullptr};
            try {
                return c.run(ctx);
            } catch (const UsageError& e) {
                std::cerr << "kalvo-cli: " << e.message << "\nusage: " << c.usage << "\n";
                return 2;
            }
        }
    }
    std::cerr << "kalvo-cli: unknown command: " << args[0] << "\n";
    return 2;
}
