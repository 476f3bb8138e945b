// The maker's service functions of the definition-driven device: their
// requests, the checks on their replies and the choice between the plain and
// the signed form.
#include "link/EncapsulationServer.h"
#include "link/ModbusTypes.h"
#include "engine/AdvModbusMasterDevice.h"
#include "model/ServiceConstants.h"

#include <algorithm>
#include <cstring>

namespace kalvo {

namespace {

// Room a request leaves for its data after the sub-function.
constexpr size_t kMacListHeader = 4;
// With kMacListHeader this bounds SendMACList: n entries need 4 + 8n bytes of the request room.
constexpr size_t kMacBytes = 8;
// Sub-function word, address word, count word and count byte: 2 + 2 + 2 + 1 = 7.
constexpr size_t kEepromBytesHeader = 7;
// Sub-function word plus the four-byte address in WriteBin.
constexpr size_t kWriteBinHeader = 6;
constexpr size_t kMaxEepromRun = 255; // the count travels in one byte
// Caps each WriteMfgRange request, together with the owner's RegisterTransLim.
constexpr int64_t kMaxMfgRegistersPerRequest = 102;
// The function code travels in front of the request data in one PDU.
constexpr size_t kRequestRoom = kModbusMaxPdu - 1;

// Returns -1 for any character that is not a hex digit, so a caller can reject the whole text.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// Request data as big-endian words and double words.
TBytes words(std::initializer_list<uint16_t> ws) {
    TBytes b;
    for (uint16_t w : ws) {
        b.push_back(static_cast<uint8_t>(w >> 8));
        b.push_back(static_cast<uint8_t>(w));
    }
    return b;
}
TBytes dwords(std::initializer_list<uint32_t> ds) {
    TBytes b;
    for (uint32_t d : ds)
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(d >> s));
    return b;
}
// a is taken by value, so the result is a new buffer and neither argument changes.
TBytes cat(TBytes a, const TBytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
} // namespace

bool StrToDec(std::string_view text, Tmacaddress& mac) {
    // Exactly two hex digits per byte are needed; a text of any other length is refused.
    if (text.size() != 2 * mac.size()) return false;
    Tmacaddress out{};
    for (size_t i = 0; i < out.size(); ++i) {
        const int hi = hexDigit(text[2 * i]), lo = hexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // Each pair makes one byte, high digit first: "0A" gives 0x0A and "fF" gives 0xFF.
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    // mac is written only after every pair has parsed, so a failed parse leaves it as it was.
    mac = out;
    return true;
}

// ---------------------------------------------------------------- helpers

TModException TAdvModbusMasterDevice::PlainTransact(uint8_t fc, int ATries, bool NeedsReply,
                                                    const TBuild& Build, bool Echo,
                                                    const TCheck& Check) {
    // A service that needs a reply is refused before anything is sent while the device expects
    // none.
    if (NeedsReply && NoReply()) return meIllegalFunction;
    std::lock_guard g(FLock);
    // Build runs inside send, so each try refills FBuf, which the previous reply overwrote. Echo
    // picks EchoTransactBuffer instead of Transact.
    auto send = [&] {
        Build();
        return Echo ? EchoTransactBuffer(fc) : Transact(fc, true);
    };
    // A missing Check accepts any reply that RetryChecked lets through.
    return RetryChecked(ATries, send, [&] { return Check ? Check() : TModException{meOk}; });
}

// The whole request at once; every request here is checked to fit before it
// gets this far.
TModException TAdvModbusMasterDevice::PlainRequest(uint8_t fc, int ATries, bool NeedsReply,
                                                   const TBytes& request, bool Echo,
                                                   const TCheck& Check) {
    return PlainTransact(
        fc, ATries, NeedsReply,
        [&] {
            // An empty request leaves FBuf alone and sends a zero length.
            if (!request.empty()) std::memcpy(FBuf.data(), request.data(), request.size());
            FLength = static_cast<uint16_t>(request.size());
        },
        Echo, Check);
}

TModException TAdvModbusMasterDevice::ManufTransact(uint8_t fc, TManufFunction flag, int ATries,
                                                    bool NeedsReply, const TBuild& Build,
                                                    const TBuild& SignedBuild, bool Echo,
                                                    const TCheck& Check, const TCheck& SignedCheck,
                                                    bool EnsureSession) {
    // The plain path does its own reply check and ignores EnsureSession; the signed path checks
    // here and passes the session choice on to SignedTransact.
    if (!ManufSigned(flag)) return PlainTransact(fc, ATries, NeedsReply, Build, Echo, Check);
    if (NeedsReply && NoReply()) return meIllegalFunction;
    return SignedTransact(fc, ATries, SignedBuild, SignedCheck, EnsureSession);
}

// A function 103 read: the sub-function alone, a reply of a fixed length
// echoing it; take reads the values out of the reply.
TModException TAdvModbusMasterDevice::ManufRead(uint16_t sub, TManufFunction flag,
                                                size_t replyLength,
                                                const std::function<void()>& take, int ATries,
                                                bool EnsureSession) {
    // The signed form differs only by the offset added to the sub-function; the same build and
    // check serve both paths.
    const uint16_t code = ManufSigned(flag) ? static_cast<uint16_t>(sub + kSubSignedOffset) : sub;
    auto build = [&] {
        PutWord(0, code);
        FLength = 2;
    };
    // The reply must have the exact length and echo the code before take reads anything.
    // GetScales, for example, expects 10 bytes: the 2-byte code and two double words.
    auto check = [&]() -> TModException {
        if (FLength != replyLength || GetWord(0) != code) return meBadReply;
        take();
        return meOk;
    };
    return ManufTransact(kFuncManufacturer, flag, ATries, true, build, build, false, check, check,
                         EnsureSession);
}

// A function 103 write: sub-function and data; the plain reply echoes the
// request, the signed one may be anything.
TModException TAdvModbusMasterDevice::ManufWrite(uint16_t sub, TManufFunction flag,
                                                 const TBytes& data, int ATries,
                                                 bool EnsureSession) {
    auto fill = [&](uint16_t code) {
        PutWord(0, code);
        // Data follows the 2-byte code; the callers in this file pass at most two double words.
        std::memcpy(FBuf.data() + 2, data.data(), data.size());
        FLength = static_cast<uint16_t>(2 + data.size());
    };
    // The plain form checks the echo through Echo; the signed form passes no check, so any reply
    // that SignedTransact accepts is taken.
    return ManufTransact(
        kFuncManufacturer, flag, ATries, false, [&] { fill(sub); },
        [&] { fill(static_cast<uint16_t>(sub + kSubSignedOffset)); }, true, nullptr, nullptr,
        EnsureSession);
}

template <class F>
TModException TAdvModbusMasterDevice::UnlockedService(bool Signed, int ATries, F&& command) {
    // The credentials may have to be asked for: that happens before the lock is taken.
    if (Signed) {
        // Commands passed here call their services with EnsureSession false, since the session is
        // already in place.
        const TModException s = EnsureHmacSession();
        if (s != meOk) return s;
    }
    std::lock_guard g(FLock);
    return Unlocked(ATries, std::forward<F>(command));
}

// ---------------------------------------------------------------- function 65

TModException TAdvModbusMasterDevice::CommSet(uint16_t sub, const TBytes& data, int ATries) {
    return PlainRequest(
        kFuncComm, ATries, false, cat(words({sub}), data), false,
        [&]() -> TModException { return FLength == 2 && GetWord(0) == sub ? meOk : meBadReply; });
}

TModException TAdvModbusMasterDevice::CommGet(uint16_t sub, uint16_t& value, int ATries,
                                              uint32_t values) {
    return PlainRequest(kFuncComm, ATries, true, words({sub}), false, [&]() -> TModException {
        // The reply is the sub-function and one value word.
        if (FLength != 4 || GetWord(0) != sub) return meBadReply;
        // values bounds the answer: GetBaudrate passes kBaudCount, so a reply index of kBaudCount
        // or more is refused, not stored.
        if (GetWord(1) >= values) return Refuse("value out of range");
        value = GetWord(1);
        return meOk;
    });
}

TModException TAdvModbusMasterDevice::SetId(uint16_t id, int ATries) {
    return CommSet(kSubSetId, words({id}), ATries);
}

TModException TAdvModbusMasterDevice::SetBaudrate(uint16_t index, int ATries) {
    // An index past the table is refused before the bus is used.
    if (index >= kBaudCount) return meIllegalDataValue;
    return CommSet(kSubSetBaudrate, words({index}), ATries);
}

TModException TAdvModbusMasterDevice::SetMode(uint16_t index, int ATries) {
    if (index >= kTransModeCount) return meIllegalDataValue;
    return CommSet(kSubSetMode, words({index}), ATries);
}

TModException TAdvModbusMasterDevice::SetIdSn(uint16_t id, uint32_t serial, int ATries) {
    // Request: sub-function, identifier word, then the serial number as a big-endian double word.
    return CommSet(kSubSetIdSn, cat(words({id}), dwords({serial})), ATries);
}

TModException TAdvModbusMasterDevice::SetGId(uint16_t groupId, int ATries) {
    return CommSet(kSubSetGId, words({groupId}), ATries);
}

TModException TAdvModbusMasterDevice::SetGIdSn(uint16_t groupId, uint32_t serial, int ATries) {
    return CommSet(kSubSetGIdSn, cat(words({groupId}), dwords({serial})), ATries);
}

TModException TAdvModbusMasterDevice::MacAssignment(uint16_t sub, uint16_t id,
                                                    const Tmacaddress& mac, bool Encap,
                                                    int ATries) {
    // Identifier word followed by the raw MAC bytes, shared by the plain and the encapsulated
    // forms.
    TBytes data = words({id});
    data.insert(data.end(), mac.begin(), mac.end());
    if (!Encap) return CommSet(sub, data, ATries);
    std::lock_guard g(FLock);
    auto send = [&] {
        // Payload: unit 0, function 65, the same request as the plain form.
        FBuf[4] = 0;
        FBuf[5] = kFuncComm;
        PutWord(0, sub, 6);
        std::memcpy(FBuf.data() + 8, data.data(), data.size());
        FLength = static_cast<uint16_t>(8 + data.size());
        return TxRxEncapsulateNonTCP(kEncapsulationFlagsMac);
    };
    // FLock is taken again inside TxRxEncapsulateNonTCP, so it is held here across every try.
    return RetryChecked(ATries, send, [&] {
        // The answering slave may already carry its new identifier: the unit is not checked.
        return FLength == 8 && FBuf[5] == kFuncComm && GetWord(0, 6) == sub
                   ? meOk
                   : Refuse("encapsulated answer");
    });
}

TModException TAdvModbusMasterDevice::SetIdMAC(uint16_t id, const Tmacaddress& mac, int ATries) {
    return MacAssignment(kSubSetIdMAC, id, mac, false, ATries);
}
TModException TAdvModbusMasterDevice::SetGIdMAC(uint16_t groupId, const Tmacaddress& mac,
                                                int ATries) {
    return MacAssignment(kSubSetGIdMAC, groupId, mac, false, ATries);
}
TModException TAdvModbusMasterDevice::SetIdMACEncap(uint16_t id, const Tmacaddress& mac,
                                                    int ATries) {
    return MacAssignment(kSubSetIdMAC, id, mac, true, ATries);
}
TModException TAdvModbusMasterDevice::SetGIdMACEncap(uint16_t groupId, const Tmacaddress& mac,
                                                     int ATries) {
    return MacAssignment(kSubSetGIdMAC, groupId, mac, true, ATries);
}

// A list that cannot fit the frame, or an entry that is not a MAC address,
// is refused before anything is sent.
TModException TAdvModbusMasterDevice::SendMACList(int ATries) {
    std::lock_guard g(FLock);
    // MemDevCount gives how many entries are sent; it may not exceed the list of MAC strings held.
    const size_t n = MemDevCount;
    if (n > MACAddresses.size() || kMacListHeader + kMacBytes * n > kRequestRoom)
        return meIllegalDataValue;
    TBytes request = words({kSubSendMACList, static_cast<uint16_t>(n)});
    for (size_t i = 0; i < n; ++i) {
        Tmacaddress mac{};
        // One unparsable entry refuses the whole list, and nothing has gone out by then.
        if (!StrToDec(MACAddresses[i], mac)) return meIllegalDataValue;
        request.insert(request.end(), mac.begin(), mac.end());
    }
    return PlainRequest(kFuncComm, ATries, false, request, false, [&]() -> TModException {
        // The reply must echo the whole request length as well as the sub-function.
        return FLength == request.size() && GetWord(0) == kSubSendMACList ? meOk : meBadReply;
    });
}

TModException TAdvModbusMasterDevice::GetId(uint16_t& id, int ATries) {
    return CommGet(kSubGetId, id, ATries);
}

TModException TAdvModbusMasterDevice::GetBaudrate(uint16_t& index, int ATries) {
    return CommGet(kSubGetBaudrate, index, ATries, kBaudCount);
}

TModException TAdvModbusMasterDevice::GetMode(uint16_t& index, int ATries) {
    return CommGet(kSubGetMode, index, ATries, kTransModeCount);
}

TModException TAdvModbusMasterDevice::GetGId(uint16_t& groupId, int ATries) {
    return CommGet(kSubGetGId, groupId, ATries);
}

TModException TAdvModbusMasterDevice::TxRxEncapsulateNonTCP(uint16_t flags) {
    std::lock_guard g(FLock);
    PutWord(0, kEncapsulationKind);
    PutWord(1, flags);
    TModException r = Transact(kFuncEncapsulation, true);
    // In no-reply mode, or on a failed transaction, the result is returned unchecked.
    if (r != meOk || NoReply()) return r;
    // A valid reply carries more than the 4-byte header plus one byte and echoes the kind word.
    if (FLength <= 5 || GetWord(0) != kEncapsulationKind) return Refuse("encapsulation kind");
    return meOk;
}

TModException TAdvModbusMasterDevice::TxRxEncapsulate(const uint8_t* request, size_t length,
                                                      std::vector<uint8_t>& reply) {
    reply.clear();
    // reply is cleared first, so every failure, including a refused length, returns it empty.
    if (length < kEncapMinRequest || length > kEncapMaxRequest) return meIllegalDataValue;
    std::lock_guard g(FLock);
    std::memcpy(FBuf.data() + 4, request, length);
    // The caller's frame goes after the 4-byte header that TxRxEncapsulateNonTCP writes.
    FLength = static_cast<uint16_t>(length + 4);
    const TModException r = TxRxEncapsulateNonTCP(0);
    if (r != meOk) return r;
    // The header is stripped: reply holds bytes 4 up to FLength.
    reply.assign(FBuf.begin() + 4, FBuf.begin() + FLength);
    return meOk;
}

void TAdvModbusMasterDevice::SetEncapsulationTCPServer(TEncapsulationServer* server) {
    // The previous server is released only when a different one replaces it; passing the same
    // server binds it again.
    if (FEncapsulationTCPServer && FEncapsulationTCPServer != server)
        FEncapsulationTCPServer->Release(this);
    FEncapsulationTCPServer = server;
    if (server)
        server->Bind(this,
                     [this](const uint8_t* request, size_t length, std::vector<uint8_t>& reply) {
                         // The server's requests go through TxRxEncapsulate, which serializes them
                         // with other transactions on FLock.
                         return TxRxEncapsulate(request, length, reply);
                     });
}

bool TAdvModbusMasterDevice::EncapsulationServerStart(uint16_t port, const std::string& host,
                                                      std::string* error) {
    // Without a server there is nothing to start, and the error text is left untouched.
    if (!FEncapsulationTCPServer) return false;
    return FEncapsulationTCPServer->Start(host, port, error);
}

void TAdvModbusMasterDevice::EncapsulationServerStop() {
    // A server bound to another device is not stopped from here.
    if (FEncapsulationTCPServer && FEncapsulationTCPServer->IsOwner(this))
        FEncapsulationTCPServer->Stop();
}

// ---------------------------------------------------------------- function 66

TModException TAdvModbusMasterDevice::Trim(uint16_t a, uint16_t b, int ATries) {
    // Sub-function and two words; the reply must echo the request.
    return PlainRequest(kFuncClock, ATries, false, words({kSubTrim, a, b}), true);
}

// ---------------------------------------------------------------- function 100

TModException TAdvModbusMasterDevice::GetUserLevels(uint32_t& levels, uint8_t& extra, int ATries) {
    return PlainRequest(kFuncAccess, ATries, true, words({kSubGetUserLevels}), false,
                        [&]() -> TModException {
                            // 7 bytes: sub-function, the levels double word at byte 2 and one
                            // extra byte at byte 6.
                            if (FLength != 7 || GetWord(0) != kSubGetUserLevels) return meBadReply;
                            levels = GetDWord(0, 2);
                            extra = FBuf[6];
                            return meOk;
                        });
}

TModException TAdvModbusMasterDevice::SetUserLevel(uint8_t level, int ATries) {
    // Levels are bits of a 32-bit mask, so only 0 to 31 exist.
    if (level > 31) return meIllegalDataValue;
    if (NoReply()) return meIllegalFunction;
    // Both requests run under one FLock, so no other transaction gets between the challenge and
    // its response.
    std::lock_guard g(FLock);
    uint32_t challenge = 0;
    TModException r = PlainRequest(kFuncAccess, ATries, true, words({kSubUserChallenge}), false,
                                   [&]() -> TModException {
                                       if (FLength != 6 || GetWord(0) != kSubUserChallenge)
                                           return meBadReply;
                                       challenge = GetDWord(0, 2);
                                       return meOk;
                                   });
    if (r != meOk) return r;
    // The answer is picked from the table by the challenge plus the level, wrapped by the table
    // size: challenge 5 and level 2 give entry 7 modulo that size.
    const uint16_t response = kUserLevelResponses[(challenge + level) % kUserLevelResponses.size()];
    // Request: sub-function, response word and the level byte; the reply must echo it.
    return PlainRequest(kFuncAccess, ATries, true,
                        cat(words({kSubUserResponse, response}), {level}), true);
}

TModException TAdvModbusMasterDevice::SetUserLevel(uint8_t level, uint32_t& levels, int ATries) {
    if (NoReply()) return meIllegalFunction;
    std::lock_guard g(FLock);
    uint8_t extra = 0;
    TModException r = GetUserLevels(levels, extra, ATries);
    if (r != meOk) return r;
    // The range test comes first, so the shift never runs with a level past 31. With levels 0b101,
    // levels 0 and 2 pass and level 1 is refused.
    if (level > 31 || (levels & (1u << level)) == 0) return meIllegalDataValue;
    return SetUserLevel(level, ATries);
}

TModException TAdvModbusMasterDevice::GetUserLevel(uint8_t& level, int ATries) {
    return PlainRequest(kFuncAccess, ATries, true, words({kSubGetUserLevel}), false,
                        [&]() -> TModException {
                            // 3 bytes: sub-function and the level at byte 2.
                            if (FLength != 3 || GetWord(0) != kSubGetUserLevel) return meBadReply;
                            level = FBuf[2];
                            return meOk;
                        });
}

// ---------------------------------------------------------------- function 101

TModException TAdvModbusMasterDevice::WriteEeprom(uint16_t address, uint16_t value, int ATries) {
    return PlainRequest(kFuncMemory, ATries, false, words({kSubWriteEeprom, address, value}), true);
}

TModException TAdvModbusMasterDevice::WriteEeprom(uint16_t address, const uint8_t* data,
                                                  size_t count, int ATries) {
    // The count travels in one byte and the whole request must fit the PDU room after the function
    // code.
    if (count > kMaxEepromRun || kEepromBytesHeader + count > kRequestRoom)
        return meIllegalDataValue;
    const auto n = static_cast<uint16_t>(count);
    // The count is sent twice, as a word and as a byte. A count of 0 sends the header alone.
    TBytes request = cat(words({kSubWriteEepromBytes, address, n}), {static_cast<uint8_t>(n)});
    if (count) request.insert(request.end(), data, data + count);
    return PlainRequest(kFuncMemory, ATries, false, request, false, [&]() -> TModException {
        // The reply echoes sub-function, address and count in 6 bytes, without the data.
        return FLength == 6 && GetWord(0) == kSubWriteEepromBytes && GetWord(1) == address &&
                       GetWord(2) == n
                   ? meOk
                   : meBadReply;
    });
}

TModException TAdvModbusMasterDevice::WriteMemory(uint32_t address, uint16_t value, int ATries) {
    return PlainRequest(kFuncMemory, ATries, false,
                        cat(cat(words({kSubWriteMemory}), dwords({address})), words({value})),
                        true);
}

TModException TAdvModbusMasterDevice::WriteMemory2(uint32_t address, uint16_t value, int ATries) {
    return PlainRequest(kFuncMemory, ATries, false,
                        cat(cat(words({kSubWriteMemory2}), dwords({address})), words({value})),
                        true);
}

TModException TAdvModbusMasterDevice::ReadEeprom(uint16_t address, uint16_t& value, int ATries) {
    return PlainRequest(
        kFuncMemory, ATries, true, words({kSubReadEeprom, address}), false, [&]() -> TModException {
            // 6 bytes: sub-function, the echoed address and the value word.
            if (FLength != 6 || GetWord(0) != kSubReadEeprom || GetWord(1) != address)
                return meBadReply;
            value = GetWord(2);
            return meOk;
        });
}

TModException TAdvModbusMasterDevice::ReadEeprom(uint16_t address, uint16_t count, TBytes& data,
                                                 int ATries) {
    if (count > kMaxEepromRun) return meIllegalDataValue;
    return PlainRequest(kFuncMemory, ATries, true, words({kSubReadEepromBytes, address, count}),
                        false, [&]() -> TModException {
                            // Sub-function word, count byte, then the data: a count of 4 needs
                            // FLength 7.
                            if (FLength != count + 3u || GetWord(0) != kSubReadEepromBytes ||
                                FBuf[2] != count)
                                return meBadReply;
                            data.assign(FBuf.begin() + 3, FBuf.begin() + 3 + count);
                            return meOk;
                        });
}

TModException TAdvModbusMasterDevice::ReadMemoryWord(uint16_t sub, uint32_t address,
                                                     uint16_t& value, int ATries, uint32_t values) {
    return PlainRequest(kFuncMemory, ATries, true, cat(words({sub}), dwords({address})), false,
                        [&]() -> TModException {
                            // 8 bytes: sub-function, the echoed address double word and the value
                            // at word 3.
                            if (FLength != 8 || GetWord(0) != sub || GetDWord(0, 2) != address)
                                return meBadReply;
                            // values bounds the value; by its default any 16-bit value passes.
                            if (GetWord(3) >= values) return Refuse("value out of range");
                            value = GetWord(3);
                            return meOk;
                        });
}

TModException TAdvModbusMasterDevice::ReadMemory(uint32_t address, uint8_t& value, int ATries) {
    uint16_t v = 0;
    // The bound 0x100 refuses any reply that does not fit one byte, such as 0x0100.
    TModException r = ReadMemoryWord(kSubReadMemory, address, v, ATries, 0x100);
    if (r == meOk) value = static_cast<uint8_t>(v);
    return r;
}

TModException TAdvModbusMasterDevice::ReadMemory2(uint32_t address, uint16_t& value, int ATries) {
    return ReadMemoryWord(kSubReadMemory2, address, value, ATries);
}

TModException TAdvModbusMasterDevice::ReadEepromText(uint16_t address, uint16_t count,
                                                     std::string& text, int ATries) {
    TBytes data;
    TModException r = ReadEeprom(address, count, data, ATries);
    if (r != meOk) return r;
    // Erased 0xFF bytes are turned into 0 before the search, so they also end the text: "AB"
    // followed by 0xFF 0xFF reads as "AB".
    std::replace(data.begin(), data.end(), uint8_t{0xFF}, uint8_t{0});
    const auto end = std::find(data.begin(), data.end(), uint8_t{0});
    text.assign(data.begin(), end);
    return meOk;
}

TModException TAdvModbusMasterDevice::WriteEepromText(uint16_t address, std::string_view text,
                                                      int ATries) {
    TBytes data(text.begin(), text.end());
    // The trailing 0 ends the text on the device; with it the text may have at most 254
    // characters, or WriteEeprom refuses it.
    data.push_back(0);
    return WriteEeprom(address, data.data(), data.size(), ATries);
}

TModException TAdvModbusMasterDevice::SetMatrixIndex(uint8_t row, uint8_t column, uint8_t group,
                                                     uint16_t value, int ATries) {
    // Request: sub-function, row, column, kind 0, group and the value word. Only the reply length
    // is checked.
    return PlainRequest(kFuncMemory, ATries, false,
                        cat(cat(words({kSubSetMatrix}), {row, column, 0, group}), words({value})),
                        false, [&]() -> TModException { return FLength == 8 ? meOk : meBadReply; });
}

TModException TAdvModbusMasterDevice::SetMatrixInverter(uint8_t row, uint8_t column, uint8_t group,
                                                        bool on, int ATries) {
    return PlainRequest(
        kFuncMemory, ATries, false,
        cat(cat(words({kSubSetMatrix}), {row, column, 1, group}), words({uint16_t(on ? 1 : 0)})),
        true);
}

TModException TAdvModbusMasterDevice::GetMatrixWord(uint8_t row, uint8_t column, uint8_t kind,
                                                    uint8_t group, uint16_t& value, int ATries) {
    return PlainRequest(kFuncMemory, ATries, true,
                        cat(words({kSubGetMatrix}), {row, column, kind, group}), false,
                        [&]() -> TModException {
                            // 8 bytes, with the value in the last word at bytes 6 and 7.
                            if (FLength != 8 || GetWord(0) != kSubGetMatrix) return meBadReply;
                            value = GetWord(3);
                            return meOk;
                        });
}

TModException TAdvModbusMasterDevice::GetMatrixIndex(uint8_t row, uint8_t column, uint8_t group,
                                                     uint16_t& value, int ATries) {
    return GetMatrixWord(row, column, 0, group, value, ATries);
}

TModException TAdvModbusMasterDevice::GetMatrixInverter(uint8_t row, uint8_t column, uint8_t group,
                                                        bool& on, int ATries) {
    uint16_t v = 0;
    TModException r = GetMatrixWord(row, column, 1, group, v, ATries);
    // Any nonzero word reads as on.
    if (r == meOk) on = v != 0;
    return r;
}

TModException TAdvModbusMasterDevice::SubOnly(uint8_t fc, uint16_t sub, int ATries) {
    // Just the sub-function; the reply must echo it.
    return PlainRequest(fc, ATries, false, words({sub}), true);
}

TModException TAdvModbusMasterDevice::StoreMatrix(int ATries) {
    return SubOnly(kFuncMemory, kSubStoreMatrix, ATries);
}

TModException TAdvModbusMasterDevice::RestoreMatrix(int ATries) {
    return SubOnly(kFuncMemory, kSubRestoreMatrix, ATries);
}

TModException TAdvModbusMasterDevice::WithAccessCode(uint8_t fc, uint16_t sub, int ATries) {
    return PlainRequest(
        fc, ATries, false,
        cat(words({sub}), TBytes(kUnlockAccessCode.begin(), kUnlockAccessCode.end())), true);
}

// The signed form is signed with whatever key is in place: it never opens a
// session of its own.
TModException TAdvModbusMasterDevice::RestoreManufacturerSettings(int ATries) {
    if (!ManufSigned(mfgFuncRestMfgSettings))
        return WithAccessCode(kFuncMemory, kSubRestoreMfgSettings, ATries);
    return SignedTransact(
        kFuncMemory, ATries,
        [&] {
            // One byte and no check: any reply that SignedTransact accepts is taken.
            FBuf[0] = kSignedRestoreMfgSettings;
            FLength = 1;
        },
        nullptr, false);
}

// ---------------------------------------------------------------- function 102

TModException TAdvModbusMasterDevice::ResetRectifier(int ATries) {
    // The same access-code request as the memory services, sent with the system function.
    return WithAccessCode(kFuncSystem, kSubResetRectifier, ATries);
}

// Every value comes from bytes that arrived: a reply too short for the four
// words is bad, not read past its end.
TModException TAdvModbusMasterDevice::GetSysInfo(TSysInfo& info, int ATries) {
    return PlainRequest(kFuncSystem, ATries, true, words({kSubGetSysInfo}), false,
                        [&]() -> TModException {
                            // 18 bytes at least: 2 for the sub-function, 8 bytes, then four words
                            // from byte 10. Longer replies are taken and the rest is ignored.
                            if (FLength < 18 || GetWord(0) != kSubGetSysInfo) return meBadReply;
                            std::copy(FBuf.begin() + 2, FBuf.begin() + 10, info.Bytes.begin());
                            for (size_t i = 0; i < info.Words.size(); ++i)
                                info.Words[i] = GetWord(static_cast<int>(i), 10);
                            return meOk;
                        });
}

TModException TAdvModbusMasterDevice::ResetPeaks(int ATries) {
    return PlainRequest(kFuncSystem, ATries, false, words({kSubResetPeaks}), false,
                        [&]() -> TModException {
                            // 4 bytes: the sub-function and one more word, which is not read.
                            return FLength == 4 && GetWord(0) == kSubResetPeaks ? meOk : meBadReply;
                        });
}

// ---------------------------------------------------------------- function 103

TModException TAdvModbusMasterDevice::SetScales(uint32_t u, uint32_t i, int ATries) {
    return ManufWrite(kSubSetScales, mfgFuncSetScales, dwords({u, i}), ATries);
}

TModException TAdvModbusMasterDevice::SetSerialNumber(uint32_t value, int ATries) {
    return ManufWrite(kSubSetSerialNumber, mfgFuncSetSN, dwords({value}), ATries);
}

TModException TAdvModbusMasterDevice::SetFlags(uint16_t value, int ATries) {
    return ManufWrite(kSubSetFlags, mfgFuncSetFlags, words({value}), ATries);
}

TModException TAdvModbusMasterDevice::SetRefCal(int8_t a, int8_t b, int ATries) {
    // The signed values go as raw bytes, so -1 travels as 0xFF.
    return ManufWrite(kSubSetRefCal, mfgSetRefCal,
                      TBytes{static_cast<uint8_t>(a), static_cast<uint8_t>(b)}, ATries);
}

TModException TAdvModbusMasterDevice::SetExtensionBoard(uint16_t value, int ATries) {
    return ManufWrite(kSubSetExtensionBoard, mfg_FuncSetExtBrd, words({value}), ATries);
}

TModException TAdvModbusMasterDevice::GetScales(uint32_t& u, uint32_t& i, int ATries) {
    return ManufRead(
        kSubGetScales, mfgFuncGetScales, 10,
        [&] {
            // u is the double word at bytes 2 to 5 and i the one at bytes 6 to 9.
            u = GetDWord(0, 2);
            i = GetDWord(1, 2);
        },
        ATries);
}

TModException TAdvModbusMasterDevice::GetSerialNumber(uint32_t& value, int ATries) {
    return ManufRead(
        kSubGetSerialNumber, mfgFuncGetSN, 6, [&] { value = GetDWord(0, 2); }, ATries);
}

TModException TAdvModbusMasterDevice::GetFlags(uint16_t& value, int ATries) {
    // 4 bytes: code word and the value word at bytes 2 and 3.
    return ManufRead(
        kSubGetFlags, mfgFuncGetFlags, 4, [&] { value = GetWord(1); }, ATries);
}

TModException TAdvModbusMasterDevice::GetRefCal(int8_t& a, int8_t& b, int ATries) {
    return ManufRead(
        kSubGetRefCal, mfgGetRefCal, 4,
        [&] {
            // Bytes 2 and 3 are read as signed, so 0xFE gives -2.
            a = static_cast<int8_t>(FBuf[2]);
            b = static_cast<int8_t>(FBuf[3]);
        },
        ATries);
}

TModException TAdvModbusMasterDevice::GetExtensionBoard(uint16_t& value, int ATries) {
    return ManufRead(
        kSubGetExtensionBoard, mfgFuncGetExtBrd, 4, [&] { value = GetWord(1); }, ATries);
}

TModException TAdvModbusMasterDevice::GetSerialNumber(int ATries) {
    const bool s = ManufSigned(mfgFuncGetSN);
    return UnlockedService(s, ATries, [&] {
        uint32_t v = 0;
        TModException r = ManufRead(
            kSubGetSerialNumber, mfgFuncGetSN, 6, [&] { v = GetDWord(0, 2); }, ATries, false);
        // SerialNumber changes only when the read succeeded.
        if (r == meOk) SerialNumber = v;
        return r;
    });
}

TModException TAdvModbusMasterDevice::SetSerialNumber(int ATries) {
    return UnlockedService(ManufSigned(mfgFuncSetSN), ATries, [&] {
        // Sends the value held in SerialNumber, inside the unlocked service.
        return ManufWrite(kSubSetSerialNumber, mfgFuncSetSN, dwords({SerialNumber}), ATries, false);
    });
}

TModException TAdvModbusMasterDevice::GetExtensionBoard(int ATries) {
    return UnlockedService(ManufSigned(mfgFuncGetExtBrd), ATries, [&] {
        uint16_t v = 0;
        TModException r = ManufRead(
            kSubGetExtensionBoard, mfgFuncGetExtBrd, 4, [&] { v = GetWord(1); }, ATries, false);
        // ExtensionBoard changes only when the read succeeded.
        if (r == meOk) ExtensionBoard = v;
        return r;
    });
}

TModException TAdvModbusMasterDevice::SetExtensionBoard(int ATries) {
    return UnlockedService(ManufSigned(mfg_FuncSetExtBrd), ATries, [&] {
        return ManufWrite(kSubSetExtensionBoard, mfg_FuncSetExtBrd, words({ExtensionBoard}), ATries,
                          false);
    });
}

// ---------------------------------------------------------------- manufacturer tables

TModException TAdvModbusMasterDevice::WriteSingleMfgCoil(TModbusMasterMfgCoil* coil, int ATries) {
    // A null coil sends nothing and counts as done.
    if (!coil) return meOk;
    bool on = false;
    return SignedTransact(
        kFuncManufacturer, ATries,
        [&] {
            // The value is read inside the build, so the check compares against what was actually
            // sent on that try, even if the coil changes in between.
            on = coil->Value();
            PutWord(0, kSubWriteMfgCoil);
            PutWord(1, coil->Address());
            FBuf[4] = on ? 0xFF : 0x00;
            FBuf[5] = 0;
            FLength = 6;
        },
        [&]() -> TModException {
            // 6 bytes echoing the address and the on or off byte; the sub-function word is not
            // compared.
            return FLength == 6 && GetWord(1) == coil->Address() && FBuf[4] == (on ? 0xFF : 0) &&
                           FBuf[5] == 0
                       ? meOk
                       : meBadReply;
        });
}

TModException TAdvModbusMasterDevice::WriteSingleMfgRegister(TModbusMasterMfgHoldingRegister* reg,
                                                             int ATries) {
    if (!reg) return meOk;
    uint16_t value = 0;
    return SignedTransact(
        kFuncManufacturer, ATries,
        [&] {
            // Read inside the build for the same reason as the coil value.
            value = reg->RawWord();
            PutWord(0, kSubWriteMfgRegister);
            PutWord(1, reg->Address());
            PutWord(2, value);
            FLength = 6;
        },
        [&]() -> TModException {
            return FLength == 6 && GetWord(1) == reg->Address() && GetWord(2) == value ? meOk
                                                                                       : meBadReply;
        });
}

TModException TAdvModbusMasterDevice::WriteMfgRange(TModbusMasterMfgHoldingRegister* first,
                                                    TModbusMasterMfgHoldingRegister* last,
                                                    int ATries, bool EnsureSession) {
    // Null ends or an unowned first register send nothing and return meOk.
    if (!first || !last) return meOk;
    // The session is ensured before FLock is taken, as in UnlockedService.
    if (EnsureSession) {
        const TModException s = EnsureHmacSession();
        if (s != meOk) return s;
    }
    std::lock_guard g(FLock);
    TModbusRegisters* owner = first->Owner();
    if (!owner) return meOk;
    uint32_t start = first->Address();
    // Inclusive span; a last address below the first gives no requests and meOk.
    int64_t remaining = static_cast<int64_t>(last->Address()) - start + 1;
    while (remaining > 0) {
        // Example: addresses 10 to 259 are 250 registers; with RegisterTransLim at least 102 they
        // go as 102, 102 and 46 starting at 10, 112 and 214.
        const int64_t count = std::min<int64_t>({remaining, kMaxMfgRegistersPerRequest,
                                                 static_cast<int64_t>(owner->RegisterTransLim())});
        TModException r = SignedTransact(
            kFuncManufacturer, ATries,
            [&] {
                PutWord(0, kSubWriteMfgRegisters);
                PutWord(1, static_cast<uint16_t>(start));
                PutWord(2, static_cast<uint16_t>(count));
                FBuf[6] = static_cast<uint8_t>(2 * count);
                for (int64_t i = 0; i < count; ++i) {
                    auto* reg = owner->FindByAddress(static_cast<uint16_t>(start + i));
                    // Addresses without a register in the owner are written as 0, so gaps inside
                    // the span are filled.
                    PutWord(static_cast<int>(i), reg ? reg->RawWord() : 0, 7);
                }
                FLength = static_cast<uint16_t>(7 + 2 * count);
            },
            [&]() -> TModException {
                // The reply is 6 bytes echoing the start and count, not the data.
                return FLength == 6 && GetWord(1) == start && GetWord(2) == count ? meOk
                                                                                  : meBadReply;
            },
            false);
        // The first failing chunk ends the write; the chunks before it are already stored.
        if (r != meOk) return r;
        remaining -= count;
        start += static_cast<uint32_t>(count);
    }
    return meOk;
}

TModException TAdvModbusMasterDevice::WriteMultipleMfgRegisters(
    TModbusMasterMfgHoldingRegister* first, TModbusMasterMfgHoldingRegister* last, int ATries) {
    return WriteMfgRange(first, last, ATries, true);
}

TModException TAdvModbusMasterDevice::WriteMultipleMfgRegisters(int ATries) {
    const TModException s = EnsureHmacSession();
    if (s != meOk) return s;
    std::lock_guard g(FLock);
    TModbusMasterRegisters& c = *FMfgHoldingRegisters;
    // Walks the used blocks in order, each from its first used register to the last used one of
    // the block, then continues after that end.
    for (TModbusRegister* block = c.FindNextUsed(nullptr); block;) {
        TModbusRegister* end = c.FindLastUsedOfBlock(block);
        // One session for all blocks, so each block passes EnsureSession false.
        TModException r =
            WriteMfgRange(static_cast<TModbusMasterMfgHoldingRegister*>(block),
                          static_cast<TModbusMasterMfgHoldingRegister*>(end), ATries, false);
        if (r != meOk) return r;
        block = c.FindNextUsed(end);
    }
    return meOk;
}

// ---------------------------------------------------------------- function 104

TModException TAdvModbusMasterDevice::FlashStatus(uint16_t sub, const TBytes& data,
                                                  uint16_t& status, int ATries) {
    return PlainRequest(kFuncFlash, ATries, true, cat(words({sub}), data), false,
                        [&]() -> TModException {
                            // 4 bytes: the sub-function and a status word, stored in status.
                            if (FLength != 4 || GetWord(0) != sub) return meBadReply;
                            status = GetWord(1);
                            return meOk;
                        });
}

TModException TAdvModbusMasterDevice::GetFlashAlgorithm(uint16_t& algorithm, int ATries) {
    return FlashStatus(kSubFlashAlgorithm, {}, algorithm, ATries);
}

// Every record is taken as the device gives it: ToAddress 0 is the end
// record, and a jump back is safe because the relocation applies each record
// once.
TModException TAdvModbusMasterDevice::GetMemBoundaries(TAMemBoundary& boundaries, int ATries) {
    TAMemBoundary got;
    TModException r = PlainRequest(
        kFuncFlash, ATries, true, words({kSubMemBoundaries}), false, [&]() -> TModException {
            // Cleared on every try, so a bad reply leaves no partial records behind.
            got.clear();
            // After the 2-byte sub-function the reply must hold whole 8-byte records: FLength 18
            // gives two records.
            if (FLength < 2 || GetWord(0) != kSubMemBoundaries || (FLength - 2) % 8 != 0)
                return meBadReply;
            for (int i = 0; i < (FLength - 2) / 8; ++i) {
                TMemBoundary b;
                b.FromAddress = GetDWord(2 * i, 2);
                b.ToAddress = GetDWord(2 * i + 1, 2);
                got.push_back(b);
            }
            return meOk;
        });
    // boundaries is replaced only on success; on failure it keeps what it held.
    if (r == meOk) boundaries = std::move(got);
    return r;
}

TModException TAdvModbusMasterDevice::WriteBin(uint32_t address, const uint8_t* data, size_t count,
                                               uint16_t& status, int ATries) {
    // 6 header bytes plus data must fit the request room; a count of 0 sends the address alone.
    if (kWriteBinHeader + count > kRequestRoom) return meIllegalDataValue;
    TBytes payload = dwords({address});
    if (count) payload.insert(payload.end(), data, data + count);
    return FlashStatus(kSubWriteBin, payload, status, ATries);
}

TModException TAdvModbusMasterDevice::CopyBin(uint32_t count, uint16_t& status, int ATries) {
    // The count travels as a big-endian double word after the sub-function.
    return FlashStatus(kSubCopyBin, dwords({count}), status, ATries);
}

// ---------------------------------------------------------------- function 109

TModException TAdvModbusMasterDevice::SetConfigRegister(uint16_t value, int ATries) {
    return ConfigWrite(value, ATries, true);
}

TModException TAdvModbusMasterDevice::ConfigWrite(uint16_t value, int ATries, bool EnsureSession) {
    // One code byte, then the value word starting at byte 1: 3 bytes in all.
    auto fill = [&](uint8_t code) {
        FBuf[0] = code;
        PutWord(0, value, 1);
        FLength = 3;
    };
    // The plain form checks the echo; the signed form uses the code plus kSubSignedConfigOffset
    // and no check.
    return ManufTransact(
        kFuncConfig, mfgFuncSetConfigReg, ATries, false, [&] { fill(kSubSetConfig); },
        [&] { fill(kSubSetConfig + kSubSignedConfigOffset); }, true, nullptr, nullptr,
        EnsureSession);
}

TModException TAdvModbusMasterDevice::ConfigRead(uint16_t& value, int ATries, bool EnsureSession) {
    // The code is chosen once, so build and check agree on which form was sent.
    const uint8_t code = ManufSigned(mfgFuncGetConfigReg)
                             ? static_cast<uint8_t>(kSubGetConfig + kSubSignedConfigOffset)
                             : kSubGetConfig;
    auto build = [&] {
        FBuf[0] = code;
        FLength = 1;
    };
    auto check = [&]() -> TModException {
        // 3 bytes: the echoed code byte and the value word from byte 1.
        if (FLength != 3 || FBuf[0] != code) return meBadReply;
        value = GetWord(0, 1);
        return meOk;
    };
    return ManufTransact(kFuncConfig, mfgFuncGetConfigReg, ATries, true, build, build, false, check,
                         check, EnsureSession);
}

TModException TAdvModbusMasterDevice::GetConfigRegister(uint16_t& value, int ATries) {
    return ConfigRead(value, ATries, true);
}

TModException TAdvModbusMasterDevice::GetConfigRegister(int ATries) {
    return UnlockedService(ManufSigned(mfgFuncGetConfigReg), ATries, [&] {
        uint16_t v = 0;
        TModException r = ConfigRead(v, ATries, false);
        // Config changes only when the read succeeded.
        if (r == meOk) Config = v;
        return r;
    });
}

TModException TAdvModbusMasterDevice::SetConfigRegister(int ATries) {
    // Writes the value held in Config, with the session ensured before FLock.
    return UnlockedService(ManufSigned(mfgFuncSetConfigReg), ATries,
                           [&] { return ConfigWrite(Config, ATries, false); });
}

} // namespace kalvo
