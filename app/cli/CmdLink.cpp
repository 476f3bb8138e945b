// Commands on the bare link: the port list and one raw transaction.
#include "Cli.h"

#include "link/ModbusMasterProtocol.h"
#include "link/SerialPort.h"

#include <cstdio>
#include <ostream>

namespace kalvo::cli {
namespace {

// Exits 0 also when no port is found, printing nothing.
int ports(Context& ctx) {
    if (!ctx.args.empty()) throw UsageError{"ports takes no arguments"};
    std::vector<std::string> list;
    EnumerateComPorts(list, true);
    for (auto& p : list) ctx.out << p << "\n";
    return 0;
}

// Blanks, ':' and '-' are dropped, then each pair of digits is read through parseInt as "0x" plus
// the pair, in range 0..255. Example: "01:0A ff" gives digits "010Aff" and bytes 0x01, 0x0A, 0xFF.
// An empty text gives no bytes; an odd digit count is refused.
std::vector<uint8_t> parseHex(const std::string& text) {
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != ':' && c != '-') digits += c;
    if (digits.size() % 2) throw UsageError{"HEX: odd number of digits"};
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < digits.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(parseInt("0x" + digits.substr(i, 2), "HEX", 0, 255)));
    }
    return bytes;
}

int txrx(Context& ctx) {
    if (ctx.args.size() < 2 || ctx.args.size() > 3) throw UsageError{"txrx takes ID FC [HEX]"};
    const uint8_t id = parseSlaveId(ctx.args[0], "txrx", true);
    const auto fc = static_cast<uint8_t>(parseInt(ctx.args[1], "FC", 1, 127));
    std::vector<uint8_t> data =
        ctx.args.size() == 3 ? parseHex(ctx.args[2]) : std::vector<uint8_t>{};
    // The link refuses a longer PDU before sending, with a result that would
    // read as the slave's exception 3.
    if (data.size() > kModbusMaxPdu - 1)
        throw UsageError{"HEX: " + std::to_string(data.size()) +
                         " bytes; a request carries at most " + std::to_string(kModbusMaxPdu - 1) +
                         " after the function code"};
    // length goes in as the request's data length and comes back as the reply's, since the reply
    // is printed from buf up to the new length.
    TModBuffer buf{};
    std::copy(data.begin(), data.end(), buf.begin());
    uint16_t length = static_cast<uint16_t>(data.size());
    tModbusMasterProtocol* protocol = ctx.connect();
    // id != 0 asks for a reply to be awaited; a broadcast to ID 0 waits for none.
    const TModException r = protocol->TxRx(id, fc, buf, length, id != 0, 0);
    ctx.out << "result: " << resultText(r, protocol->LastRejectReason())
            << (id == 0 ? " (broadcast, not confirmed)" : "") << "\n";
    ctx.out << "reply: ";
    // Each reply byte is printed as two uppercase hex digits with nothing between them, so "reply:
    // " alone means no reply data.
    for (uint16_t i = 0; i < length; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", buf[i]);
        ctx.out << hex;
    }
    ctx.out << "\n";
    // Exit 1 for every result other than meOk.
    return r == meOk ? 0 : 1;
}

Registrar r1{{"ports", "ports", false, &ports, false, "Lists the serial ports found."}};
Registrar r2{{"txrx", "txrx ID FC [HEX]", true, &txrx, true,
              "Sends function FC (1..127) with the data bytes HEX (pairs of hex digits;\n"
              "blanks, ':' and '-' between them are ignored) to slave ID 0..255 and prints\n"
              "\"result: CODE text\" and \"reply: HEX\" (the reply's data). ID 0 is a\n"
              "broadcast: sent, no reply awaited."}};

} // namespace
} // namespace kalvo::cli
