// The port list: only ttys backed by a device, legacy ttyS entries only with
// a real UART, ordered by the number at the end of the name.
#include "link/SerialPort.h"
#include "support/TestSupport.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace kalvo {
namespace {

TEST(ComPorts, EnumerationFiltersAndSorts) {
    test::TempDir sys;
    namespace fs = std::filesystem;
    auto port = [&](const std::string& name, bool device, const char* uartType = nullptr) {
        fs::create_directories(sys.file(name));
        if (device) fs::create_directories(sys.file(name + "/device"));
        if (uartType) std::ofstream(sys.file(name + "/type")) << uartType << "\n";
    };
    port("ttyUSB10", true);
    port("ttyUSB2", true);
    port("ttyACM0", true);
    port("ttyS0", true, "4");  // a 16550A
    port("ttyS1", true, "0");  // no UART behind it
    port("tty1", false);       // a virtual console
    port("ttyUSB1", true);

    std::vector<std::string> list{"stale"};
    EnumerateComPorts(list, true, sys.path());
    EXPECT_EQ(list, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB1", "/dev/ttyUSB2",
                                              "/dev/ttyUSB10"}));
    EnumerateComPorts(list, false, sys.path());
    EXPECT_EQ(list.size(), 5u);
    EnumerateComPorts(list, true, sys.file("missing"));
    EXPECT_TRUE(list.empty());

    EXPECT_EQ(ComPortNumber("/dev/ttyUSB10"), 10);
    EXPECT_EQ(ComPortNumber("COM9"), 9);
    EXPECT_EQ(ComPortNumber("/dev/rfcomm"), -1);
}

} // namespace
} // namespace kalvo
