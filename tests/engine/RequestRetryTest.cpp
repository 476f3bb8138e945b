// Every request of the master device, its signed requests and the
// definition-driven device's own reads and writes: a reply bad in content is
// that attempt's 253 and is retried like a time-out. (The service functions
// have the same table in ServiceTransactionsTest.)
#include "RetryTable.h"
#include "model/ServiceConstants.h"

#include <gtest/gtest.h>

namespace kalvo {
namespace {

using test::echo;
using test::fixed;
using test::Frame;
using test::RetryRow;
using Dev = TAdvModbusMasterDevice;

// Splits a word into its high byte so sub-function constants go into reply frames big-endian; for
// example 0x1234 gives 0x12.
uint8_t hi(uint16_t w) {
    return static_cast<uint8_t>(w >> 8);
}
// Low byte of a word; for example 0x1234 gives 0x34.
uint8_t lo(uint16_t w) {
    return static_cast<uint8_t>(w & 0xFF);
}

// A spoil that makes a reply one byte short. The frame must not be empty, since pop_back on an
// empty vector is undefined.
void cutLastByte(Frame& f) {
    f.pop_back();
}
// A spoil for echo rows: appending one zero byte keeps the reply from equalling the request it
// answers.
void addByte(Frame& f) {
    f.push_back(0);
}
// The byte at this frame index changed.
std::function<void(Frame&)> flip(size_t at) {
    // XOR with 0x40 always changes the byte, for example 0x05 becomes 0x45. The index must lie
    // inside the reply, as operator[] checks no bounds.
    return [at](Frame& f) { f[at] ^= 0x40; };
}

// Adds addresses first to last inclusive, so (0, 9) adds ten. The counter is 32-bit so that a last
// of 0xFFFF still ends the loop. When first is greater than last, nothing is added.
template <class C> void addRange(C& c, uint16_t first, uint16_t last) {
    for (uint32_t a = first; a <= last; ++a) c.Add(static_cast<uint16_t>(a));
}

// A session for the signed requests: the probe and the nonce are the first two replies.
void presetCredentials(Dev& d) {
    // Rows that call this get kProbe and kNonce as their first two replies, so their own reply,
    // the one spoiled, sits at index 2.
    d.SetPresetPasswordUidStr("0002secret");
}
// First reply of every signed request; the signed serial number read gets it alone.
const test::Reply kProbe = fixed({1, 103, 0x00, 0x91, 0x00, 0x12, 0xD6, 0x87});
// Second reply of the signed writes, after kProbe.
const test::Reply kNonce = fixed({1, 100, 0x00, 0x06, 1, 2, 3, 4, 5, 6, 7, 8});

// Each row is run by expectBadRepliesRetried. Rows pushed with four fields keep the defaults:
// spoilAt 0, kRetryTries attempts and no setup.
std::vector<RetryRow> rows() {
    std::vector<RetryRow> v;
    // -- standard reads, one table each
    struct Read {
        const char* name;
        uint8_t fc;
        Frame reply;
        std::function<void(Dev&)> setup;
        std::function<TModException(Dev&)> call;
    };
    // Each setup adds just what one request reads. Ten coils fit in the byte count of 2, and two
    // registers in the byte count of 4.
    const Read reads[] = {
        {"read coils",
         1,
         {1, 1, 2, 0x55, 0x01},
         [](Dev& d) { addRange(d.Coils(), 0, 9); },
         [](Dev& d) { return d.ReadCoils(); }},
        {"read discrete inputs",
         2,
         {1, 2, 2, 0x55, 0x01},
         [](Dev& d) { addRange(d.InputDiscretes(), 0, 9); },
         [](Dev& d) { return d.ReadInputDiscretes(); }},
        {"read holding registers",
         3,
         {1, 3, 4, 0, 1, 0, 2},
         [](Dev& d) { addRange(*d.HoldingRegisters(), 0, 1); },
         [](Dev& d) { return d.ReadHoldingRegisters(); }},
        {"read input registers",
         4,
         {1, 4, 4, 0, 1, 0, 2},
         [](Dev& d) { addRange(*d.InputRegisters(), 0, 1); },
         [](Dev& d) { return d.ReadInputRegisters(); }},
    };
    // Every plain read makes one request, so its only reply, index 0, is cut short.
    for (const Read& r : reads)
        v.push_back({r.name, r.call, {fixed(r.reply)}, cutLastByte, 0, test::kRetryTries, r.setup});
    // The second of two requests is the one retried; the first is not sent again.
    v.push_back({"read holding registers, second request",
                 [](Dev& d) { return d.ReadHoldingRegisters(); },
                 {fixed({1, 3, 2, 0, 1}), fixed({1, 3, 2, 0, 2})},
                 cutLastByte,
                 1,
                 test::kRetryTries,
                 [](Dev& d) {
                     // The same two registers as the plain read, but answered by two replies of
                     // one register each (byte count 2); spoilAt 1 spoils the second.
                     addRange(*d.HoldingRegisters(), 0, 1);
                     d.HoldingRegisters()->SetRegisterTransLim(1);
                 }});
    // -- standard writes
    v.push_back({"write single coil",
                 [](Dev& d) {
                     // The coil exists because runRetryRow runs setup before call.
                     auto* coil = d.Coils().FindByAddress(5);
                     coil->SetRawWord(1);
                     // The spoil zeroes byte 4 of the echoed frame, so the echo no longer matches
                     // the coil value the request carried.
                     return d.WriteSingleCoil(coil);
                 },
                 {echo()},
                 [](Frame& f) { f[4] = 0x00; },
                 0,
                 test::kRetryTries,
                 [](Dev& d) { d.Coils().Add(5); }});
    v.push_back({"write single register",
                 [](Dev& d) {
                     // flip(5) turns the echoed low byte 0xEF into 0xAF, so the echo reads 0xBEAF
                     // instead of the 0xBEEF written.
                     auto* reg = d.HoldingRegisters()->FindByAddress(7);
                     reg->SetRawWord(0xBEEF);
                     return d.WriteSingleRegister(reg);
                 },
                 {echo()},
                 flip(5),
                 0,
                 test::kRetryTries,
                 [](Dev& d) { d.HoldingRegisters()->Add(7); }});
    // flip(5) turns the echoed quantity 10 into 74.
    v.push_back({"write multiple coils",
                 [](Dev& d) { return d.WriteMultipleCoils(); },
                 {fixed({1, 15, 0, 0, 0, 10})},
                 flip(5),
                 0,
                 test::kRetryTries,
                 [](Dev& d) { addRange(d.Coils(), 0, 9); }});
    // flip(5) turns the echoed quantity 2 into 66.
    v.push_back({"write multiple registers",
                 [](Dev& d) { return d.WriteMultipleRegisters(); },
                 {fixed({1, 16, 0, 0, 0, 2})},
                 flip(5),
                 0,
                 test::kRetryTries,
                 [](Dev& d) { addRange(*d.HoldingRegisters(), 0, 1); }});
    // -- echo test and identification
    v.push_back(
        {"return query data", [](Dev& d) { return d.ReturnQueryData(0); }, {echo()}, flip(3)});
    // flip(3) turns reply byte 3 from 1 into 0x41.
    v.push_back({"read device identification",
                 [](Dev& d) {
                     TReadDeviceIdHeader header;
                     AIdObject objects;
                     return d.ReadDeviceIdentification(1, 0, header, objects);
                 },
                 {fixed({1, 43, 14, 1, 0x81, 0, 0, 1, 0, 1, 'a'})},
                 flip(3)});
    // The wrappers leave the retries to the read: a run of bad replies costs
    // what silence costs, tries requests.
    struct Id {
        const char* name;
        Frame reply;
        std::function<TModException(Dev&)> call;
    };
    // Byte 3 is 1, 2 or 3 in the three replies, and flip(3) changes it in each.
    const Id ids[] = {
        {"basic identification",
         {1, 43, 14, 1, 0x81, 0, 0, 1, 0x00, 1, 'a'},
         [](Dev& d) { return d.GetIdentificationBasic(); }},
        {"regular identification",
         {1, 43, 14, 2, 0x82, 0, 0, 1, 0x03, 1, 'b'},
         [](Dev& d) { return d.GetIdentificationRegular(); }},
        {"extended identification",
         {1, 43, 14, 3, 0x83, 0, 0, 1, 0x80, 1, 'c'},
         [](Dev& d) { return d.GetIdentificationExtended(); }},
    };
    // Each wrapper makes one request, so the defaults of spoilAt 0 and kRetryTries attempts apply.
    for (const Id& id : ids) v.push_back({id.name, id.call, {fixed(id.reply)}, flip(3)});
    // -- authentication
    v.push_back({"nonce",
                 [](Dev& d) {
                     TBytes nonce;
                     // flip(3) turns the 0x06 of the reply into 0x46.
                     return d.GetHMacNonce(nonce, 2);
                 },
                 {fixed({1, 100, 0x00, 0x06, 1, 2, 3, 4})},
                 flip(3)});
    // One reply, kProbe, cut short; that makes probe replies of the wrong length refused too.
    v.push_back({"signed serial number",
                 [](Dev& d) {
                     uint32_t serial = 0;
                     return d.GetSerialNumberHMAC(serial, false);
                 },
                 {kProbe},
                 cutLastByte});
    // Only the write's own reply is spoiled. The expected requests repeat the third request
    // unchanged, with no new probe or nonce before it.
    v.push_back({"signed manufacturer coil",
                 [](Dev& d) {
                     auto* coil = d.MfgCoils().FindByAddress(3);
                     coil->SetRawWord(1);
                     return d.WriteSingleMfgCoil(coil);
                 },
                 {kProbe, kNonce, fixed({1, 103, 0, 0x18, 0, 3, 0xFF, 0})},
                 [](Frame& f) { f[6] = 0; },
                 2,
                 test::kRetryTries,
                 [](Dev& d) {
                     presetCredentials(d);
                     d.MfgCoils().Add(3);
                 }});
    // flip(7) turns the echoed 0x34 into 0x74.
    v.push_back({"signed manufacturer register",
                 [](Dev& d) {
                     auto* reg = d.MfgHoldingRegisters()->FindByAddress(4);
                     reg->SetRawWord(0x1234);
                     return d.WriteSingleMfgRegister(reg);
                 },
                 {kProbe, kNonce, fixed({1, 103, 0, 0x19, 0, 4, 0x12, 0x34})},
                 flip(7),
                 2,
                 test::kRetryTries,
                 [](Dev& d) {
                     presetCredentials(d);
                     d.MfgHoldingRegisters()->Add(4);
                 }});
    // flip(7) turns the echoed count 2 into 0x42.
    v.push_back({"signed manufacturer registers",
                 [](Dev& d) { return d.WriteMultipleMfgRegisters(); },
                 {kProbe, kNonce, fixed({1, 103, 0, 0x17, 0, 4, 0, 2})},
                 flip(7),
                 2,
                 test::kRetryTries,
                 [](Dev& d) {
                     presetCredentials(d);
                     addRange(*d.MfgHoldingRegisters(), 4, 5);
                 }});
    // -- the definition-driven device's own requests
    v.push_back(
        {"supported registers",
         [](Dev& d) {
             std::vector<uint16_t> addresses;
             // Two replies make a good run; only the first, index 0, is cut short.
             return d.GetSupportedRegisters(3, addresses);
         },
         {fixed({1, 66, hi(kSubSupportedRegisters), lo(kSubSupportedRegisters), 3, 0, 0, 2, 0, 1, 0,
                 2}),
          fixed({1, 66, hi(kSubSupportedRegisters), lo(kSubSupportedRegisters), 3, 0, 2, 0})},
         cutLastByte});
    v.push_back({"register formatter",
                 [](Dev& d) {
                     std::string text;
                     return d.GetRegisterFormatter(3, 0, text);
                 },
                 {fixed({1, 66, hi(kSubRegisterFormatter), lo(kSubRegisterFormatter), 3, 0, 0, 2,
                         'a', 'b'})},
                 cutLastByte});
    // fc picks the holding (67) or the input (69) string read; the good reply carries the same
    // code.
    struct Str {
        const char* name;
        uint8_t fc;
    };
    for (const Str& s : {Str{"read holding string", 67}, Str{"read input string", 69}})
        v.push_back({s.name,
                     [fc = s.fc](Dev& d) {
                         // fc is captured by value because the lambda outlives the loop variable
                         // s.
                         if (fc == 67)
                             return d.ReadSingleHoldingStringRegister(
                                 d.HoldingStringRegisters().FindByAddress(5));
                         return d.ReadSingleInputStringRegister(
                             d.InputStringRegisters().FindByAddress(5));
                     },
                     {fixed({1, s.fc, 0, 5, 2, 'h', 'i'})},
                     cutLastByte,
                     0,
                     test::kRetryTries,
                     [](Dev& d) {
                         // Both lists get address 5, so either branch of the call finds its
                         // register.
                         d.HoldingStringRegisters().Add(5);
                         d.InputStringRegisters().Add(5);
                     }});
    // flip(4) turns the last reply byte from 2 into 0x42.
    v.push_back({"write holding string",
                 [](Dev& d) {
                     auto* reg = d.HoldingStringRegisters().FindByAddress(5);
                     reg->SetAsString("hi");
                     return d.WriteSingleHoldingStringRegister(reg);
                 },
                 {fixed({1, 68, 0, 5, 2})},
                 flip(4),
                 0,
                 test::kRetryTries,
                 [](Dev& d) { d.HoldingStringRegisters().Add(5); }});
    // Eight coils are added, and the good reply carries one data byte for them.
    v.push_back({"read manufacturer coils",
                 [](Dev& d) { return d.ReadMfgCoils(); },
                 {fixed({1, 103, 0, 1, 0, 0x55})},
                 cutLastByte,
                 0,
                 test::kRetryTries,
                 [](Dev& d) { addRange(d.MfgCoils(), 0, 7); }});
    v.push_back({"read manufacturer registers",
                 [](Dev& d) { return d.ReadMfgHoldingRegisters(); },
                 {fixed({1, 103, 0, 4, 0, 0, 1, 0, 2})},
                 cutLastByte,
                 0,
                 test::kRetryTries,
                 [](Dev& d) { addRange(*d.MfgHoldingRegisters(), 0, 1); }});
    // Echo plus addByte: the reply is one byte longer than the request.
    v.push_back({"store settings", [](Dev& d) { return d.StoreEeprom(); }, {echo()}, addByte});
    v.push_back({"restore settings", [](Dev& d) { return d.RestoreEeprom(); }, {echo()}, addByte});
    v.push_back({"clock",
                 [](Dev& d) {
                     TDateTime t = 0;
                     return d.GetDateTime(t);
                 },
                 {fixed({1, 66, hi(kSubGetClock), lo(kSubGetClock), 0x07, 0xEA, 0, 12, 0, 13, 0, 0,
                         0, 30, 0, 15, 0, 1})},
                 flip(9)}); // day 77
    v.push_back({"set clock", [](Dev& d) { return d.SetDateTime(0, 46000.5); }, {echo()}, flip(6)});
    // Two replies make a good run; the first is cut short.
    v.push_back({"event log",
                 [](Dev& d) {
                     TLoggedMessages messages;
                     uint32_t uptime = 0;
                     return d.GetLoggedMessages(messages, uptime);
                 },
                 {fixed({1, 66, hi(kSubEventLog), lo(kSubEventLog), 0, 0, 0, 9, 0, 0, 0, 0, 5, 3, 0,
                         0, 0, 0}),
                  fixed({1, 66, hi(kSubEventLog), lo(kSubEventLog)})},
                 cutLastByte});
    v.push_back(
        {"clear event log", [](Dev& d) { return d.ClearLoggedMessages(); }, {echo()}, flip(3)});
    v.push_back({"lock", [](Dev& d) { return d.Lock(); }, {echo()}, flip(3)});
    // Unlock spoils byte 4, lock byte 3; each row checks its own field.
    v.push_back({"unlock", [](Dev& d) { return d.Unlock(); }, {echo()}, flip(4)});
    // Service values the device cannot mean: refused inside the attempt too.
    v.push_back({"baud rate index 8",
                 [](Dev& d) {
                     // The good reply gives index 7 at byte 5; the spoil sets 8 there, which must
                     // be refused.
                     uint16_t index = 0;
                     return d.GetBaudrate(index);
                 },
                 {fixed({1, 65, 0, 0x81, 0, 7})},
                 [](Frame& f) { f[5] = 8; }});
    v.push_back({"frame format index 8",
                 [](Dev& d) {
                     uint16_t index = 0;
                     // Same as the baud rate: 7 is accepted, 8 is refused.
                     return d.GetMode(index);
                 },
                 {fixed({1, 65, 0, 0x82, 0, 7})},
                 [](Frame& f) { f[5] = 8; }});
    v.push_back({"memory byte above 255",
                 [](Dev& d) {
                     uint8_t value = 0;
                     // The good value word is 0x0055, which is 85. Setting byte 8 to 1 makes it
                     // 0x0155, which is 341 and does not fit a byte.
                     return d.ReadMemory(0x10, value);
                 },
                 {fixed({1, 101, 0, 0x81, 0, 0, 0, 0x10, 0, 0x55})},
                 [](Frame& f) { f[8] = 1; }});
    return v;
}

TEST(RequestRetry, BadContentIsRetriedLikeATimeOut) {
    // SCOPED_TRACE inside expectBadRepliesRetried names the failing row.
    for (const RetryRow& row : rows()) test::expectBadRepliesRetried(row);
}

// What the retry gave back names the check that refused the last reply.
TEST(RequestRetry, TheRefusalSaysWhichCheck) {
    test::ScriptedProtocol bus;
    // The bus gives the same frame whatever the request. A byte count of 3 cannot hold the 4 bytes
    // that two registers need.
    bus.bus = [](const Frame&) { return Frame{1, 3, 3, 0, 1}; };
    // Slave 1; every reply below must carry this address.
    Dev dev(&bus, 1);
    addRange(*dev.HoldingRegisters(), 0, 1);
    EXPECT_EQ(dev.ReadHoldingRegisters(), meBadReply);
    EXPECT_STREQ(dev.LastRejectReason(), "byte count");
    // The byte count is now right but the address is 2, so a different check refuses it.
    bus.bus = [](const Frame&) { return Frame{2, 3, 4, 0, 1, 0, 2}; };
    EXPECT_EQ(dev.ReadHoldingRegisters(), meBadReply);
    EXPECT_STREQ(dev.LastRejectReason(), "slave address");
    // A good reply empties the reason, so no refusal is left over from an earlier read.
    bus.bus = [](const Frame&) { return Frame{1, 3, 4, 0, 1, 0, 2}; };
    EXPECT_EQ(dev.ReadHoldingRegisters(), meOk);
    EXPECT_STREQ(dev.LastRejectReason(), "");
}

} // namespace
} // namespace kalvo
