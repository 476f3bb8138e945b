// The service transactions of the definition-driven master against the
// simulator, in process: the signed form of every manufacturer function, the
// lock that refuses protected changes, the manufacturer table writes, new
// identifiers and line settings, and what a device type lacks.
#include "common/IniFilesExt.h"
#include "engine/ScriptedProtocol.h"
#include "engine/AdvModbusMasterDevice.h"
#include "model/ModbusRegisters.h"
#include "model/ServiceConstants.h"
#include "sim/SimDescription.h"
#include "sim/SimDevice.h"
#include "sim/SimRectifier.h"

#include <functional>
#include <gtest/gtest.h>

namespace kalvo {
namespace {

using test::ScriptedProtocol;
using Frame = ScriptedProtocol::Frame;
using Dev = TAdvModbusMasterDevice;

// The exception code the tests expect from a locked simulated device when a protected change
// reaches it.
constexpr uint8_t kLocked = 4;

// Master devices on an in-process bus of simulated slaves (1 unless added).
struct Rig {
    // The scripted protocol hands each request frame to its bus callable and records the frames in
    // requests.
    ScriptedProtocol bus;
    sim::SimBus slaves;
    Dev dev{&bus, 1, "dev"};
    Rig() {
        slaves.add(1).auth.users = {{2, "secret"}};
        // A frame is the slave address followed by the PDU. When the simulator gives no reply, an
        // empty frame is returned, which the tests below expect the master to report as meTimeout.
        bus.bus = [this](const Frame& rq) {
            sim::SimBus::Answer a = slaves.handle(rq[0], sim::Pdu(rq.begin() + 1, rq.end()));
            if (!a.reply) return Frame{};
            Frame reply{a.address};
            reply.insert(reply.end(), a.pdu.begin(), a.pdu.end());
            return reply;
        };
        dev.SetPresetPasswordUidStr("0002secret");
    }
    // Valid only while a slave with id 1 exists; after SetId moves it, tests look it up under its
    // new id instead.
    sim::SimDevice& slave() { return *slaves.find(1); }
    sim::SimServiceState& state() { return slave().service.state; }
    // Must not be called before any request has gone out.
    const Frame& last() const { return bus.requests.back(); }
};

// Every manufacturer function with only its own flag set: the signed
// sub-function goes out, with a signature, and the simulator takes it.
TEST(SimService, SignedFormOfEveryFunction) {
    struct Case {
        TManufFunction flag;
        std::function<TModException(Dev&)> call;
        Frame signedHead; // function code and signed sub-function
        std::function<void(Rig&)> check;
    };
    // Outputs of the read cases, captured by reference so the matching check can see what the call
    // stored.
    uint32_t u = 0, i = 0, sn = 0;
    uint16_t w = 0;
    int8_t a = 0, b = 0;
    const Case cases[] = {
        {mfgFuncSetScales,
         [](Dev& d) { return d.SetScales(11, 22); },
         {103, 0, 0x10},
         [](Rig& r) {
             EXPECT_EQ(r.state().scaleU, 11u);
             EXPECT_EQ(r.state().scaleI, 22u);
         }},
        {mfgFuncSetSN,
         [](Dev& d) { return d.SetSerialNumber(4242u, 0); },
         {103, 0, 0x11},
         [](Rig& r) { EXPECT_EQ(r.slave().serialNumber, 4242u); }},
        {mfgFuncSetFlags,
         [](Dev& d) { return d.SetFlags(0x00A5); },
         {103, 0, 0x12},
         [](Rig& r) { EXPECT_EQ(r.state().flags, 0xA5); }},
        {mfgSetRefCal,
         [](Dev& d) { return d.SetRefCal(-2, 5); },
         {103, 0, 0x13},
         [](Rig& r) {
             EXPECT_EQ(r.state().refCal[0], -2);
             EXPECT_EQ(r.state().refCal[1], 5);
         }},
        {mfg_FuncSetExtBrd,
         [](Dev& d) { return d.SetExtensionBoard(uint16_t(3), 0); },
         {103, 0, 0x15},
         [](Rig& r) { EXPECT_EQ(r.state().extensionBoard, 3); }},
        {mfgFuncSetConfigReg,
         [](Dev& d) { return d.SetConfigRegister(uint16_t(0x0102), 0); },
         {109, 0x10},
         [](Rig& r) { EXPECT_EQ(r.state().config, 0x0102); }},
        {mfgFuncRestMfgSettings,
         [](Dev& d) {
             // Signed with the key already in place: a session first.
             uint32_t s = 0;
             // Opening a session first puts the key in place, so the restore can be signed with
             // it.
             EXPECT_EQ(d.GetSerialNumberHMAC(s, true), meOk);
             return d.RestoreManufacturerSettings();
         },
         {101, 0x9A},
         [](Rig& r) { EXPECT_EQ(r.state().flags, 0) << "factory value"; }},
        {mfgFuncGetScales,
         [&](Dev& d) { return d.GetScales(u, i); },
         {103, 0, 0x90},
         [&](Rig&) { EXPECT_EQ(u, 10000u); }},
        {mfgFuncGetSN,
         [&](Dev& d) { return d.GetSerialNumber(sn); },
         {103, 0, 0x91},
         [&](Rig&) { EXPECT_EQ(sn, 1234567u); }},
        {mfgFuncGetFlags,
         [&](Dev& d) { return d.GetFlags(w); },
         {103, 0, 0x92},
         [&](Rig&) { EXPECT_EQ(w, 0x5A); }},
        {mfgGetRefCal,
         [&](Dev& d) { return d.GetRefCal(a, b); },
         {103, 0, 0x93},
         [&](Rig&) { EXPECT_EQ(a, -7); }},
        {mfgFuncGetExtBrd,
         [&](Dev& d) { return d.GetExtensionBoard(w); },
         {103, 0, 0x95},
         [&](Rig&) { EXPECT_EQ(w, 0); }},
        {mfgFuncGetConfigReg,
         [&](Dev& d) { return d.GetConfigRegister(w); },
         {109, 0x90},
         [&](Rig&) { EXPECT_EQ(w, 0); }},
    };
    // Each case gets a fresh rig, unlocked, with flags 0x5A and refCal[0] = -7 preset, so the
    // reads have known values and the restore's 0 is a visible change.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag);
        Rig rig;
        rig.state().locked = false;
        rig.state().flags = 0x5A;
        rig.state().refCal[0] = -7;
        // Only this one function is marked as needing the signed form, so the request checked
        // below comes from this call.
        rig.dev.SetManufFunctions(ManufFlag(c.flag));
        EXPECT_EQ(c.call(rig.dev), meOk);
        const Frame& rq = rig.last();
        // Past the address byte and the head, at least 16 more bytes must follow, room for the
        // data and the signature.
        ASSERT_GT(rq.size(), c.signedHead.size() + 16);
        // Byte 0 is the slave address, so the head is compared from byte 1.
        EXPECT_EQ(Frame(rq.begin() + 1, rq.begin() + 1 + static_cast<long>(c.signedHead.size())),
                  c.signedHead);
        c.check(rig);
    }
    // Each mask of AllManufSettingsHMAC is one of the cases above; a wrong
    // signature is refused like a missing one.
    Rig rig;
    rig.state().locked = false;
    // AllManufSettingsHMAC signs every manufacturer setting, so the flag-by-flag setup above is
    // not needed.
    rig.dev.AllManufSettingsHMAC = true;
    ASSERT_EQ(rig.dev.SetFlags(1), meOk);
    // Dropping the slave's session makes the next signed call open a new one, which still succeeds
    // with the unchanged password.
    rig.slave().auth.dropSession();
    EXPECT_EQ(rig.dev.SetFlags(2), meOk) << "a new session is opened";
    // With the slave's password changed, the new session's signature does not match, so the write
    // is refused as meIllegalFunction and the flags keep the 2 written before.
    rig.slave().auth.users = {{2, "changed"}};
    rig.slave().auth.dropSession();
    EXPECT_EQ(rig.dev.SetFlags(3), meIllegalFunction);
    EXPECT_EQ(rig.state().flags, 2);
}

// While locked, every protected change is refused and changes nothing; the
// unlocked device takes it.
TEST(SimService, LockedDeviceRefusesProtectedChanges) {
    struct Case {
        const char* name;
        std::function<TModException(Dev&)> call;
        // Returns true once the device shows the change the call makes.
        std::function<bool(Rig&)> changed;
    };
    // Shared by the EEPROM-bytes and flash-block cases; its last byte 3 lands at EEPROM byte 10
    // when written at word 4.
    const uint8_t block[] = {1, 2, 3};
    const Case cases[] = {
        {"serial number", [](Dev& d) { return d.SetSerialNumber(9u, 0); },
         [](Rig& r) { return r.slave().serialNumber == 9; }},
        {"flags", [](Dev& d) { return d.SetFlags(9); },
         [](Rig& r) { return r.state().flags == 9; }},
        {"scales", [](Dev& d) { return d.SetScales(1, 2); },
         [](Rig& r) { return r.state().scaleU == 1; }},
        {"reference calibration", [](Dev& d) { return d.SetRefCal(1, 2); },
         [](Rig& r) { return r.state().refCal[1] == 2; }},
        {"extension board", [](Dev& d) { return d.SetExtensionBoard(uint16_t(2), 0); },
         [](Rig& r) { return r.state().extensionBoard == 2; }},
        {"configuration", [](Dev& d) { return d.SetConfigRegister(uint16_t(2), 0); },
         [](Rig& r) { return r.state().config == 2; }},
        {"eeprom word", [](Dev& d) { return d.WriteEeprom(4, 0x1234); },
         [](Rig& r) { return r.state().eeprom[8] == 0x12; }},
        {"eeprom bytes", [&](Dev& d) { return d.WriteEeprom(4, block, 3); },
         [](Rig& r) { return r.state().eeprom[10] == 3; }},
        {"memory", [](Dev& d) { return d.WriteMemory(7, 0x55); },
         [](Rig& r) { return r.state().memory.count(7) == 1; }},
        {"matrix", [](Dev& d) { return d.SetMatrixIndex(1, 1, 0, 5); },
         [](Rig& r) { return !r.state().matrix.empty(); }},
        {"restore", [](Dev& d) { return d.RestoreManufacturerSettings(); },
         [](Rig& r) { return r.state().flags == 0; }},
        {"slave id", [](Dev& d) { return d.SetId(1); },
         [](Rig& r) { return r.slaves.find(1) != nullptr; }},
        {"baud rate", [](Dev& d) { return d.SetBaudrate(6); },
         [](Rig& r) { return r.state().baudIndex == 6; }},
        {"trim", [](Dev& d) { return d.Trim(3, 4); }, [](Rig& r) { return r.state().trimB == 4; }},
        {"flash block",
         [&](Dev& d) {
             // status starts nonzero so a call that leaves it untouched is not mistaken for
             // success; meOk with a nonzero status is turned into meBadReply so the meOk check
             // fails.
             uint16_t status = 9;
             TModException r = d.WriteBin(0, block, 3, status);
             return r == meOk && status != 0 ? meBadReply : r;
         },
         [](Rig& r) { return r.state().staging.size() == 3; }},
        {"manufacturer register",
         [](Dev& d) {
             auto& regs = *d.MfgHoldingRegisters();
             // Reuse register 5 when an earlier call on the same device already added it.
             auto* reg = regs.FindByAddress(5) ? regs.FindByAddress(5) : regs.Add(5);
             reg->SetRawWord(77);
             return d.WriteSingleMfgRegister(static_cast<TModbusMasterMfgHoldingRegister*>(reg));
         },
         [](Rig& r) { return r.state().mfgHolding[5] == 77; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // Flags start at 0x5A so that the restore case's 0 shows it took effect.
        rig.state().flags = 0x5A;
        // A fresh Rig is left locked, so the first attempt must be refused.
        EXPECT_EQ(c.call(rig.dev), kLocked);
        // SetId(1) keeps the id at 1, so its predicate holds before any change and cannot show a
        // refusal.
        if (std::string(c.name) != "slave id") {
            EXPECT_FALSE(c.changed(rig));
        }
        EXPECT_EQ(rig.dev.Unlock(), meOk);
        EXPECT_EQ(c.call(rig.dev), meOk);
        EXPECT_TRUE(c.changed(rig));
        // Locking again after each unlocked change must leave the device locked, as the next line
        // checks.
        EXPECT_EQ(rig.dev.Lock(), meOk);
        EXPECT_TRUE(rig.slave().service.locked());
    }

    // The storing wrappers bracket themselves and leave the device locked.
    Rig rig;
    // The argument-free forms use the SerialNumber field: the set sends it, the get stores the
    // read value back into it.
    rig.dev.SerialNumber = 777;
    EXPECT_EQ(rig.dev.SetSerialNumber(), meOk);
    EXPECT_EQ(rig.slave().serialNumber, 777u);
    // No explicit Unlock or Lock was sent, yet the write went through and the device is locked
    // afterwards.
    EXPECT_TRUE(rig.state().locked);
    rig.dev.SerialNumber = 0;
    EXPECT_EQ(rig.dev.GetSerialNumber(), meOk);
    EXPECT_EQ(rig.dev.SerialNumber, 777u);
}

TEST(SimService, ManufacturerTableWrites) {
    Rig rig;
    rig.state().locked = false;
    Dev& d = rig.dev;
    auto& regs = *d.MfgHoldingRegisters();
    std::vector<uint16_t> addresses;
    for (uint16_t a = 0; a < 40; ++a) addresses.push_back(a);
    regs.Add(addresses);
    // At most 16 registers per request, so 40 registers go out as 16 + 16 + 8, three writes.
    regs.SetRegisterTransLim(16);
    for (uint16_t a = 0; a < 40; ++a)
        regs.FindByAddress(a)->SetRawWord(static_cast<uint16_t>(a * 3));
    auto* coil = d.MfgCoils().Add(9);
    coil->SetRawWord(1);
    // Only requests sent from here on are counted.
    const size_t before = rig.bus.requests.size();
    EXPECT_EQ(d.WriteMultipleMfgRegisters(), meOk);
    // One probe and the session, then 16 + 16 + 8 registers.
    size_t writes = 0;
    for (size_t k = before; k < rig.bus.requests.size(); ++k)
        if (rig.bus.requests[k][1] == 103 && rig.bus.requests[k][3] == 0x17) ++writes;
    EXPECT_EQ(writes, 3u);
    EXPECT_EQ(rig.state().mfgHolding[39], 117);
    EXPECT_EQ(d.WriteSingleMfgCoil(static_cast<TModbusMasterMfgCoil*>(coil)), meOk);
    EXPECT_EQ(rig.state().mfgCoils[9], 1);

    // Read back through the plain reads.
    for (uint16_t a = 0; a < 40; ++a) regs.FindByAddress(a)->SetRawWord(0);
    coil->SetRawWord(0);
    EXPECT_EQ(d.ReadMfgHoldingRegisters(), meOk);
    EXPECT_EQ(regs.FindByAddress(39)->RawWord(), 117);
    EXPECT_EQ(d.ReadMfgCoils(), meOk);
    EXPECT_EQ(coil->RawWord(), 1);

    // An address the device does not have.
    auto* far = regs.Add(200);
    EXPECT_EQ(d.WriteSingleMfgRegister(far), meIllegalDataAccess);
}

// A new id is taken after the reply; line settings read back as set.
TEST(SimService, CommunicationParameters) {
    Rig rig;
    rig.state().locked = false;
    // This MAC matches the mac used further down; other differs only in its last byte.
    rig.state().mac = {0, 0xA0, 0xC8, 0x12, 0x34, 0x56, 0, 1};
    Dev& d = rig.dev;
    EXPECT_EQ(d.SetBaudrate(6), meOk);
    EXPECT_EQ(d.SetMode(3), meOk);
    EXPECT_EQ(d.SetGId(12), meOk);
    uint16_t v = 0;
    EXPECT_EQ(d.GetBaudrate(v), meOk);
    EXPECT_EQ(v, 6);
    EXPECT_EQ(d.GetMode(v), meOk);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(d.GetGId(v), meOk);
    EXPECT_EQ(v, 12);
    // The device answers at id 1 and then moves to 9, so id 1 is silent afterwards.
    EXPECT_EQ(d.SetId(9), meOk);
    EXPECT_EQ(d.GetId(v), meTimeout) << "nobody at 1 any more";
    Dev moved(&rig.bus, 9, "moved");
    EXPECT_EQ(moved.GetId(v), meOk);
    EXPECT_EQ(v, 9);

    // By MAC address, plain and through the encapsulation.
    const Tmacaddress mac = {0, 0xA0, 0xC8, 0x12, 0x34, 0x56, 0, 1};
    const Tmacaddress other = {0, 0xA0, 0xC8, 0x12, 0x34, 0x56, 0, 2};
    // Looked up by its new id, since state() still looks for id 1.
    rig.slaves.find(9)->service.state.locked = false;
    // The MAC does not match this device, so the change is refused with meIllegalDataAccess.
    EXPECT_EQ(moved.SetIdMAC(9, other), meIllegalDataAccess);
    EXPECT_EQ(moved.SetGIdMACEncap(21, mac), meOk);
    EXPECT_EQ(moved.GetGId(v), meOk);
    EXPECT_EQ(v, 21);
    // Moves the device from 9 to 17 through the encapsulated form.
    EXPECT_EQ(moved.SetIdMACEncap(17, mac), meOk);
    Dev again(&rig.bus, 17, "again");
    EXPECT_EQ(again.GetId(v), meOk);
    EXPECT_EQ(v, 17);

    // Broadcast by serial number reaches only the device with that number.
    rig.slaves.add(30).serialNumber = 555;
    Dev all(&rig.bus, 0, "all");
    all.SetBroadcastDevice(true);
    rig.slaves.find(30)->service.state.locked = false;
    // Only the device with serial number 555 moves from 30 to 31; the one at 17 stays put.
    EXPECT_EQ(all.SetIdSn(31, 555), meOk);
    EXPECT_NE(rig.slaves.find(31), nullptr);
    EXPECT_NE(rig.slaves.find(17), nullptr);
}

TEST(SimService, MemoryMatrixSystemAndFlash) {
    Rig rig;
    rig.state().locked = false;
    Dev& d = rig.dev;
    std::string text;
    EXPECT_EQ(d.ReadEepromText(0x40, 16, text), meOk);
    // Erased cells make the text read back as empty.
    EXPECT_EQ(text, "") << "erased cells read as an empty text";
    EXPECT_EQ(d.WriteEepromText(0x40, "KR-4810"), meOk);
    EXPECT_EQ(d.ReadEepromText(0x40, 16, text), meOk);
    EXPECT_EQ(text, "KR-4810");
    uint16_t w = 0;
    EXPECT_EQ(d.ReadEeprom(0x40, w), meOk);
    // Each EEPROM word is two bytes, high byte first: word 0x40 holds 'K' then 'R'.
    EXPECT_EQ(w, 'K' << 8 | 'R');
    // Word 2047 is accepted and 2048 refused, so the EEPROM here holds words 0 to 2047 (word 4
    // starts at byte 8).
    EXPECT_EQ(d.WriteEeprom(2047, 0xABCD), meOk);
    EXPECT_EQ(d.WriteEeprom(2048, 0xABCD), meIllegalDataAccess);
    uint8_t byte = 0;
    EXPECT_EQ(d.WriteMemory(0x20000000, 0x7F), meOk);
    EXPECT_EQ(d.ReadMemory(0x20000000, byte), meOk);
    EXPECT_EQ(byte, 0x7F);
    // 0x100 does not fit in one byte, so the write fails with meIllegalDataValue.
    EXPECT_EQ(d.WriteMemory(0x20000000, 0x100), meIllegalDataValue);

    EXPECT_EQ(d.SetMatrixIndex(1, 2, 0, 500), meOk);
    EXPECT_EQ(d.SetMatrixInverter(1, 2, 0, true), meOk);
    // Stores index 500 and the inverter bit; the 900 set afterwards is undone by the restore, so
    // 500 reads back.
    EXPECT_EQ(d.StoreMatrix(), meOk);
    EXPECT_EQ(d.SetMatrixIndex(1, 2, 0, 900), meOk);
    EXPECT_EQ(d.RestoreMatrix(), meOk);
    bool on = false;
    EXPECT_EQ(d.GetMatrixIndex(1, 2, 0, w), meOk);
    EXPECT_EQ(w, 500);
    EXPECT_EQ(d.GetMatrixInverter(1, 2, 0, on), meOk);
    EXPECT_TRUE(on);

    uint32_t levels = 0;
    uint8_t level = 0;
    // Level 3 is accepted and read back as 3; level 5 is refused with meIllegalDataValue.
    EXPECT_EQ(d.SetUserLevel(3, levels, 0), meOk);
    EXPECT_EQ(d.GetUserLevel(level), meOk);
    EXPECT_EQ(level, 3);
    EXPECT_EQ(d.SetUserLevel(5, levels, 0), meIllegalDataValue);

    TSysInfo info;
    EXPECT_EQ(d.ResetPeaks(), meOk);
    EXPECT_EQ(d.GetSysInfo(info), meOk);
    EXPECT_EQ(info.Words[3], 1);
    // Resetting the rectifier leaves the device locked again, so the flash writes below unlock it
    // first.
    EXPECT_EQ(d.ResetRectifier(), meOk);
    EXPECT_TRUE(rig.state().locked);

    rig.state().locked = false;
    // A jump over the boot loader and the end record; blocks go to indexes
    // from 0 in what lies between.
    TAMemBoundary bounds;
    EXPECT_EQ(d.GetMemBoundaries(bounds), meOk);
    ASSERT_EQ(bounds.size(), 2u);
    EXPECT_EQ(bounds[1].ToAddress, 0u);
    // Writable indexes run from 0 to area - 1, the gap between the first boundary's end and the
    // second's start.
    const uint32_t area = bounds[1].FromAddress - bounds[0].ToAddress;
    std::vector<uint8_t> image(128, 0x5A);
    uint16_t status = 9;
    EXPECT_EQ(d.WriteBin(0, image.data(), image.size(), status), meOk);
    EXPECT_EQ(status, 0);
    // Two bytes starting at area - 1 end one byte past the area.
    EXPECT_EQ(d.WriteBin(area - 1, image.data(), 2, status), meOk);
    EXPECT_NE(status, 0) << "runs past the area";
    status = 0;
    EXPECT_EQ(d.WriteBin(area, image.data(), 1, status), meOk);
    EXPECT_NE(status, 0) << "starts past the area";
    EXPECT_EQ(d.CopyBin(area + 1, status), meOk);
    EXPECT_NE(status, 0);
    // 128 matches the length of the image written at index 0, and that copy is accepted.
    EXPECT_EQ(d.CopyBin(128, status), meOk);
    EXPECT_EQ(status, 0);
}

// The register table id sits in the first of two replies ("more follows"):
// the objects of both are kept.
TEST(SimService, ExtendedIdentificationAcrossReplies) {
    Rig rig;
    auto& id = rig.slave().identification;
    id[0x80] = "RECT-7";
    // The build-number object holds 200 bytes, but only its first 128 are expected back.
    id[0x81] = std::string(200, 'B');
    id[0x82] = std::string(100, 'D');
    ASSERT_EQ(rig.dev.GetIdentificationExtended(), meOk);
    // The first reply says more follows, so a second request collects the rest.
    EXPECT_EQ(rig.bus.requests.size(), 2u);
    EXPECT_EQ(rig.dev.IdentificationExtended().ModbusRegisterTableId, "RECT-7");
    EXPECT_EQ(rig.dev.IdentificationExtended().SoftwareBuildNumber, std::string(128, 'B'));
    EXPECT_EQ(rig.dev.IdentificationExtended().SoftwareBuildDateTime, std::string(100, 'D'));

    // A device without the maker's objects starts its stream again at
    // object 0: the answer is taken, and there is no table id in it.
    Rig plain;
    auto& objects = plain.slave().identification;
    // Removing every object from 0x80 up leaves only the standard objects.
    objects.erase(objects.lower_bound(0x80), objects.end());
    ASSERT_EQ(plain.dev.GetIdentificationExtended(), meOk);
    EXPECT_EQ(plain.bus.requests.size(), 1u);
    EXPECT_EQ(plain.dev.IdentificationExtended().ModbusRegisterTableId, "");
}

// A change sent to every slave at once goes out with its unlock and lock,
// so it takes effect and leaves every device locked again.
TEST(SimService, BroadcastChangeIsUnlockedAndLockedAgain) {
    Rig rig;
    rig.slaves.add(2);
    Dev all(&rig.bus, 0, "all");
    all.SetBroadcastDevice(true);
    // Unlocked wraps the change with an unlock before it and a lock after it, all sent by
    // broadcast.
    EXPECT_EQ(all.Unlocked(0, [&] { return all.SetFlags(7); }), meOk);
    EXPECT_EQ(all.StoreEeprom(), meOk);
    for (uint8_t id : {1, 2}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(rig.slaves.find(id)->service.state.flags, 7);
        EXPECT_TRUE(rig.slaves.find(id)->service.locked());
    }
    uint16_t flags = 0;
    // A read through the broadcast device is expected to fail with meIllegalFunction.
    EXPECT_EQ(all.GetFlags(flags), meIllegalFunction);
}

// A device type answers 1 for what its description leaves out, and takes
// manufacturer settings only signed when it says manufacturer=hmac.
TEST(SimService, WhatTheTypeLacks) {
    TFixedFormatMemIniFile file;
    // BARE has only one holding register; FULL adds scales, serial number, calibration, flags,
    // configuration, extension board, firmware update and manufacturer=HMAC.
    file.SetText("[general]\nfile_type=kalvo definition file\nprogram_versions=*.*.*.*\n"
                 "[BARE]\nhr_0001=;3;Uset;Uset\n"
                 "[FULL]\nhr_0001=;3;Uset;Uset\nset_scales=1\nset_serialnumber=1\ncalibrate=1\n"
                 "flags=a;b\nconfig=x\nextension_board=none;io\nfirmware_update=Modbus\n"
                 "ecapsulation_udp=1\nmanufacturer=HMAC\n|lock=0\n");
    struct Case {
        const char* name;
        std::function<TModException(Dev&)> call;
        TModException bare, full;
    };
    uint16_t w = 0;
    uint32_t u = 0, i = 0;
    int8_t a = 0, b = 0;
    // BARE refuses each optional read, while FULL takes them. The plain serial-number and flags
    // writes are refused on both, and the signed serial-number write is accepted only by FULL.
    // Reading the serial number works on both.
    const Case cases[] = {
        {"scales", [&](Dev& d) { return d.GetScales(u, i); }, meIllegalFunction, meOk},
        {"flags", [&](Dev& d) { return d.GetFlags(w); }, meIllegalFunction, meOk},
        {"reference calibration", [&](Dev& d) { return d.GetRefCal(a, b); }, meIllegalFunction,
         meOk},
        {"extension board", [&](Dev& d) { return d.GetExtensionBoard(w); }, meIllegalFunction,
         meOk},
        {"configuration", [&](Dev& d) { return d.GetConfigRegister(w); }, meIllegalFunction, meOk},
        {"flash", [&](Dev& d) { return d.GetFlashAlgorithm(w); }, meIllegalFunction, meOk},
        {"matrix", [&](Dev& d) { return d.GetMatrixIndex(0, 0, 0, w); }, meIllegalFunction, meOk},
        {"serial number, plain", [](Dev& d) { return d.SetSerialNumber(5u, 0); }, meIllegalFunction,
         meIllegalFunction},
        {"serial number, signed",
         [](Dev& d) {
             d.AllManufSettingsHMAC = true;
             return d.SetSerialNumber(5u, 0);
         },
         meIllegalFunction, meOk},
        {"flags, plain", [](Dev& d) { return d.SetFlags(1); }, meIllegalFunction,
         meIllegalFunction},
        {"serial number read", [&](Dev& d) { return d.GetSerialNumber(u); }, meOk, meOk},
    };
    for (const char* type : {"BARE", "FULL"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(type) + " " + c.name);
            Rig rig;
            // model keeps the attached type alive for the rest of this iteration.
            auto model = sim::SimRectifier::Attach(rig.slave(), sim::LoadSimType(file, type), {});
            // The preset user and password are set after attaching, so the unlock and signed calls
            // sign in with them.
            rig.slave().auth.users = {{2, "secret"}};
            // The unlock's result is not checked; the cases only test what each type accepts.
            rig.dev.Unlock();
            EXPECT_EQ(c.call(rig.dev), std::string(type) == "BARE" ? c.bare : c.full);
        }
    }
}

} // namespace
} // namespace kalvo
