#pragma once
// Helpers shared by the test suites: child processes (simulator, client,
// real peers), temporary folders and probes for optional peers.
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kalvo::test {

// A child process with its stdout (and stderr merged) on a pipe.
// The destructor kills it, so a failing test leaves nothing behind.
class Process {
public:
    explicit Process(const std::vector<std::string>& argv, bool mergeStderr = true);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // One line of output without its newline, or nothing after the time-out or at EOF.
    std::optional<std::string> readLine(int timeoutMs = 5000);
    // Waits for a line starting with prefix and returns the rest of it.
    std::optional<std::string> waitFor(const std::string& prefix, int timeoutMs = 5000);
    void kill(int sig = 15);
    // Exit status as waitpid reports it, after waiting at most timeoutMs.
    std::optional<int> wait(int timeoutMs = 5000);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string pending_;
    bool reaped_ = false;
};

// Xvfb on a free display it picks itself (told on its stdout); killed with
// the object. display() is the display's number, empty when it did not start.
class XvfbDisplay {
public:
    explicit XvfbDisplay(const std::string& screen);
    const std::string& display() const { return display_; }

private:
    Process process_;
    std::string display_;
};

struct RunResult {
    int exitCode = -1; // -1 when killed or timed out
    std::string out;
};

// Runs a command to completion, feeding input on stdin; stderr is merged into out.
RunResult run(const std::vector<std::string>& argv, const std::string& input = "",
              int timeoutMs = 60000);

// A fresh folder under the system temp dir, removed when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Debian's pymodbus imports only under the system interpreter.
constexpr const char* kSystemPython = "/usr/bin/python3";
bool havePymodbus();
bool haveProgram(const std::string& name);
// A free TCP/UDP port on loopback (bound and released; good enough for tests).
int freePort(bool udp = false);

} // namespace kalvo::test
