#pragma once
// Modbus TCP and Modbus over UDP: the MBAP header in front of every request,
// checked in every reply.
#include "link/ModbusMasterProtocol.h"

#include <mutex>
#include <string>
#include <vector>

namespace kalvo {

constexpr size_t kMbapSize = 6;

// Why a Modbus TCP reply of n bytes (from its MBAP header on) is not the
// answer to the request with this transaction identifier: nullptr when it
// is. Only the six header bytes are read, so a reader that has the header
// alone asks with 6 + its length field.
const char* MbapReplyRejected(const uint8_t* frame, size_t n, uint16_t transactionId);

// First IPv4 address of a host name or dotted address; false when unknown.
bool ResolveHostAddress(const std::string& host, std::string& dotted);

class tIpModbusMasterProtocol : public tModbusMasterProtocol {
public:
    explicit tIpModbusMasterProtocol(std::string AName);

    const std::string& Address() const { return FAddress; }
    void SetAddress(const std::string& a) { FAddress = a; }
    uint16_t Port() const { return FPort; }
    void SetPort(uint16_t p) { FPort = p; }
    int TransactionId() {
        std::lock_guard g(FTransLock);
        return FTransactionId;
    }
    void SetTransactionId(int id) {
        std::lock_guard g(FTransLock);
        FTransactionId = id;
    }
    uint16_t NextTransactionId();

protected:
    bool GetConnected() override { return FConnected; }
    int FrameHeaderSize() const override { return kMbapSize; }
    // The MBAP header with the next transaction identifier and this length field.
    void BeginFrame(int PduLength) override;
    // The header of any reply that arrived must match: a late reply of an
    // earlier transaction must not pass for this one's, exception included.
    const char* FrameRejected(int n) const override;
    // Bytes the function's reply needs after the MBAP header, judged from
    // the got bytes in FBuf: 0 unknown, -k at least k.
    int ReplyNeeds(size_t got) const;

    int FTransactionId = 0;
    std::string FAddress;
    uint16_t FPort = 502;
    std::mutex FTransLock;
    bool FConnected = false;
    std::string FIpAddress;
    uint16_t FSentTransactionId = 0;
};

class tTcpIpModbusMasterProtocol : public tIpModbusMasterProtocol {
public:
    explicit tTcpIpModbusMasterProtocol(std::string AName = "", bool APersistentSocket = true);
    ~tTcpIpModbusMasterProtocol() override;
    bool Open() override;
    void Close() override;
    bool PersistentSocket() const { return FPersistentSocket; }
    void SetPersistentSocket(bool v) { FPersistentSocket = v; }
    // Connections made so far (for the trace and for tests).
    int ConnectCount() const { return FConnectCount; }
    // The wait for each reply is taken from the turnaround delay when the
    // object is created; a caller that knows better (the command line's
    // --timeout) sets it before the first transaction.
    uint32_t ReadTimeout() const { return FReadTimeout; }
    void SetReadTimeout(uint32_t ms) { FReadTimeout = ms; }
    // Why the last connection attempt failed, as the system says it ("Connection
    // refused"), or "no answer within N ms"; empty after a success.
    const std::string& LastConnectError() const { return FLastConnectError; }

protected:
    int SendReceive(int FrameLength, bool ExpectReply) override;

private:
    static constexpr size_t kUnansweredKept = 8;
    bool connectSocket();
    void closeSocket();
    void dropPending();
    bool skipping(size_t need) const;
    bool overlong(size_t got, size_t need) const;
    int FSocket = -1;
    // Transaction ids of the last broadcasts on this connection.
    std::vector<uint16_t> FUnansweredIds;
    bool FPersistentSocket;
    uint32_t FReadTimeout; // fixed when created: later turnaround changes do not affect it
    int FConnectCount = 0;
    std::string FLastConnectError;
};

class tUdpIpModbusMasterProtocol : public tIpModbusMasterProtocol {
public:
    explicit tUdpIpModbusMasterProtocol(std::string AName = "");
    ~tUdpIpModbusMasterProtocol() override;
    bool Open() override;
    void Close() override;

protected:
    int SendReceive(int FrameLength, bool ExpectReply) override;
};

// Pings a host once over ICMP. Returns "Ping OK, (Nms)" or "Ping Failed".
std::string PingHost(const std::string& host, int timeoutMs = 1000);

} // namespace kalvo
