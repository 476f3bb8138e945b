// Check sums and frame coding of the serial line: CRC-16 against a plain
// 256-entry table implementation measured in the same run, LRC, and the RTU
// and ASCII coding of a 125-register reply.
#include "link/Checksum.h"
#include "link/SerialModbusMasterProtocol.h"

#include <array>
#include <benchmark/benchmark.h>
#include <random>
#include <vector>

using namespace kalvo;

namespace {

// The textbook single-table CRC: the speed our implementation must at least reach.
struct PlainTable {
    std::array<uint16_t, 256> t{};
    // Each entry is its byte shifted right eight times, xoring 0xA001, the reflected CRC-16
    // polynomial of Modbus, whenever the dropped bit was 1.
    PlainTable() {
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t c = static_cast<uint16_t>(i);
            for (int b = 0; b < 8; ++b) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
            t[i] = c;
        }
    }
    uint16_t operator()(const uint8_t* d, size_t n) const {
        // Starts from 0xFFFF; each byte picks an entry by the low byte of crc xor data, and the
        // high byte of crc shifts down into its place.
        uint16_t crc = 0xFFFF;
        for (size_t i = 0; i < n; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ t[(crc ^ d[i]) & 0xFF]);
        return crc;
    }
};
// One shared instance, so building the table is never part of a timed loop.
const PlainTable kPlain;

std::vector<uint8_t> randomBytes(size_t n) {
    // The fixed seed gives every benchmark, and every run, the same bytes, so CRC-16, the plain
    // table and LRC are measured on equal input.
    std::mt19937 rng(1);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

void BM_Crc16(benchmark::State& state) {
    auto data = randomBytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(Crc16(data.data(), data.size()));
    // Throughput in bytes makes the 256 and 4096 byte runs comparable with each other and with the
    // plain table.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
void BM_Crc16PlainTable(benchmark::State& state) {
    auto data = randomBytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(kPlain(data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
void BM_Lrc(benchmark::State& state) {
    auto data = randomBytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(Lrc(data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc16)->Arg(256)->Arg(4096);
BENCHMARK(BM_Crc16PlainTable)->Arg(256)->Arg(4096);
BENCHMARK(BM_Lrc)->Arg(256)->Arg(4096);

// A 125-register reply: address, function, byte count, 250 data bytes.
std::vector<uint8_t> reply125() {
    // Address 1, function 3, byte count 250; with the data the frame is 253 bytes.
    std::vector<uint8_t> f = {1, 3, 250};
    auto data = randomBytes(250);
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

void BM_RtuEncodeDecode125(benchmark::State& state) {
    const auto frame = reply125();
    // Two more bytes than the frame, for the CRC at its end.
    std::vector<uint8_t> wire(frame.size() + 2);
    for (auto _ : state) {
        std::copy(frame.begin(), frame.end(), wire.begin());
        const uint16_t crc = Crc16(frame.data(), frame.size());
        // The CRC goes on the wire low byte first, and the check below reads it back in the same
        // order.
        wire[frame.size()] = static_cast<uint8_t>(crc & 0xFF);
        wire[frame.size() + 1] = static_cast<uint8_t>(crc >> 8);
        // the receiver's check over the whole frame
        const uint16_t check = Crc16(wire.data(), frame.size());
        // Both sides cover the same bytes, so the comparison is true; DoNotOptimize keeps the
        // second CRC from being dropped.
        benchmark::DoNotOptimize(check == (wire[frame.size()] | wire[frame.size() + 1] << 8));
    }
}
BENCHMARK(BM_RtuEncodeDecode125);

void BM_AsciiEncodeDecode125(benchmark::State& state) {
    const auto frame = reply125();
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    uint8_t out[kModBufferSize];
    for (auto _ : state) {
        text.clear();
        text += ':';
        // Two upper-case hex characters per byte, high nibble first: 253 bytes give 506
        // characters, plus ':', two LRC characters and CR LF, 511 in all.
        for (uint8_t b : frame) {
            text += kHex[b >> 4];
            text += kHex[b & 15];
        }
        const uint8_t lrc = Lrc(frame.data(), frame.size());
        text += kHex[lrc >> 4];
        text += kHex[lrc & 15];
        text += "\r\n";
        // The decode gets '\n' as the line end and out, sized kModBufferSize, to write into.
        benchmark::DoNotOptimize(AsciiDecodeReply(text.data(), text.size(), '\n', out, sizeof out));
    }
}
BENCHMARK(BM_AsciiEncodeDecode125);

} // namespace
