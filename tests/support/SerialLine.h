/*
 * Builds and opens a Modbus master on a serial port: the ascii flag picks
 * tSerialModbusAsciiMasterProtocol with 7E1 framing, otherwise TSerialModbusMasterProtocol with
 * 8N1, and baud rate and turnaround delay are set before Open.
 */
#pragma once
// The master's end of a serial line for tests against a peer on a pty.
#include "link/SerialModbusMasterProtocol.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace kalvo::test {

inline std::unique_ptr<TSerialModbusBaseMasterProtocol> OpenSerialLine(const std::string& port,
                                                                       bool ascii,
                                                                       TBaud baud = b19200,
                                                                       uint32_t turnaround = 300) {
    std::unique_ptr<TSerialModbusBaseMasterProtocol> p;
    if (ascii)
        p = std::make_unique<tSerialModbusAsciiMasterProtocol>("t");
    else
        p = std::make_unique<TSerialModbusMasterProtocol>("t");
    p->SetPort(port);
    p->SetTransMode(ascii ? tm7E1 : tm8N1);
    p->SetBaudrate(baud);
    p->SetTurnAroundDelay(turnaround);
    // A failed Open only marks the test failed; the unopened object is still returned to the
    // caller.
    EXPECT_TRUE(p->Open()) << port;
    return p;
}

} // namespace kalvo::test
