#pragma once
// Modbus TCP and Modbus over UDP: the MBAP header in front of every request,
// checked in every reply.
#include "link/ModbusMasterProtocol.h"

#include <mutex>
#include <string>

namespace kalvo {

// First IPv4 address of a host name or dotted address; false when unknown.
bool ResolveHostAddress(const std::string& host, std::string& dotted);

class tIpModbusMasterProtocol : public tModbusMasterProtocol {
public:
    explicit tIpModbusMasterProtocol(std::string AName);
    TModException TxRx(uint8_t SlaveId, uint8_t FunctionCode, TModBuffer& Data, uint16_t& Length,
                       bool ExpectReply, int ExtraTurnaround) override;
    TModException TxRxMEI(uint8_t SlaveId, uint8_t MeiType, TModBuffer& Data, uint16_t& Length,
                          int ExtraTurnaround) override;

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
    int FrameHeaderSize() const override { return 6; }
    TModException Check(TModException result, int dataLengthExtra);
    // The MBAP header with the next transaction identifier and this length field.
    void WriteHeader(int length);

    int FTransactionId = 0;
    std::string FAddress;
    uint16_t FPort = 502;
    std::mutex FTransLock;
    bool FConnected = false;
    std::string FIpAddress;
    uint16_t FSentTransactionId = 0;
    int FReplyLength = 0; // bytes received, header included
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

protected:
    int SendReceive(int FrameLength, bool ExpectReply) override;

private:
    bool connectSocket();
    void closeSocket();
    int FSocket = -1;
    bool FPersistentSocket;
    uint32_t FReadTimeout; // fixed when created: later turnaround changes do not affect it
    int FConnectCount = 0;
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
