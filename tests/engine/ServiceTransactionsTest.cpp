// The service transactions against scripted replies: the exact bytes of every
// request, the checks on every reply, arguments refused before any traffic,
// the broadcast device and the unlock/lock bracket of the wrappers.
#include "RetryTable.h"
#include "engine/ScriptedProtocol.h"
#include "engine/AdvModbusMasterDevice.h"
#include "model/ServiceConstants.h"

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>

namespace kalvo {
namespace {

using test::ScriptedProtocol;
using Frame = ScriptedProtocol::Frame;
using Dev = TAdvModbusMasterDevice;

// Pairs a scripted bus with a device at address 1. The member order matters: bus is declared
// before dev, so it is constructed first and the device receives a pointer to a live object.
struct Rig {
    ScriptedProtocol bus;
    Dev dev{&bus, 1, "dev"};
    std::vector<Frame> replies; // in order; silence once they run out
    // Index of the next scripted reply. It advances only while replies remain, so every exchange
    // past the end of the list gets an empty frame, which these tests use as silence.
    size_t next = 0;
    Rig() {
        // The lambda captures this, so a Rig must stay where it was built. A copy's bus would
        // still read the original's replies and counter.
        bus.bus = [this](const Frame&) {
            return next < replies.size() ? replies[next++] : Frame{};
        };
    }
};

// Eight bytes, the binary form of the text "00A0C81234560001" that MacText parses. The same value
// appears as the first address of the SendMACList case.
const Tmacaddress kMac = {0x00, 0xA0, 0xC8, 0x12, 0x34, 0x56, 0x00, 0x01};
// The unlock access code as it follows a sub-function word.
Frame withCode(Frame f) {
    // The code is appended after the sub-function word. This gives the unlock request and the two
    // requests (RestoreManufacturerSettings, ResetRectifier) that carry the code themselves.
    f.insert(f.end(), kUnlockAccessCode.begin(), kUnlockAccessCode.end());
    return f;
}
// Takes its first frame by value and returns it, so nested joins build a frame from several pieces
// without naming temporaries.
Frame join(Frame a, const Frame& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Values the operations deliver, checked after the call.
struct Out {
    uint16_t w = 0;
    // Two 32-bit outputs because GetScales delivers a pair, and GetUserLevels fills d together
    // with the byte b.
    uint32_t d = 0, d2 = 0;
    uint8_t b = 0;
    // Signed outputs for GetRefCal, whose reply byte 0xFE must come back as -2.
    int8_t s1 = 0, s2 = 0;
    bool on = false;
    TBytes bytes;
    std::string text;
    TSysInfo info;
    TAMemBoundary bounds;
};

// Bit values so that Op::mustFail can combine them. Short drops the last reply byte, Long appends
// a zero, and Sub flips bit 0x40 of the sub-function byte.
enum Mutation { Short = 1, Long = 2, Sub = 4 };

// One row of the table. requests[i] is what the device must send for the i-th exchange, and
// replies[i] is the good answer scripted for it. SetUserLevel is the one row with two exchanges.
struct Op {
    const char* name;
    std::function<TModException(Dev&, Out&)> call;
    std::vector<Frame> requests; // every request, in order
    std::vector<Frame> replies;  // the good replies
    // Left empty for operations that deliver nothing; the tests call it only when it is set.
    std::function<void(const Dev&, const Out&)> check = nullptr;
    // A row leaves out a mutation when the device accepts that change. SetMatrixIndex, for
    // example, is answered with nine bytes of 9 after the address and function and still succeeds,
    // so only a length change is expected to fail.
    int mustFail = Short | Long | Sub; // mutations of the last reply that give 253
    size_t subAt = 3;                  // frame index of the sub-function's low byte
    bool needsReply = true;            // a broadcast device answers 1 without traffic
};

// Built once by an immediately invoked lambda into a function-local static. The Op references that
// the tests capture, such as in the retry rows, therefore stay valid for the whole run.
const std::vector<Op>& ops() {
    static const std::vector<Op> list = [] {
        std::vector<Op> v;
        // For operations whose reply is a fixed frame and that deliver nothing. needsReply is
        // cleared, so the broadcast test expects these to be sent once and not waited for.
        auto set = [&](const char* name, std::function<TModException(Dev&, Out&)> call, Frame rq,
                       Frame reply, int mustFail = Short | Long | Sub) {
            Op op{name, std::move(call), {std::move(rq)}, {std::move(reply)}};
            op.mustFail = mustFail;
            op.needsReply = false;
            v.push_back(op);
        };
        // For writes that the device answers by echoing the whole request back.
        auto echo = [&](const char* name, std::function<TModException(Dev&, Out&)> call, Frame rq) {
            set(name, std::move(call), rq, rq);
        };
        // For reads. needsReply keeps its default of true, so on the broadcast device these must
        // be refused without traffic. The check inspects what was delivered.
        auto get = [&](const char* name, std::function<TModException(Dev&, Out&)> call, Frame rq,
                       Frame reply, std::function<void(const Dev&, const Out&)> check) {
            v.push_back(
                Op{name, std::move(call), {std::move(rq)}, {std::move(reply)}, std::move(check)});
        };
        // -- 65
        set("SetId", [](Dev& d, Out&) { return d.SetId(5); }, {1, 65, 0, 0, 0, 5}, {1, 65, 0, 0});
        set("SetBaudrate", [](Dev& d, Out&) { return d.SetBaudrate(7); }, {1, 65, 0, 1, 0, 7},
            {1, 65, 0, 1});
        set("SetMode", [](Dev& d, Out&) { return d.SetMode(3); }, {1, 65, 0, 2, 0, 3},
            {1, 65, 0, 2});
        set("SetIdSn", [](Dev& d, Out&) { return d.SetIdSn(9, 0x12345678); },
            {1, 65, 0, 3, 0, 9, 0x12, 0x34, 0x56, 0x78}, {1, 65, 0, 3});
        set("SetGId", [](Dev& d, Out&) { return d.SetGId(2); }, {1, 65, 0, 4, 0, 2}, {1, 65, 0, 4});
        set("SetGIdSn", [](Dev& d, Out&) { return d.SetGIdSn(2, 1234567); },
            {1, 65, 0, 5, 0, 2, 0x00, 0x12, 0xD6, 0x87}, {1, 65, 0, 5});
        set("SetIdMAC", [](Dev& d, Out&) { return d.SetIdMAC(7, kMac); },
            join({1, 65, 0, 6, 0, 7}, Frame(kMac.begin(), kMac.end())), {1, 65, 0, 6});
        set("AssignMBGId", [](Dev& d, Out&) { return d.AssignMBGId(3, kMac); },
            join({1, 65, 0, 7, 0, 3}, Frame(kMac.begin(), kMac.end())), {1, 65, 0, 7});
        {
            // Sub-function 8, then the count word 2, then each address as eight raw bytes. The
            // second address text "0102030405060708" becomes bytes 1 to 8, and the reply echoes
            // the request.
            Frame rq = join(join({1, 65, 0, 8, 0, 2}, Frame(kMac.begin(), kMac.end())),
                            {1, 2, 3, 4, 5, 6, 7, 8});
            set(
                "SendMACList",
                [](Dev& d, Out&) {
                    // Three texts but a count of 2, so only the first two go into the request and
                    // "unused" is never parsed.
                    d.MACAddresses = {"00A0C81234560001", "0102030405060708", "unused"};
                    d.MemDevCount = 2;
                    return d.SendMACList();
                },
                rq, rq);
        }
        {
            // Function 108 wraps a function-65 request after the header words 0,1 and 0,1. In the
            // request 1,108,0,1,0,1,0,65,0,6 the sub-function's low byte 6 sits at index 9, hence
            // subAt. The reply echoes the header and the inner function's first four bytes.
            Op op{"SetIdMACEncap",
                  [](Dev& d, Out&) { return d.SetIdMACEncap(7, kMac); },
                  {join({1, 108, 0, 1, 0, 1, 0, 65, 0, 6, 0, 7}, Frame(kMac.begin(), kMac.end()))},
                  {{1, 108, 0, 1, 0, 1, 0, 65, 0, 6}}};
            op.subAt = 9;
            op.needsReply = false;
            v.push_back(op);
            // The op is reused by value, so the second row keeps subAt 9 and needsReply false and
            // changes only its name, call and frames.
            op.name = "SetGIdMACEncap";
            op.call = [](Dev& d, Out&) { return d.SetGIdMACEncap(4, kMac); };
            op.requests = {
                join({1, 108, 0, 1, 0, 1, 0, 65, 0, 7, 0, 4}, Frame(kMac.begin(), kMac.end()))};
            op.replies = {{1, 108, 0, 1, 0, 1, 0, 65, 0, 7}};
            v.push_back(op);
        }
        get(
            "GetId", [](Dev& d, Out& o) { return d.GetId(o.w); }, {1, 65, 0, 0x80},
            {1, 65, 0, 0x80, 0, 9}, [](const Dev&, const Out& o) { EXPECT_EQ(o.w, 9); });
        get(
            "GetBaudrate", [](Dev& d, Out& o) { return d.GetBaudrate(o.w); }, {1, 65, 0, 0x81},
            {1, 65, 0, 0x81, 0, 7}, [](const Dev&, const Out& o) { EXPECT_EQ(o.w, 7); });
        get(
            "GetMode", [](Dev& d, Out& o) { return d.GetMode(o.w); }, {1, 65, 0, 0x82},
            {1, 65, 0, 0x82, 0, 2}, [](const Dev&, const Out& o) { EXPECT_EQ(o.w, 2); });
        get(
            "GetGId", [](Dev& d, Out& o) { return d.GetGId(o.w); }, {1, 65, 0, 0x84},
            {1, 65, 0, 0x84, 0, 3}, [](const Dev&, const Out& o) { EXPECT_EQ(o.w, 3); });
        // -- 66, 100
        echo("Trim", [](Dev& d, Out&) { return d.Trim(0x0102, 0x0304); },
             {1, 66, 0, 1, 1, 2, 3, 4});
        get(
            "GetUserLevels", [](Dev& d, Out& o) { return d.GetUserLevels(o.d, o.b); },
            {1, 100, 0, 2}, {1, 100, 0, 2, 0, 0, 0x80, 0x0F, 3},
            [](const Dev&, const Out& o) {
                // The four bytes 0,0,0x80,0x0F are read high byte first as 0x0000800F, and the
                // trailing byte 3 goes into o.b.
                EXPECT_EQ(o.d, 0x800Fu);
                EXPECT_EQ(o.b, 3);
            });
        {
            // Challenge 5, level 2: the response is entry 7 of the table.
            const uint16_t resp = kUserLevelResponses[7];
            // The response word is split high byte first, then followed by the requested level.
            // The same frame is both the second request and its echoed reply.
            Frame answer = {1, 100, 0, 4, uint8_t(resp >> 8), uint8_t(resp), 2};
            v.push_back(Op{"SetUserLevel",
                           [](Dev& d, Out&) { return d.SetUserLevel(2); },
                           {{1, 100, 0, 3}, answer},
                           {{1, 100, 0, 3, 0, 0, 0, 5}, answer}});
        }
        get(
            "GetUserLevel", [](Dev& d, Out& o) { return d.GetUserLevel(o.b); }, {1, 100, 0, 5},
            {1, 100, 0, 5, 4}, [](const Dev&, const Out& o) { EXPECT_EQ(o.b, 4); });
        // -- 101
        echo("WriteEeprom", [](Dev& d, Out&) { return d.WriteEeprom(0x10, 0xBEEF); },
             {1, 101, 0, 0, 0, 0x10, 0xBE, 0xEF});
        // The 32-bit address goes high byte first, and the byte value travels as a full word
        // 0,0x55.
        echo("WriteMemory", [](Dev& d, Out&) { return d.WriteMemory(0x08001234, 0x55); },
             {1, 101, 0, 1, 0x08, 0x00, 0x12, 0x34, 0, 0x55});
        // Same layout as WriteMemory under sub-function 2, but the whole 16-bit value 0x1155 is
        // sent.
        echo("WriteMemory2", [](Dev& d, Out&) { return d.WriteMemory2(0x08001234, 0x1155); },
             {1, 101, 0, 2, 0x08, 0x00, 0x12, 0x34, 0x11, 0x55});
        set("WriteEepromBytes",
            [](Dev& d, Out&) {
                // Sub-function 7 sends the address word, the count as a word (0,3), the count
                // again as a byte (3), and then the data. The reply echoes the sub-function,
                // address and count word.
                const uint8_t data[] = {7, 8, 9};
                return d.WriteEeprom(0x20, data, 3);
            },
            {1, 101, 0, 7, 0, 0x20, 0, 3, 3, 7, 8, 9}, {1, 101, 0, 7, 0, 0x20, 0, 3});
        set("WriteEepromText", [](Dev& d, Out&) { return d.WriteEepromText(0x20, "ab"); },
            {1, 101, 0, 7, 0, 0x20, 0, 3, 3, 'a', 'b', 0}, {1, 101, 0, 7, 0, 0x20, 0, 3});
        set(
            "SetMatrixIndex", [](Dev& d, Out&) { return d.SetMatrixIndex(1, 2, 3, 0x1234); },
            {1, 101, 0, 8, 1, 2, 0, 3, 0x12, 0x34}, {1, 101, 9, 9, 9, 9, 9, 9, 9, 9}, Short | Long);
        // Shares sub-function 8 with SetMatrixIndex. The byte at index 6 is 1 here and 0 there,
        // and true is sent as the word 0,1.
        echo("SetMatrixInverter", [](Dev& d, Out&) { return d.SetMatrixInverter(1, 2, 3, true); },
             {1, 101, 0, 8, 1, 2, 1, 3, 0, 1});
        // StoreMatrix is sub-function 9, and RestoreMatrix is the same code with bit 0x80 set.
        echo("StoreMatrix", [](Dev& d, Out&) { return d.StoreMatrix(); }, {1, 101, 0, 9});
        echo("RestoreMatrix", [](Dev& d, Out&) { return d.RestoreMatrix(); }, {1, 101, 0, 0x89});
        // The manufacturer reset carries the unlock access code after its sub-function word, as
        // the unlock request does.
        echo(
            "RestoreManufacturerSettings",
            [](Dev& d, Out&) { return d.RestoreManufacturerSettings(); },
            withCode({1, 101, 0, 0x8A}));
        get(
            "ReadEeprom", [](Dev& d, Out& o) { return d.ReadEeprom(0x10, o.w); },
            {1, 101, 0, 0x80, 0, 0x10}, {1, 101, 0, 0x80, 0, 0x10, 0xBE, 0xEF},
            [](const Dev&, const Out& o) { EXPECT_EQ(o.w, 0xBEEF); });
        get(
            "ReadMemory", [](Dev& d, Out& o) { return d.ReadMemory(0x08001234, o.b); },
            {1, 101, 0, 0x81, 0x08, 0x00, 0x12, 0x34},
            {1, 101, 0, 0x81, 0x08, 0x00, 0x12, 0x34, 0, 0x55},
            [](const Dev&, const Out& o) { EXPECT_EQ(o.b, 0x55); });
        get(
            "ReadMemory2", [](Dev& d, Out& o) { return d.ReadMemory2(0x08001234, o.w); },
            {1, 101, 0, 0x82, 0x08, 0x00, 0x12, 0x34},
            {1, 101, 0, 0x82, 0x08, 0x00, 0x12, 0x34, 0x11, 0x55},
            [](const Dev&, const Out& o) { EXPECT_EQ(o.w, 0x1155); });
        get(
            "ReadEepromBytes", [](Dev& d, Out& o) { return d.ReadEeprom(0x20, 3, o.bytes); },
            {1, 101, 0, 0x87, 0, 0x20, 0, 3}, {1, 101, 0, 0x87, 3, 7, 8, 9},
            [](const Dev&, const Out& o) {
                // The reply holds a count byte (3) before the data, and only the data is
                // delivered.
                EXPECT_EQ(o.bytes, (TBytes{7, 8, 9}));
            });
        get(
            "ReadEepromText", [](Dev& d, Out& o) { return d.ReadEepromText(0x20, 4, o.text); },
            {1, 101, 0, 0x87, 0, 0x20, 0, 4}, {1, 101, 0, 0x87, 4, 'o', 'k', 0xFF, 'x'},
            [](const Dev&, const Out& o) { EXPECT_EQ(o.text, "ok"); });
        get(
            "GetMatrixIndex", [](Dev& d, Out& o) { return d.GetMatrixIndex(1, 2, 3, o.w); },
            {1, 101, 0, 0x88, 1, 2, 0, 3}, {1, 101, 0, 0x88, 1, 2, 0, 3, 0x12, 0x34},
            [](const Dev&, const Out& o) { EXPECT_EQ(o.w, 0x1234); });
        get(
            "GetMatrixInverter", [](Dev& d, Out& o) { return d.GetMatrixInverter(1, 2, 3, o.on); },
            {1, 101, 0, 0x88, 1, 2, 1, 3}, {1, 101, 0, 0x88, 1, 2, 1, 3, 0, 1},
            [](const Dev&, const Out& o) { EXPECT_TRUE(o.on); });
        // -- 102
        echo(
            "ResetRectifier", [](Dev& d, Out&) { return d.ResetRectifier(); },
            withCode({1, 102, 0, 0}));
        {
            // The reply has eight single bytes followed by four big-endian words, so 0x12,0x34
            // yields 0x1234 in the last word.
            Op op{"GetSysInfo",
                  [](Dev& d, Out& o) { return d.GetSysInfo(o.info); },
                  {{1, 102, 0, 2}},
                  {{1, 102, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8, 0, 9, 0, 10, 0, 11, 0x12, 0x34}},
                  [](const Dev&, const Out& o) {
                      EXPECT_EQ(o.info.Bytes, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
                      EXPECT_EQ(o.info.Words, (std::array<uint16_t, 4>{9, 10, 11, 0x1234}));
                  }};
            op.mustFail = Short | Sub; // longer replies are fine
            v.push_back(op);
        }
        set("ResetPeaks", [](Dev& d, Out&) { return d.ResetPeaks(); }, {1, 102, 0, 3},
            {1, 102, 0, 3, 0, 0});
        // -- 103 plain
        echo("SetScales", [](Dev& d, Out&) { return d.SetScales(0x00010002, 0x00030004); },
             {1, 103, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4});
        echo("SetSerialNumber", [](Dev& d, Out&) { return d.SetSerialNumber(1234567u, 0); },
             {1, 103, 0, 1, 0x00, 0x12, 0xD6, 0x87});
        echo("SetFlags", [](Dev& d, Out&) { return d.SetFlags(0x00A5); }, {1, 103, 0, 2, 0, 0xA5});
        echo("SetRefCal", [](Dev& d, Out&) { return d.SetRefCal(-2, 5); }, {1, 103, 0, 3, 0xFE, 5});
        echo("SetExtensionBoard", [](Dev& d, Out&) { return d.SetExtensionBoard(uint16_t(3), 0); },
             {1, 103, 0, 5, 0, 3});
        get(
            "GetScales", [](Dev& d, Out& o) { return d.GetScales(o.d, o.d2); }, {1, 103, 0, 0x80},
            {1, 103, 0, 0x80, 0, 1, 0, 2, 0, 3, 0, 4},
            [](const Dev&, const Out& o) {
                EXPECT_EQ(o.d, 0x00010002u);
                EXPECT_EQ(o.d2, 0x00030004u);
            });
        get(
            "GetSerialNumber", [](Dev& d, Out& o) { return d.GetSerialNumber(o.d); },
            {1, 103, 0, 0x81}, {1, 103, 0x00, 0x81, 0x00, 0x12, 0xD6, 0x87},
            [](const Dev&, const Out& o) { EXPECT_EQ(o.d, 1234567u); });
        get(
            "GetFlags", [](Dev& d, Out& o) { return d.GetFlags(o.w); }, {1, 103, 0, 0x82},
            {1, 103, 0, 0x82, 0, 0xA5}, [](const Dev&, const Out& o) { EXPECT_EQ(o.w, 0xA5); });
        get(
            "GetRefCal", [](Dev& d, Out& o) { return d.GetRefCal(o.s1, o.s2); }, {1, 103, 0, 0x83},
            {1, 103, 0x00, 0x83, 0xFE, 0x05},
            [](const Dev&, const Out& o) {
                EXPECT_EQ(o.s1, -2);
                EXPECT_EQ(o.s2, 5);
            });
        get(
            "GetExtensionBoard", [](Dev& d, Out& o) { return d.GetExtensionBoard(o.w); },
            {1, 103, 0, 0x85}, {1, 103, 0, 0x85, 0, 3},
            [](const Dev&, const Out& o) { EXPECT_EQ(o.w, 3); });
        // -- 104
        get(
            "GetFlashAlgorithm", [](Dev& d, Out& o) { return d.GetFlashAlgorithm(o.w); },
            {1, 104, 0, 0}, {1, 104, 0, 0, 0, 1},
            [](const Dev&, const Out& o) { EXPECT_EQ(o.w, 1); });
        {
            // After the four-byte header the payload is read as 32-bit big-endian pairs (From,
            // To). 0x00001000 to 0x00001FFF and 0x08004000 to 0x0801FFFF give two boundaries.
            Op op{"GetMemBoundaries",
                  [](Dev& d, Out& o) { return d.GetMemBoundaries(o.bounds); },
                  {{1, 104, 0, 1}},
                  {{1,    104,  0,    1, 0,    0, 0x10, 0, 0,    0,
                    0x1F, 0xFF, 0x08, 0, 0x40, 0, 0x08, 1, 0xFF, 0xFF}},
                  [](const Dev&, const Out& o) {
                      ASSERT_EQ(o.bounds.size(), 2u);
                      EXPECT_EQ(o.bounds[0].FromAddress, 0x1000u);
                      EXPECT_EQ(o.bounds[0].ToAddress, 0x1FFFu);
                      EXPECT_EQ(o.bounds[1].FromAddress, 0x08004000u);
                      EXPECT_EQ(o.bounds[1].ToAddress, 0x0801FFFFu);
                  }};
            v.push_back(op);
            // A jump back is taken as it is: the relocation applies each record once.
            op.name = "GetMemBoundaries running back";
            // From 0x2000 and To 0x1FFF: one record whose end lies below its start, delivered
            // unchanged.
            op.replies = {{1, 104, 0, 1, 0, 0, 0x20, 0, 0, 0, 0x1F, 0xFF}};
            op.check = [](const Dev&, const Out& o) {
                ASSERT_EQ(o.bounds.size(), 1u);
                EXPECT_EQ(o.bounds[0].ToAddress, 0x1FFFu);
            };
            v.push_back(op);
            // A jump over the boot loader, then the end record (ToAddress 0).
            op.name = "GetMemBoundaries with an end record";
            // The four words 0, 0x08004000, 0x08020000, 0 pair up as [0, 0x08004000] and
            // [0x08020000, 0], so the final record keeps To 0.
            op.replies = {
                {1, 104, 0, 1, 0, 0, 0, 0, 0x08, 0, 0x40, 0, 0x08, 0x02, 0, 0, 0, 0, 0, 0}};
            op.check = [](const Dev&, const Out& o) {
                ASSERT_EQ(o.bounds.size(), 2u);
                EXPECT_EQ(o.bounds[0].FromAddress, 0u);
                EXPECT_EQ(o.bounds[0].ToAddress, 0x08004000u);
                EXPECT_EQ(o.bounds[1].FromAddress, 0x08020000u);
                EXPECT_EQ(o.bounds[1].ToAddress, 0u);
            };
            v.push_back(op);
        }
        get(
            "WriteBin",
            [](Dev& d, Out& o) {
                // WriteBin sends the 32-bit address and then the raw data with no count field. The
                // reply word 7 is delivered through the last argument.
                const uint8_t data[] = {0xAA, 0xBB};
                return d.WriteBin(0x08004000, data, 2, o.w);
            },
            {1, 104, 0, 2, 0x08, 0x00, 0x40, 0x00, 0xAA, 0xBB}, {1, 104, 0, 2, 0, 7},
            [](const Dev&, const Out& o) { EXPECT_EQ(o.w, 7); });
        get(
            "CopyBin", [](Dev& d, Out& o) { return d.CopyBin(0x100, o.w); },
            {1, 104, 0, 3, 0, 0, 1, 0}, {1, 104, 0, 3, 0, 0},
            [](const Dev&, const Out& o) { EXPECT_EQ(o.w, 0); });
        // -- 109
        {
            // Function 109 has a single sub-function byte at index 2 (0x00 to write, 0x80 to
            // read), directly followed by the 16-bit value, so subAt is 2.
            Op op{"SetConfigRegister",
                  [](Dev& d, Out&) { return d.SetConfigRegister(uint16_t(0x0102), 0); },
                  {{1, 109, 0x00, 0x01, 0x02}},
                  {{1, 109, 0x00, 0x01, 0x02}}};
            op.subAt = 2;
            op.needsReply = false;
            v.push_back(op);
            // A whole new Op is assigned here, so subAt and needsReply fall back to their
            // defaults. subAt is set again, and needsReply stays true because this is a read.
            op = Op{"GetConfigRegister",
                    [](Dev& d, Out& o) { return d.GetConfigRegister(o.w); },
                    {{1, 109, 0x80}},
                    {{1, 109, 0x80, 0x12, 0x34}},
                    [](const Dev&, const Out& o) { EXPECT_EQ(o.w, 0x1234); }};
            op.subAt = 2;
            v.push_back(op);
        }
        return v;
    }();
    return list;
}

// Each row runs on a fresh Rig, so it sees only its own replies. The row must return meOk, emit
// exactly its request bytes in order, and deliver the checked values.
TEST(ServiceTransactions, RequestsAndValues) {
    for (const Op& op : ops()) {
        SCOPED_TRACE(op.name);
        Rig rig;
        rig.replies = op.replies;
        Out out;
        EXPECT_EQ(op.call(rig.dev, out), meOk);
        EXPECT_EQ(rig.bus.requests, op.requests);
        if (op.check) op.check(rig.dev, out);
    }
}

// Only the last reply is damaged, so earlier exchanges, such as SetUserLevel's challenge, succeed
// and the damaged one is actually reached.
TEST(ServiceTransactions, BadRepliesOfEveryOperation) {
    for (const Op& op : ops()) {
        for (Mutation m : {Short, Long, Sub}) {
            if (!(op.mustFail & m)) continue;
            SCOPED_TRACE(std::string(op.name) + (m == Short  ? " short"
                                                 : m == Long ? " long"
                                                             : " sub"));
            Rig rig;
            rig.replies = op.replies;
            // A reference into the Rig's own copy, so the shared table's frames stay intact for
            // the next mutation.
            Frame& last = rig.replies.back();
            if (m == Short) last.pop_back();
            if (m == Long) last.push_back(0);
            // Flipping 0x40 turns a sub-function such as 0x80 into 0xC0, or 6 into 0x46, while
            // keeping the length right.
            if (m == Sub) last[op.subAt] ^= 0x40;
            Out out;
            EXPECT_EQ(op.call(rig.dev, out), meBadReply);
        }
    }
}

// A reply bad in content is that attempt's 253 and is sent again under the
// retry rule, like a time-out, whichever reply of the operation it is.
TEST(ServiceTransactions, BadContentIsRetriedLikeATimeOut) {
    for (const Op& op : ops()) {
        // The first mutation the row lists is used, preferring Short, then Long, then Sub.
        // SetMatrixIndex gets Short and GetSysInfo gets Short, since neither lists all three.
        const Mutation m = op.mustFail & Short ? Short : op.mustFail & Long ? Long : Sub;
        test::RetryRow row;
        row.name = op.name;
        // The row keeps a reference to op, which lives in the static table and so outlives the
        // row.
        row.call = [&op](Dev& d) {
            Out out;
            return op.call(d, out);
        };
        for (const Frame& reply : op.replies) row.replies.push_back(test::fixed(reply));
        row.spoil = [&op, m](Frame& f) {
            if (m == Short) f.pop_back();
            if (m == Long) f.push_back(0);
            if (m == Sub) f[op.subAt] ^= 0x40;
        };
        // Points at the last exchange, matching the single damaged reply in
        // BadRepliesOfEveryOperation.
        row.spoilAt = op.replies.size() - 1;
        test::expectBadRepliesRetried(row);
    }
}

// Replies of the right size and sub-function whose content is still wrong.
TEST(ServiceTransactions, BadReplyContents) {
    struct Case {
        const char* name;
        std::function<TModException(Dev&, Out&)> call;
        Frame reply;
    };
    // Each reply has the expected length and sub-function and differs only in content. Examples:
    // baud index 8 is out of range, a memory word 0x0100 exceeds a byte, a count byte of 2
    // disagrees with 3 requested, and the function-108 header word reads 2 instead of 1.
    const Case cases[] = {
        {"baud index 8", [](Dev& d, Out& o) { return d.GetBaudrate(o.w); }, {1, 65, 0, 0x81, 0, 8}},
        {"GetId of another sub-function",
         [](Dev& d, Out& o) { return d.GetId(o.w); },
         {1, 65, 0, 0x81, 0, 1}},
        {"memory byte above 255",
         [](Dev& d, Out& o) { return d.ReadMemory(0x10, o.b); },
         {1, 101, 0, 0x81, 0, 0, 0, 0x10, 1, 0}},
        {"memory address not echoed",
         [](Dev& d, Out& o) { return d.ReadMemory(0x10, o.b); },
         {1, 101, 0, 0x81, 0, 0, 0, 0x11, 0, 1}},
        {"eeprom address not echoed",
         [](Dev& d, Out& o) { return d.ReadEeprom(0x10, o.w); },
         {1, 101, 0, 0x80, 0, 0x11, 0, 1}},
        {"eeprom byte count differs",
         [](Dev& d, Out& o) { return d.ReadEeprom(0x20, 3, o.bytes); },
         {1, 101, 0, 0x87, 2, 7, 8, 9}},
        {"eeprom write count not echoed",
         [](Dev& d, Out&) {
             // Two bytes are written, but the reply echoes a count of 3, which must be refused.
             const uint8_t b[] = {1, 2};
             return d.WriteEeprom(0x20, b, 2);
         },
         {1, 101, 0, 7, 0, 0x20, 0, 3}},
        {"boundaries of 17 bytes",
         [](Dev& d, Out& o) { return d.GetMemBoundaries(o.bounds); },
         {1, 104, 0, 1, 0, 0, 0x10, 0, 0, 0, 0x1F, 0xFF, 0, 0, 0x20, 0, 0, 0, 0x2F}},
        {"system information without its words",
         [](Dev& d, Out& o) { return d.GetSysInfo(o.info); },
         {1, 102, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8, 0, 9}},
        {"configuration byte not echoed",
         [](Dev& d, Out& o) { return d.GetConfigRegister(o.w); },
         {1, 109, 0x90, 0, 1}},
        {"encapsulation of another kind",
         [](Dev& d, Out&) { return d.SetIdMACEncap(7, kMac); },
         {1, 108, 0, 2, 0, 1, 0, 65, 0, 6}},
        {"encapsulated answer of another function",
         [](Dev& d, Out&) { return d.SetIdMACEncap(7, kMac); },
         {1, 108, 0, 1, 0, 1, 0, 66, 0, 6}},
        {"user level challenge too short",
         [](Dev& d, Out&) { return d.SetUserLevel(2); },
         {1, 100, 0, 3, 0, 0, 5}},
    };
    // Each case gets its reply once. The empty frames that follow are what any further attempt
    // would see, and the expected result is still meBadReply.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.replies = {c.reply};
        Out out;
        EXPECT_EQ(c.call(rig.dev, out), meBadReply);
    }
}

// Arguments out of range and requests that would outgrow the frame: 3, and
// nothing on the wire.
TEST(ServiceTransactions, RefusedBeforeAnyTraffic) {
    // 300 bytes, enough for the largest block any case below tries to send.
    const std::vector<uint8_t> big(300, 0x11);
    struct Case {
        const char* name;
        std::function<TModException(Dev&)> call;
        bool sent; // the largest that still fits goes out
    };
    // The limits follow from a 253-byte PDU. EEPROM writes carry 8 bytes ahead of the data, and 8
    // + 245 = 253. Text adds its terminator, so 244 + 1 = 245. WriteBin carries 7, and 7 + 246 =
    // 253. A MAC list carries 5, and 5 + 31 * 8 = 253.
    const Case cases[] = {
        {"baud index 8", [](Dev& d) { return d.SetBaudrate(8); }, false},
        {"mode index 8", [](Dev& d) { return d.SetMode(8); }, false},
        {"user level 32", [](Dev& d) { return d.SetUserLevel(32); }, false},
        {"eeprom run of 246", [&](Dev& d) { return d.WriteEeprom(0, big.data(), 246); }, false},
        {"eeprom run of 245", [&](Dev& d) { return d.WriteEeprom(0, big.data(), 245); }, true},
        {"eeprom read of 256",
         [](Dev& d) {
             TBytes b;
             return d.ReadEeprom(0, 256, b);
         },
         false},
        {"eeprom text of 245", [](Dev& d) { return d.WriteEepromText(0, std::string(245, 'x')); },
         false},
        {"eeprom text of 244", [](Dev& d) { return d.WriteEepromText(0, std::string(244, 'x')); },
         true},
        {"flash block of 247",
         [&](Dev& d) {
             uint16_t s;
             return d.WriteBin(0, big.data(), 247, s);
         },
         false},
        {"flash block of 246",
         [&](Dev& d) {
             uint16_t s;
             return d.WriteBin(0, big.data(), 246, s);
         },
         true},
        {"MAC list of 32",
         [](Dev& d) {
             // 32 addresses need 5 + 256 = 261 bytes, over the limit.
             d.MACAddresses.assign(32, "0011223344556677");
             d.MemDevCount = 32;
             return d.SendMACList();
         },
         false},
        {"MAC list of 31",
         [](Dev& d) {
             d.MACAddresses.assign(31, "0011223344556677");
             d.MemDevCount = 31;
             return d.SendMACList();
         },
         true},
        {"MAC list longer than its addresses",
         [](Dev& d) {
             // The count asks for more addresses than the list holds, which is refused before any
             // address is sent.
             d.MACAddresses = {"0011223344556677"};
             d.MemDevCount = 2;
             return d.SendMACList();
         },
         false},
        {"MAC that is not hexadecimal",
         [](Dev& d) {
             // 'G' is not a hex digit, so parsing fails and nothing goes out.
             d.MACAddresses = {"00112233445566GG"};
             d.MemDevCount = 1;
             return d.SendMACList();
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const TModException r = c.call(rig.dev);
        if (c.sent) {
            ASSERT_EQ(rig.bus.requests.size(), 1u);
            // A request that just fits is one address byte plus a full PDU. Its result is not
            // checked, since no reply is scripted.
            EXPECT_EQ(rig.bus.requests[0].size(), 1 + kModbusMaxPdu); // address and PDU
        } else {
            EXPECT_EQ(r, meIllegalDataValue);
            EXPECT_TRUE(rig.bus.requests.empty());
        }
    }
}

TEST(ServiceTransactions, SupportedLevelIsCheckedFirst) {
    Rig rig;
    // The mask 0x0B sets bits 0, 1 and 3, so level 2 is unsupported and the call stops after this
    // one read, leaving the mask in levels.
    rig.replies = {{1, 100, 0, 2, 0, 0, 0, 0x0B, 0}}; // levels 0, 1, 3
    uint32_t levels = 0;
    EXPECT_EQ(rig.dev.SetUserLevel(2, levels, 0), meIllegalDataValue);
    EXPECT_EQ(levels, 0x0Bu);
    EXPECT_EQ(rig.bus.requests.size(), 1u);

    Rig ok;
    // The response index is (challenge + level) mod 16. The challenge 0x10 with level 3 gives (16
    // + 3) % 16 = 3, just as challenge 5 with level 2 gives 7 in the table above.
    const uint16_t resp = kUserLevelResponses[(0x10 + 3) % 16];
    const Frame answer = {1, 100, 0, 4, uint8_t(resp >> 8), uint8_t(resp), 3};
    ok.replies = {{1, 100, 0, 2, 0, 0, 0, 0x0B, 0}, {1, 100, 0, 3, 0, 0, 0, 0x10}, answer};
    EXPECT_EQ(ok.dev.SetUserLevel(3, levels, 0), meOk);
    ASSERT_EQ(ok.bus.requests.size(), 3u);
    EXPECT_EQ(ok.bus.requests[2], answer);
}

// On the broadcast device, and at address 0 which no slave answers, every
// operation that needs a reply answers 1 without traffic; the others are
// sent once and not waited for.
TEST(ServiceTransactions, BroadcastDevice) {
    // flag true puts a broadcast-flagged device at address 1, and flag false puts an unflagged
    // device at address 0. Both must behave the same.
    for (bool flag : {true, false})
        for (const Op& op : ops()) {
            SCOPED_TRACE(std::string(op.name) + (flag ? " broadcast" : " address 0"));
            ScriptedProtocol bus;
            Dev dev(&bus, flag ? 1 : 0, "dev");
            dev.SetBroadcastDevice(flag);
            // With three tries allowed, a write that is not waited for still appears exactly once
            // in the requests.
            dev.SetTries(3);
            Out out;
            const TModException r = op.call(dev, out);
            if (op.needsReply) {
                EXPECT_EQ(r, meIllegalFunction);
                EXPECT_TRUE(bus.requests.empty());
            } else {
                std::vector<Frame> expected = op.requests;
                // The rows were scripted for address 1, so the address byte is rewritten to the
                // device's own.
                for (Frame& f : expected) f[0] = flag ? 1 : 0;
                EXPECT_EQ(r, meOk);
                EXPECT_EQ(bus.requests, expected);
            }
        }
    // A change on the broadcast device is bracketed like any other.
    ScriptedProtocol bus;
    // Without any replies, the storing wrapper still sends unlock (100), write (103) and lock
    // (100) and reports meOk.
    Dev dev(&bus, 0, "dev");
    dev.SetBroadcastDevice(true);
    dev.SerialNumber = 1234567;
    EXPECT_EQ(dev.SetSerialNumber(), meOk);
    std::vector<uint8_t> functions;
    for (const Frame& rq : bus.requests) functions.push_back(rq[1]);
    EXPECT_EQ(functions, (std::vector<uint8_t>{100, 103, 100}));
}

TEST(ServiceTransactions, AllManufSettingsHmacSetsTheFlags) {
    Rig rig;
    Dev& d = rig.dev;
    // Reads through the property itself, which starts false.
    EXPECT_FALSE(d.AllManufSettingsHMAC);
    d.SetManufFunctions(ManufFlag(mfgFuncGetSN));
    // Setting true replaces whatever was set before, so the earlier single flag is not kept and
    // the word becomes exactly 0x283F.
    d.AllManufSettingsHMAC = true;
    EXPECT_TRUE(d.AllManufSettingsHMAC);
    // 0x283F is bits 0 to 5 (0x3F) plus bit 11 (0x800) and bit 13 (0x2000), the same set listed
    // just below.
    EXPECT_EQ(d.ManufFunctions.load(), 0x283F);
    std::set<int> signedOnes;
    // Checks all sixteen function numbers, so ManufSigned must be true for exactly those bits and
    // no others.
    for (int f = 0; f < 16; ++f)
        if (d.ManufSigned(static_cast<TManufFunction>(f))) signedOnes.insert(f);
    EXPECT_EQ(signedOnes, (std::set<int>{0, 1, 2, 3, 4, 5, 11, 13}));
    d.AllManufSettingsHMAC = false;
    // Clearing the property clears every flag, not only the ones it set.
    EXPECT_EQ(d.ManufFunctions.load(), 0);
}

// The wrappers: Unlock, the request, Lock. The lock is skipped only for a
// device that has none (unlock answered 1): an unlock whose answer was lost
// may have taken effect. The request's result is returned.
TEST(ServiceTransactions, UnlockLockBracket) {
    // The unlock request carries the access code after its sub-function word 0, and the lock
    // request (sub-function 1) carries nothing.
    const Frame unlock = withCode({1, 100, 0, 0});
    const Frame lock = {1, 100, 0, 1};
    const Frame read = {1, 103, 0, 0x81};
    const Frame good = {1, 103, 0, 0x81, 0, 0x12, 0xD6, 0x87};
    // A Modbus exception reply: function 100 with bit 0x80 set (0xE4), code 1. This is the only
    // unlock answer that makes the wrapper skip the lock.
    const Frame refused = {1, 0xE4, 1};
    struct Case {
        const char* name;
        std::vector<Frame> replies;
        TModException result;
        std::vector<Frame> requests;
        uint32_t serial;
    };
    // An empty frame stands for a lost answer. When the read fails, SerialNumber keeps its initial
    // 0 and the read's exception code comes back.
    const Case cases[] = {
        {"all answered", {unlock, good, lock}, meOk, {unlock, read, lock}, 1234567},
        {"no lock on the device", {refused, good}, meOk, {unlock, read}, 1234567},
        {"unlock's answer lost, lock still sent",
         {{}, good, lock},
         meOk,
         {unlock, read, lock},
         1234567},
        {"unlock refused otherwise",
         {{1, 0xE4, 4}, good, lock},
         meOk,
         {unlock, read, lock},
         1234567},
        {"read fails, lock still sent",
         {unlock, {1, 0xE7, 2}, lock},
         meIllegalDataAccess,
         {unlock, read, lock},
         0},
        {"lock fails, its error ignored",
         {unlock, good, {1, 0xE4, 4}},
         meOk,
         {unlock, read, lock},
         1234567},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.replies = c.replies;
        // The wrapper stores what it reads into the device's SerialNumber field instead of an
        // output argument.
        EXPECT_EQ(rig.dev.GetSerialNumber(0), c.result);
        EXPECT_EQ(rig.bus.requests, c.requests);
        EXPECT_EQ(rig.dev.SerialNumber, c.serial);
    }

    // The storing setters send the device's fields.
    Rig rig;
    // The argument-free setters take their values from these fields, as the expected request bytes
    // show.
    rig.dev.SerialNumber = 1234567;
    rig.dev.Config = 0x0102;
    rig.dev.ExtensionBoard = 3;
    const Frame sn = {1, 103, 0, 1, 0x00, 0x12, 0xD6, 0x87};
    const Frame cfg = {1, 109, 0x00, 0x01, 0x02};
    const Frame ext = {1, 103, 0, 5, 0, 3};
    // Each bracket consumes three replies in turn: unlock, the echoed write, lock.
    rig.replies = {unlock, sn, lock, unlock, cfg, lock, unlock, ext, lock};
    EXPECT_EQ(rig.dev.SetSerialNumber(), meOk);
    EXPECT_EQ(rig.dev.SetConfigRegister(), meOk);
    EXPECT_EQ(rig.dev.SetExtensionBoard(), meOk);
    EXPECT_EQ(rig.bus.requests,
              (std::vector<Frame>{unlock, sn, lock, unlock, cfg, lock, unlock, ext, lock}));
}

TEST(ServiceTransactions, MacText) {
    Tmacaddress mac{};
    // Sixteen hex digits, in either case, become eight bytes.
    EXPECT_TRUE(StrToDec("00a0C81234560001", mac));
    EXPECT_EQ(mac, kMac);
    // Fifteen digits, seventeen digits, a non-hex digit and an empty text are each refused.
    for (const char* bad : {"00A0C8123456000", "00A0C812345600011", "00A0C8123456000Z", ""})
        EXPECT_FALSE(StrToDec(bad, mac)) << bad;
    EXPECT_EQ(mac, kMac);
}

} // namespace
} // namespace kalvo
