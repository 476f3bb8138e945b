/*
 * Runs Modbus master transactions for one device. Each request is built in the device buffer FBuf
 * with big-endian word helpers and sent through the protocol's TxRx under the protocol's
 * transaction lock. The reply comes back in the same buffer, and the caller checks its shape.
 * Reads and writes split a register range into requests no longer than the function's maximum and
 * the collection's RegisterTransLim. Each request is repeated through Retry or RetryChecked, and a
 * shape check rejects a bad reply through Refuse. Reads then hand the reply values to the
 * registers in address order. Device identification follows the object stream across several
 * requests.
 */
#include "engine/ModbusMasterDevice.h"

#include "engine/ExtThread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>

namespace kalvo {

namespace {
// A stop flag for the whole process, seen by ThisThreadStopping; it is lock-free, so a signal
// handler can set it.
std::atomic<bool> gStopAllAttempts{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
} // namespace

void SetStopAllAttempts(bool stop) {
    gStopAllAttempts = stop;
}

bool ThisThreadStopping() {
    // True on the global stop, or when the current TExtThread has been asked to terminate; false
    // on a thread without a current TExtThread.
    if (gStopAllAttempts) return true;
    const TExtThread* t = TExtThread::Current();
    return t && t->Terminated();
}

// Success, the Modbus exception answers listed and a closed port are final; any other result, such
// as a timeout or meBadReply, is worth another attempt.
bool IsRetryable(TModException r) {
    switch (r) {
    case meOk:
    case meIllegalFunction:
    case meIllegalDataAccess:
    case meIllegalDataValue:
    case meSlaveDeviceFailure:
    case meGatewayPathUnavailable:
    case mePortClosed:
        return false;
    default:
        return true;
    }
}

// ---------------------------------------------------------------- TModbusDevice

TModbusDevice::TModbusDevice()
    : FCoils(std::make_unique<TModbusMasterCoils>(this)),
      FHoldingRegisters(std::make_unique<TModbusMasterHoldingRegisters>(this)),
      FInputDiscretes(std::make_unique<TModbusMasterInputDiscretes>(this)),
      FInputRegisters(std::make_unique<TModbusMasterInputRegisters>(this)),
      FDisabledRegisters(std::make_unique<TModbusMasterRegisters>(this)),
      FMfgHoldingRegisters(std::make_unique<TModbusMasterMfgHoldingRegisters>(this)) {}

TModbusDevice::~TModbusDevice() {
    // The registers are cleared while the collections still exist.
    ClearRegisters();
}

void TModbusDevice::ClearRegisters() {
    for (TModbusRegisters* c : std::initializer_list<TModbusRegisters*>{
             FCoils.get(), FHoldingRegisters.get(), FInputDiscretes.get(), FInputRegisters.get(),
             FDisabledRegisters.get(), FMfgHoldingRegisters.get()})
        if (c) c->Clear();
}

// ---------------------------------------------------------------- TModbusMasterDevice

TModbusMasterDevice::TModbusMasterDevice(tModbusMasterProtocol* AProtocol, uint8_t AAddress,
                                         std::string AName)
    : FName(std::move(AName)), FModProtocol(AProtocol), FAddress(AAddress) {
    // The device registers itself with its protocol, and the destructor removes it again.
    if (FModProtocol) FModProtocol->Add(this);
}

TModbusMasterDevice::~TModbusMasterDevice() {
    ClearRegisters();
    if (FModProtocol) FModProtocol->Remove(this);
}

TModbusMasterRegisters* TModbusMasterDevice::GetRegistersByType(int kind) {
    switch (kind) {
    case rtInputDiscretes:
        return FInputDiscretes.get();
    case rtCoils:
        return FCoils.get();
    case rtInputRegisters:
        return FInputRegisters.get();
    case rtHoldingRegisters:
        return FHoldingRegisters.get();
    default:
        return nullptr;
    }
}

void TModbusMasterDevice::PutWord(int Index, uint16_t Value, int Offset) {
    // The byte position is masked to 0..255, so it wraps inside the buffer; Index 3 with Offset 5
    // writes bytes 11 and 12, high byte first.
    const size_t at = static_cast<size_t>((Offset + 2 * Index) & 0xFF);
    FBuf[at] = static_cast<uint8_t>(Value >> 8);
    FBuf[at + 1] = static_cast<uint8_t>(Value & 0xFF);
}

void TModbusMasterDevice::PutDWord(int Index, uint32_t Value, int Offset) {
    const size_t at = static_cast<size_t>((Offset + 4 * Index) & 0xFF);
    for (int i = 0; i < 4; ++i)
        FBuf[at + static_cast<size_t>(i)] = static_cast<uint8_t>(Value >> (24 - 8 * i));
}

uint16_t TModbusMasterDevice::GetWord(int Index, int Offset) const {
    const size_t at = static_cast<size_t>((Offset + 2 * Index) & 0xFF);
    // Reads high byte first, as PutWord writes.
    return static_cast<uint16_t>(FBuf[at] << 8 | FBuf[at + 1]);
}

uint32_t TModbusMasterDevice::GetDWord(int Index, int Offset) const {
    const size_t at = static_cast<size_t>((Offset + 4 * Index) & 0xFF);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | FBuf[at + static_cast<size_t>(i)];
    return v;
}

void TModbusMasterDevice::DoProtocolException(TModException result) {
    // A failure always raises the event; with FProtocolExceptionAlways, every result does.
    if ((result != meOk || FProtocolExceptionAlways) && FProtocolExceptionEvent)
        FProtocolExceptionEvent(this, result);
}

TModException TModbusMasterDevice::Refuse(const char* why) {
    // A reply that arrived but has the wrong shape is counted, traced and reported as meBadReply
    // with its reason.
    ++FRefusals;
    FLastRejectReason = why;
    if (FModProtocol) FModProtocol->TraceRefusal(why);
    DoProtocolException(meBadReply);
    return meBadReply;
}

// The link's reason is read inside the transaction lock, so it is this
// transaction's and not that of another device on the bus.
TModException TModbusMasterDevice::Transact(uint8_t FunctionCode, bool ExpectReply) {
    if (!FModProtocol) return mePortClosed;
    // A device that takes no reply (NoReply) is never waited on, even when the function expects
    // one.
    const bool reply = ExpectReply && !NoReply();
    TModException r;
    {
        // The lock covers the exchange and the copy of the reject reason and frames, so another
        // device on the same bus cannot overwrite them in between.
        std::lock_guard t(FModProtocol->TransactionLock());
        r = FModProtocol->TxRx(FAddress, FunctionCode, FBuf, FLength, reply, FTurnaroundDelay);
        FLastRejectReason = r == meBadReply ? FModProtocol->LastRejectReason() : "";
        FBlockSent = FModProtocol->LastSent();
        FBlockReceived = FModProtocol->LastReceived();
    }
    DoProtocolException(r);
    return r;
}

TModException TModbusMasterDevice::TransactMEI(uint8_t MeiType) {
    if (!FModProtocol) return mePortClosed;
    TModException r;
    {
        std::lock_guard t(FModProtocol->TransactionLock());
        r = FModProtocol->TxRxMEI(FAddress, MeiType, FBuf, FLength, FTurnaroundDelay);
        FLastRejectReason = r == meBadReply ? FModProtocol->LastRejectReason() : "";
        FBlockSent = FModProtocol->LastSent();
        FBlockReceived = FModProtocol->LastReceived();
    }
    DoProtocolException(r);
    return r;
}

TModException TModbusMasterDevice::EchoTransact(uint8_t FunctionCode, const uint8_t* Data,
                                                int HighestIndex) {
    // HighestIndex is the last index, so 9 sends 10 bytes; the count is clamped to the buffer, and
    // a negative index sends none.
    const size_t n =
        static_cast<size_t>(std::clamp(HighestIndex + 1, 0, static_cast<int>(kModBufferSize)));
    std::memcpy(FBuf.data(), Data, n);
    FLength = static_cast<uint16_t>(n);
    return EchoTransactBuffer(FunctionCode);
}

TModException TModbusMasterDevice::EchoTransactBuffer(uint8_t FunctionCode) {
    // The request is copied first because Transact overwrites FBuf with the reply.
    const TModBuffer request = FBuf;
    const uint16_t length = FLength;
    TModException r = Transact(FunctionCode, true);
    // Without a reply there is nothing to compare.
    if (r != meOk || NoReply()) return r;
    if (FLength != length || std::memcmp(FBuf.data(), request.data(), length) != 0)
        return Refuse("echo");
    return meOk;
}

// ---------------------------------------------------------------- reads

namespace {
// Hands the values of one reply to the registers at start..start+count-1,
// walking the address-ordered collection once instead of searching per address.
template <class ValueAt>
void distribute(TModbusMasterRegisters& c, uint32_t start, int64_t count, ValueAt valueAt) {
    // A binary search finds the first register at or after start; it relies on the collection
    // being in address order.
    size_t lo = 0, hi = c.Count();
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (c.Item(mid)->Address() < start)
            lo = mid + 1;
        else
            hi = mid;
    }
    // Registers in the range that the reply does not carry are never reached, because the walk
    // stops at the first address past the end.
    const uint32_t end = start + static_cast<uint32_t>(count);
    for (size_t i = lo; i < c.Count(); ++i) {
        auto* reg = c.MasterItem(i);
        if (reg->Address() >= end) break;
        // valueAt takes the offset from start, not the address.
        reg->StoreRemoteWord(valueAt(reg->Address() - start));
    }
}
} // namespace

// Range reads of bits (functions 1, 2) and words (3, 4): the same walk with
// another per-request maximum and reply layout.
TModException TModbusMasterDevice::ReadRange(TModbusRegister* AFirst, TModbusRegister* ALast,
                                             uint8_t FunctionCode,
                                             TModbusMasterRegisters& Collection, int ATries,
                                             bool Bits) {
    std::lock_guard g(FLock);
    // A missing end means there is nothing to read, which counts as success.
    if (!AFirst || !ALast) return meOk;
    uint32_t start = AFirst->Address();
    // Computed in 64 bits; an ALast below AFirst gives zero or less, and no request is sent.
    int64_t remaining = static_cast<int64_t>(ALast->Address()) - start + 1;
    while (remaining > 0) {
        if (FSkipUnusedRegisters)
            while (remaining > 0 && !Collection.FindByAddress(static_cast<uint16_t>(start))) {
                ++start;
                --remaining;
            }
        if (remaining <= 0) break;
        // A request covers the smallest of what remains, the function's maximum and the
        // collection's own limit.
        int64_t count = std::min<int64_t>(
            {remaining, Bits ? kMaxReadBits : kMaxReadRegisters, Collection.RegisterTransLim()});
        // The request is cut at the first gap, so it never asks for an address without a register;
        // the next loop skips the gap.
        if (FSkipUnusedRegisters)
            for (int64_t i = 0; i < count; ++i)
                if (!Collection.FindByAddress(static_cast<uint16_t>(start + i))) {
                    count = i;
                    break;
                }
        const size_t bytes =
            Bits ? static_cast<size_t>((count + 7) / 8) : static_cast<size_t>(2 * count);
        TModException r = RetryChecked(
            ATries,
            [&] {
                // The request is rebuilt on each attempt because the last reply overwrote FBuf.
                PutWord(0, static_cast<uint16_t>(start));
                PutWord(1, static_cast<uint16_t>(count));
                FLength = 4;
                return Transact(FunctionCode, true);
            },
            [&] {
                // The reply is the byte count followed by exactly that many data bytes.
                return FLength == bytes + 1 && FBuf[0] == static_cast<uint8_t>(bytes)
                           ? meOk
                           : Refuse("byte count");
            });
        if (r != meOk) return r;
        if (Bits)
            distribute(Collection, start, count, [&](uint32_t i) {
                // Bit i is in byte 1 + i/8, lowest bit first: i = 9 is bit 1 of FBuf[2].
                return static_cast<uint16_t>((FBuf[1 + i / 8] >> (i % 8)) & 1);
            });
        else
            distribute(Collection, start, count, [&](uint32_t i) {
                // Word i is big-endian at bytes 1 + 2i and 2 + 2i.
                return static_cast<uint16_t>(FBuf[1 + 2 * i] << 8 | FBuf[2 + 2 * i]);
            });
        remaining -= count;
        start += static_cast<uint32_t>(count);
    }
    return meOk;
}

TModException TModbusMasterDevice::ReadBits(TModbusRegister* AFirst, TModbusRegister* ALast,
                                            uint8_t FunctionCode,
                                            TModbusMasterRegisters& Collection, int ATries) {
    return ReadRange(AFirst, ALast, FunctionCode, Collection, ATries, true);
}

TModException TModbusMasterDevice::ReadWords(TModbusRegister* AFirst, TModbusRegister* ALast,
                                             uint8_t FunctionCode,
                                             TModbusMasterRegisters& Collection, int ATries) {
    return ReadRange(AFirst, ALast, FunctionCode, Collection, ATries, false);
}

TModException TModbusMasterDevice::ReadCollection(TModbusMasterRegisters& c, bool Bits,
                                                  uint8_t FunctionCode, int ATries) {
    if (NoReply()) return meIllegalFunction;
    std::lock_guard g(FLock);
    auto range = [&](TModbusRegister* a, TModbusRegister* b) {
        return Bits ? ReadBits(a, b, FunctionCode, c, ATries)
                    : ReadWords(a, b, FunctionCode, c, ATries);
    };
    // rmAll reads from First to Last in one range, gaps included; otherwise each block of used
    // registers is read on its own.
    if (c.ReadMode() == rmAll) return range(c.First(), c.Last());
    for (TModbusRegister* block = c.FindNextUsed(nullptr); block;) {
        TModbusRegister* end = c.FindLastUsedOfBlock(block);
        if (TModException r = range(block, end); r != meOk) return r;
        // The search for the next block starts after the end of the current one, so each block is
        // read once.
        block = c.FindNextUsed(end);
    }
    return meOk;
}

TModException TModbusMasterDevice::ReadCoils(int ATries) {
    return ReadCollection(*FCoils, true, 1, ATries);
}
TModException TModbusMasterDevice::ReadInputDiscretes(int ATries) {
    return ReadCollection(*FInputDiscretes, true, 2, ATries);
}
TModException TModbusMasterDevice::ReadHoldingRegisters(int ATries) {
    return ReadCollection(*FHoldingRegisters, false, 3, ATries);
}
TModException TModbusMasterDevice::ReadInputRegisters(int ATries) {
    return ReadCollection(*FInputRegisters, false, 4, ATries);
}

TModException TModbusMasterDevice::ReadCoils(TModbusRegister* a, TModbusRegister* b, int ATries) {
    return NoReply() ? meIllegalFunction : ReadBits(a, b, 1, *FCoils, ATries);
}
TModException TModbusMasterDevice::ReadInputDiscretes(TModbusRegister* a, TModbusRegister* b,
                                                      int ATries) {
    return NoReply() ? meIllegalFunction : ReadBits(a, b, 2, *FInputDiscretes, ATries);
}
TModException TModbusMasterDevice::ReadHoldingRegisters(TModbusRegister* a, TModbusRegister* b,
                                                        int ATries) {
    return NoReply() ? meIllegalFunction : ReadWords(a, b, 3, *FHoldingRegisters, ATries);
}
TModException TModbusMasterDevice::ReadInputRegisters(TModbusRegister* a, TModbusRegister* b,
                                                      int ATries) {
    return NoReply() ? meIllegalFunction : ReadWords(a, b, 4, *FInputRegisters, ATries);
}

// ---------------------------------------------------------------- writes

TModException TModbusMasterDevice::WriteSingleCoil(TModbusMasterCoil* coil, int tries) {
    if (!coil) return meOk;
    std::lock_guard g(FLock);
    bool on = false;
    return RetryChecked(
        tries,
        [&] {
            // The value is read again on each attempt, and the echo is compared with the value
            // actually sent.
            on = coil->Value();
            PutWord(0, coil->Address());
            // Modbus encodes on as 0xFF00 and off as 0x0000.
            PutWord(1, on ? 0xFF00 : 0x0000);
            FLength = 4;
            return Transact(5, true);
        },
        [&] {
            return FLength == 4 && GetWord(0) == coil->Address() && FBuf[2] == (on ? 0xFF : 0x00) &&
                           FBuf[3] == 0
                       ? meOk
                       : Refuse("echo");
        });
}

TModException TModbusMasterDevice::WriteSingleRegister(TModbusMasterHoldingRegister* reg,
                                                       int tries) {
    if (!reg) return meOk;
    std::lock_guard g(FLock);
    uint16_t value = 0;
    return RetryChecked(
        tries,
        [&] {
            // The echo is compared with this sent value, not with the register's value at check
            // time.
            value = reg->RawWord();
            PutWord(0, reg->Address());
            PutWord(1, value);
            FLength = 4;
            return Transact(6, true);
        },
        [&] {
            return FLength == 4 && GetWord(0) == reg->Address() && GetWord(1) == value
                       ? meOk
                       : Refuse("echo");
        });
}

TModException TModbusMasterDevice::WriteRange(TModbusRegister* AFirst, TModbusRegister* ALast,
                                              bool Bits, int ATries) {
    std::lock_guard g(FLock);
    if (!AFirst || !ALast) return meOk;
    // Values are looked up in the first register's owner; without one, nothing is sent.
    TModbusRegisters* owner = AFirst->Owner();
    if (!owner) return meOk;
    const int64_t limit = Bits ? kMaxWriteBits : kMaxWriteRegisters;
    uint32_t start = AFirst->Address();
    int64_t remaining = static_cast<int64_t>(ALast->Address()) - start + 1;
    while (remaining > 0) {
        const int64_t count = std::min<int64_t>({remaining, limit, owner->RegisterTransLim()});
        const size_t bytes =
            Bits ? static_cast<size_t>((count + 7) / 8) : static_cast<size_t>(2 * count);
        auto send = [&] {
            // Bits are ORed into place, so the buffer is cleared first.
            if (Bits) FBuf.fill(0);
            PutWord(0, static_cast<uint16_t>(start));
            PutWord(1, static_cast<uint16_t>(count));
            FBuf[4] = static_cast<uint8_t>(bytes);
            for (int64_t i = 0; i < count; ++i) {
                // An address without a register is sent as 0, or as a cleared bit.
                auto* reg = owner->FindByAddress(static_cast<uint16_t>(start + i));
                if (Bits) {
                    if (reg && reg->RawWord() != 0)
                        FBuf[5 + static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(1 << (i % 8));
                } else {
                    // Words start at byte 5, after the start, the quantity and the byte count.
                    PutWord(static_cast<int>(i), reg ? reg->RawWord() : 0, 5);
                }
            }
            FLength = static_cast<uint16_t>(5 + bytes);
            return Transact(Bits ? 15 : 16, true);
        };
        TModException r = RetryChecked(ATries, send, [&] {
            // A multiple write's reply echoes only the start and the quantity.
            return FLength == 4 && GetWord(0) == start && GetWord(1) == count
                       ? meOk
                       : Refuse("start and quantity echo");
        });
        if (r != meOk) return r;
        remaining -= count;
        start += static_cast<uint32_t>(count);
    }
    return meOk;
}

TModException TModbusMasterDevice::WriteCollection(TModbusMasterRegisters& c, bool Bits,
                                                   int ATries) {
    std::lock_guard g(FLock);
    // Only blocks of used registers are written; gaps between them are not sent.
    for (TModbusRegister* block = c.FindNextUsed(nullptr); block;) {
        TModbusRegister* end = c.FindLastUsedOfBlock(block);
        if (TModException r = WriteRange(block, end, Bits, ATries); r != meOk) return r;
        block = c.FindNextUsed(end);
    }
    return meOk;
}

TModException TModbusMasterDevice::WriteMultipleCoils(int ATries) {
    return WriteCollection(*FCoils, true, ATries);
}
TModException TModbusMasterDevice::WriteMultipleRegisters(int ATries) {
    return WriteCollection(*FHoldingRegisters, false, ATries);
}
TModException TModbusMasterDevice::WriteMultipleCoils(TModbusRegister* a, TModbusRegister* b,
                                                      int ATries) {
    return WriteRange(a, b, true, ATries);
}
TModException TModbusMasterDevice::WriteMultipleRegisters(TModbusMasterHoldingRegister* first,
                                                          TModbusMasterHoldingRegister* last,
                                                          int tries) {
    return WriteRange(first, last, false, tries);
}

// ---------------------------------------------------------------- identification

// Object values come only from bytes that arrived: an object whose length
// points past the reply makes the reply bad rather than reading stale bytes.
// Objects are stepped over by their whole length; only what is kept of a
// value is cut.
TModException TModbusMasterDevice::ReadDeviceIdentification(uint8_t ReadCode, uint8_t ObjectId,
                                                            TReadDeviceIdHeader& Header,
                                                            AIdObject& Objects, int ATries) {
    if (NoReply()) return meIllegalFunction;
    std::lock_guard g(FLock);
    // The request is the read code and the object id, sent as MEI type 14 (read device
    // identification).
    auto send = [&] {
        FBuf[0] = ReadCode;
        FBuf[1] = ObjectId;
        FLength = 2;
        return TransactMEI(14);
    };
    return RetryChecked(ATries, send, [&] {
        // Reply layout: read code, conformity level, more follows, next object id, object count,
        // then per object its id, length and value.
        if (FLength < 5 || FBuf[0] != ReadCode) return Refuse("read code");
        // A stream read for an object the slave lacks may start again at object 0.
        const bool restarted =
            FBuf[4] > 0 && FLength >= 6 && ReadCode <= 3 && ObjectId != 0 && FBuf[5] == 0;
        if (FBuf[4] > 0 && (FLength < 6 || (FBuf[5] != ObjectId && !restarted)))
            return Refuse("object id");
        // The list is sized by the reply's object count, and each object must fit inside the bytes
        // received.
        AIdObject objects(FBuf[4]);
        size_t at = 5;
        for (auto& o : objects) {
            if (at + 2 > FLength) return Refuse("object list");
            const size_t length = FBuf[at + 1];
            if (at + 2 + length > FLength) return Refuse("object list");
            o.ObjectId = FBuf[at];
            // Only kMaxIdObjectKept bytes of a value are kept, but at advances by the full length.
            o.ObjectLength = static_cast<uint8_t>(std::min<size_t>(length, kMaxIdObjectKept));
            o.ObjectValue.assign(reinterpret_cast<const char*>(FBuf.data() + at + 2),
                                 o.ObjectLength);
            at += 2 + length;
        }
        // Header and Objects are set only after the whole list has parsed, so a refused reply
        // leaves them unchanged.
        Header.ConformityLevel = FBuf[1];
        Header.MoreFollows = FBuf[2] == 0xFF;
        Header.NextObjectId = FBuf[3];
        Header.Restarted = restarted;
        Objects = std::move(objects);
        return meOk;
    });
}

// Follows "more follows" while the next object id advances, so a slave that
// keeps saying more follows cannot hold the master in a loop. Each request
// retries itself; retrying the walk around it as well would multiply the
// time-outs of a silent slave.
TModException TModbusMasterDevice::ReadIdentification(uint8_t ReadCode, uint8_t FirstObject,
                                                      AIdObject& Objects, int ATries) {
    if (NoReply()) return meIllegalFunction;
    std::lock_guard g(FLock);
    // The objects of each request are appended in order.
    Objects.clear();
    uint8_t id = FirstObject;
    for (;;) {
        TReadDeviceIdHeader header;
        AIdObject got;
        TModException r = ReadDeviceIdentification(ReadCode, id, header, got, ATries);
        if (r != meOk) return r;
        Objects.insert(Objects.end(), got.begin(), got.end());
        // The walk stops on a restart, when no more follows, or when the next id does not advance;
        // asking for 3 and being told 3 again ends it.
        if (header.Restarted || !header.MoreFollows || header.NextObjectId <= id) return meOk;
        id = header.NextObjectId;
    }
}

TModException TModbusMasterDevice::GetIdentificationBasic(int ATries) {
    AIdObject objects;
    // Read code 1 starts at object 0; only ids 0 to 2 are kept, and values are cut to 255 bytes.
    TModException r = ReadIdentification(1, 0, objects, ATries);
    if (r != meOk) return r;
    for (auto& o : objects) {
        std::string v = o.ObjectValue.substr(0, 255);
        switch (o.ObjectId) {
        case 0x00:
            FIdentificationBasic.VendorName = v;
            break;
        case 0x01:
            FIdentificationBasic.ProductCode = v;
            break;
        case 0x02:
            FIdentificationBasic.MajorMinorRevision = v;
            break;
        default:
            break;
        }
    }
    return meOk;
}

TModException TModbusMasterDevice::GetIdentificationRegular(int ATries) {
    AIdObject objects;
    // Read code 2 starts at object 3; ids 3 to 6 are kept.
    TModException r = ReadIdentification(2, 3, objects, ATries);
    if (r != meOk) return r;
    for (auto& o : objects) {
        std::string v = o.ObjectValue.substr(0, 255);
        switch (o.ObjectId) {
        case 0x03:
            FIdentificationRegular.VendorUrl = v;
            break;
        case 0x04:
            FIdentificationRegular.ProductName = v;
            break;
        case 0x05:
            FIdentificationRegular.ModelName = v;
            break;
        case 0x06:
            FIdentificationRegular.UserApplicationName = v;
            break;
        default:
            break;
        }
    }
    return meOk;
}

TModException TModbusMasterDevice::ReturnQueryData(int DataLength, int ATries) {
    if (NoReply()) return meIllegalFunction;
    std::lock_guard g(FLock);
    // The data length is clamped to 2..251; the first two bytes stay 0, and the rest are random
    // values from 0 to 254.
    const int n = std::clamp(DataLength, 2, 251);
    std::mt19937 rng(
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    uint8_t data[251] = {0, 0};
    for (int i = 2; i < n; ++i) data[i] = static_cast<uint8_t>(rng() % 255);
    // The last index is n - 1, so n bytes are sent and the reply must echo all of them.
    return Retry(ATries, [&] { return EchoTransact(8, data, n - 1); });
}

TModException TModbusMasterDevice::ReportSlaveId(std::vector<uint8_t>& Data, int ATries) {
    // Cleared first, so a failure returns empty data.
    Data.clear();
    if (NoReply()) return meIllegalFunction;
    std::lock_guard g(FLock);
    const TModException r = RetryChecked(
        ATries,
        [&] {
            // Function 17 carries no request data.
            FLength = 0;
            return Transact(17, true);
        },
        [&]() -> TModException {
            // At least the ID and the run indicator, and the count must say
            // what came: a frame cut or run on is not this device's answer.
            if (FLength < 3 || FBuf[0] != FLength - 1) return Refuse("byte count");
            return meOk;
        });
    // Data is the reply after its byte count, at least two bytes.
    if (r == meOk) Data.assign(FBuf.begin() + 1, FBuf.begin() + FLength);
    return r;
}

} // namespace kalvo
