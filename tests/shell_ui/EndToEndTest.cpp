// The real program under a virtual X server, connected to the simulator by
// its start options: the log must say the protocol opened.
#include "support/TestSupport.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <sys/wait.h>
#include <thread>

namespace kalvo {
namespace {

std::string ReadFile(const std::string& name) {
    std::ifstream in(name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sets an environment variable for the children started meanwhile.
class TScopedEnv {
public:
    TScopedEnv(const char* name, const std::string& value) : FName(name) {
        if (const char* old = getenv(name)) FOld = old;
        setenv(name, value.c_str(), 1);
    }
    ~TScopedEnv() {
        if (FOld)
            setenv(FName, FOld->c_str(), 1);
        else
            unsetenv(FName);
    }
    TScopedEnv(const TScopedEnv&) = delete;
    TScopedEnv& operator=(const TScopedEnv&) = delete;

private:
    const char* FName;
    std::optional<std::string> FOld;
};

TEST(EndToEndTest, KalvoUnderXvfbOpensTheSimulatorConnection) {
    if (!test::haveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    test::TempDir dir;
    test::XvfbDisplay xvfb("1024x768x24");
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    test::Process sim({KALVO_SIM_EXE, "--tcp", "127.0.0.1:0", "--desc",
                       std::string(KALVO_SOURCE_DIR) + "/examples/kalvodef.ini", "--type",
                       "KR-4810", "--ids", "1,2,3"});
    const auto port = sim.waitFor("tcp: 127.0.0.1:");
    ASSERT_TRUE(port);
    TScopedEnv displayEnv("DISPLAY", ":" + xvfb.display());
    TScopedEnv configEnv("XDG_CONFIG_HOME", dir.file("config"));
    TScopedEnv platformEnv("QT_QPA_PLATFORM", "xcb");
    const std::string log = dir.file("kalvo.log");
    test::Process kalvo({KALVO_GUI_EXE, "-log_file", log, "-no_splash", "-no_web", "-dev_file",
                         std::string(KALVO_SOURCE_DIR) + "/examples/kalvodef.ini", "-add_dev",
                         "1,2,3", "-open_TCP", "127.0.0.1;" + *port});
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        text = ReadFile(log);
        if (text.find("protocol opened") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // What kalvo said itself, for a start that went wrong.
    auto output = [&kalvo] {
        std::string out;
        while (auto line = kalvo.readLine(200)) out += *line + "\n";
        return out;
    };
    EXPECT_NE(text.find("program start"), std::string::npos) << text << output();
    ASSERT_NE(text.find("protocol opened"), std::string::npos) << text << output();
    // A terminate request closes the window as its close button does: the
    // connection closes, the settings are written and the program ends.
    kalvo.kill(SIGTERM);
    const auto status = kalvo.wait(30000);
    ASSERT_TRUE(status) << "kalvo did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    text = ReadFile(log);
    EXPECT_NE(text.find("protocol closed"), std::string::npos) << text;
    EXPECT_NE(text.find("program close"), std::string::npos) << text;
    EXPECT_NE(ReadFile(dir.file("config/kalvo/registry.txt")).find("Window"), std::string::npos);
}

} // namespace
} // namespace kalvo
