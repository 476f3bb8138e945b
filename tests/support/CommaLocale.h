#pragma once
// Puts the C library into a German locale (decimal comma, thousands point)
// for the lifetime of the object, as a user's setlocale(LC_ALL, "") would,
// and back into "C" afterwards. A system that has the locale sources but not
// the compiled locale gets it built once by localedef into the temporary
// folder (no network, no root); without either, Ok() is false and the test
// skips.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

namespace kalvo::test {

class CommaLocale {
public:
    CommaLocale() {
        if (const char* path = std::getenv("LOCPATH")) FSavedPath = path;
        FOk = Use() || (Build() && Use());
    }
    ~CommaLocale() {
        std::setlocale(LC_ALL, "C");
        if (FSavedPath)
            setenv("LOCPATH", FSavedPath->c_str(), 1);
        else
            unsetenv("LOCPATH");
    }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    bool Ok() const { return FOk; }

private:
    static bool Use() {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"}) {
            if (!std::setlocale(LC_ALL, name)) continue;
            const std::lconv* lc = std::localeconv();
            if (lc && lc->decimal_point && std::string(lc->decimal_point) == ",") return true;
        }
        std::setlocale(LC_ALL, "C");
        return false;
    }

    static bool Build() {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path dir = fs::temp_directory_path(ec) / "kalvo-test-locales";
        if (ec) return false;
        fs::create_directories(dir, ec);
        const fs::path target = dir / "de_DE.UTF-8";
        if (!fs::exists(target / "LC_NUMERIC", ec)) {
            // Built aside and renamed, so test programs running side by side
            // never load half a locale.
            const fs::path part = dir / ("part-" + std::to_string(getpid()));
            const std::string command =
                "localedef -i de_DE -f UTF-8 '" + part.string() + "' >/dev/null 2>&1";
            [[maybe_unused]] int rc = std::system(command.c_str());
            if (!fs::exists(part / "LC_NUMERIC", ec)) {
                fs::remove_all(part, ec);
                return false;
            }
            fs::rename(part, target, ec);
            if (ec) fs::remove_all(part, ec); // another program was first
        }
        // glibc keeps the LOCPATH list it splits in setlocale for the life of
        // the process; LeakSanitizer in the programs the tests start would
        // call that a leak and fail them.
        const fs::path supp = dir / "lsan.supp";
        if (!fs::exists(supp, ec)) {
            const fs::path part = dir / ("lsan-" + std::to_string(getpid()));
            if (std::FILE* f = std::fopen(part.c_str(), "w")) {
                std::fputs("leak:__argz_add_sep\n", f);
                std::fclose(f);
                fs::rename(part, supp, ec);
            }
        }
        if (!std::getenv("LSAN_OPTIONS"))
            setenv("LSAN_OPTIONS", ("suppressions=" + supp.string()).c_str(), 1);
        return setenv("LOCPATH", dir.c_str(), 1) == 0;
    }

    std::optional<std::string> FSavedPath;
    bool FOk = false;
};

} // namespace kalvo::test
