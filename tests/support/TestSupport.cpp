/*
 * Children are started with fork and execvp, with stdout (and optionally stderr) on a pipe and in
 * a process group of their own. Process reads them a line at a time under poll time-outs, keeping
 * unread bytes between calls. run instead feeds stdin once and drains the output to completion.
 * TempDir, freePort and the probes for pymodbus and for programs on the PATH build on run or on
 * plain sockets.
 */
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kalvo::test {

namespace {
using Clock = std::chrono::steady_clock;

// Clamped to 0 because poll with a negative time-out would block indefinitely.
int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

pid_t spawnPiped(const std::vector<std::string>& argv, int* outFd, int* inFd, bool mergeStderr) {
    int out[2], in[2] = {-1, -1};
    // O_CLOEXEC keeps the pipe ends out of the exec'd program except for the copies dup2 puts on
    // 0, 1 and 2, since dup2 clears the flag.
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    if (inFd && pipe2(in, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        if (mergeStderr) dup2(out[1], 2);
        if (inFd)
            dup2(in[0], 0);
        else {
            // Without an input pipe the child reads /dev/null, so it sees EOF rather than the test
            // runner's stdin.
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
        }
        // A new process group keeps signals sent to the runner's group from reaching the child.
        setpgid(0, 0);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails; _exit skips the stdio buffers and exit handlers copied
        // from the parent.
        _exit(127);
    }
    // The parent drops its write end, so read sees EOF once the child closes its own.
    close(out[1]);
    *outFd = out[0];
    if (inFd) {
        close(in[0]);
        *inFd = in[1];
    }
    return pid;
}
} // namespace

Process::Process(const std::vector<std::string>& argv, bool mergeStderr) {
    pid_ = spawnPiped(argv, &fd_, nullptr, mergeStderr);
}

Process::~Process() {
    kill(SIGKILL);
    // The bounded wait reaps the killed child, so no zombie is left behind.
    wait(2000);
    if (fd_ >= 0) close(fd_);
}

std::optional<std::string> Process::readLine(int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Bytes after the last newline stay in pending_ across calls, and a final line with no
        // newline is never returned.
        auto nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        if (fd_ < 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, msLeft(deadline));
        // Both a time-out (0) and a poll error (-1) return nothing.
        if (r <= 0) return std::nullopt;
        char buf[4096];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        pending_.append(buf, static_cast<size_t>(n));
    }
}

std::optional<std::string> Process::waitFor(const std::string& prefix, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Each readLine gets only what is left of one deadline, so non-matching lines cannot stretch
    // the total wait. For example, prefix "port: " on the line "port: /dev/pts/3" gives
    // "/dev/pts/3".
    while (auto line = readLine(msLeft(deadline))) {
        if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
    }
    return std::nullopt;
}

void Process::kill(int sig) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

std::optional<int> Process::wait(int timeoutMs) {
    if (pid_ <= 0) return std::nullopt;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    static int lastStatus = 0;
    while (!reaped_) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            lastStatus = status;
            return status;
        }
        // WNOHANG polling every 5 ms; nullopt means the child was still running at the deadline.
        if (msLeft(deadline) == 0) return std::nullopt;
        usleep(5000);
    }
    return lastStatus;
}

RunResult run(const std::vector<std::string>& argv, const std::string& input, int timeoutMs) {
    RunResult result;
    int outFd = -1, inFd = -1;
    pid_t pid = spawnPiped(argv, &outFd, &inFd, true);
    if (pid < 0) return result;
    // With SIGPIPE ignored, writing to a child that already exited fails with EPIPE instead of
    // killing the test program.
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty()) {
        ssize_t w = write(inFd, input.data(), input.size());
        (void)w;
    }
    // Closing the write end gives the child EOF on stdin, even when there was no input.
    close(inFd);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    for (;;) {
        pollfd p{outFd, POLLIN, 0};
        int r = poll(&p, 1, msLeft(deadline));
        // On a time-out the child is killed, so WIFEXITED is false below and exitCode stays -1.
        if (r <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        ssize_t n = read(outFd, buf, sizeof buf);
        if (n <= 0) break;
        result.out.append(buf, static_cast<size_t>(n));
    }
    close(outFd);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kalvo-test-XXXXXX").string();
    // mkdtemp replaces the six X in place with a unique suffix.
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

bool havePymodbus() {
    static int cached = -1;
    // The probe runs Python only while cached is still -1; after that it holds 1 or 0.
    if (cached < 0) cached = run({kSystemPython, "-c", "import pymodbus"}).exitCode == 0;
    return cached == 1;
}

XvfbDisplay::XvfbDisplay(const std::string& screen)
    : process_({"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"}) {
    // Its warnings share the pipe: a display number another Xvfb took
    // meanwhile is reported before the one it settles on.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        const auto line = process_.readLine(20000);
        if (!line) break;
        // Only a line made entirely of digits is taken as the number -displayfd 1 writes.
        if (!line->empty() && line->find_first_not_of("0123456789") == std::string::npos) {
            display_ = *line;
            break;
        }
    }
}

bool haveProgram(const std::string& name) {
    // command -v exits 0 only when the shell finds name.
    return run({"sh", "-c", "command -v " + name}).exitCode == 0;
}

int freePort(bool udp) {
    int s = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    // Port 0 lets the kernel choose a port, which getsockname then reads back.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

} // namespace kalvo::test
