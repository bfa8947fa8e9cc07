#pragma once
// The TCP worker of a Telnet connection: one peer at a time, whose bytes pass
// the RFC 2217 engine, which applies the port commands and hands the payload
// to the serial port. Serial data goes out with every 255 doubled. The modem
// lines are polled so that their changes reach the peer. The roles (client,
// server) make it concrete and say which code form its commands take.
//
// Threads: everything runs on the workloop, like the rest of the worker; the
// connection's mutex is taken only to read the poll interval. Settings, line
// and break changes the peer asks for wait behind the data queued before them,
// so they reach the device in the order the peer sent them; the answers wait
// with them, so they tell the value then in force.

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/tcp/TcpWorker.h"
#include "engine/telnet/Telnet.h"

namespace kovrel {

class TelnetWorker : public TcpWorker, private Telnet::IUser {
public:
    TelnetWorker(Connection* connection, std::shared_ptr<RsaKeysProvider> keys);
    ~TelnetWorker() override;

    // Update task: the poll interval changed.
    void RestartPolling();

protected:
    void WriteFromSerial(const uint8_t* data, size_t length) override;
    void OnSerialPortOpened() override;
    void OnSerialPortClosing() override;
    void AddPeer(const PeerPtr& peer) override;
    bool CanAcceptPeer() override;
    void RemovePeer(const PeerPtr& peer) override;
    void OnPeerData(const PeerPtr& peer, const uint8_t* data, size_t length) override;

private:
    // Telnet::IUser over the serial port and the one peer. IsClient is left
    // to the roles.
    void WriteToSerial(const uint8_t* data, size_t length) override;
    void SendToNetwork(const uint8_t* data, size_t length) override;
    std::optional<unsigned> GetLines() override;
    void SetLines(unsigned mask, unsigned value) override;
    std::optional<unsigned> LinesInForce() override;
    int GetBaudRate() override;
    void SetBaudRate(int rate) override;
    int GetDataSize() override;
    void SetDataSize(int size) override;
    int GetParity() override;
    void SetParity(int parity) override;
    int GetStopSize() override;
    void SetStopSize(int size) override;
    int GetFlowControl() override;
    void SetFlowControl(int flow) override;
    void WhenSettingsApplied(const std::function<void()>& answer) override;
    void SetBreak(bool on) override;
    void Flush(uint8_t kind) override;
    const char* GetName() const override;

    // Queues a read-change-write of the device's settings behind the data
    // queued before it; a failure is logged with `message`. The hold mark
    // follows the speed the device then has.
    template <typename Change>
    void ChangeDevice(const char* message, Change change);
    // Queues an operation on the port behind the data queued before it.
    template <typename Operation>
    void QueuePortOperation(Operation operation);
    // The device's settings; throws the system error "get_option".
    termios ReadDevice() const;

    void StartPolling();
    void PollSignalLines();
    // One poll's lines to the peer, when they changed.
    void ReportSignalLines(unsigned lines);
    uint32_t PollInterval() const;

    unsigned polled_lines = 0;        // the modem lines the last read that worked gave
    std::unique_ptr<Telnet> engine;   // the current peer's; null while there is none
    uint64_t engine_generation_ = 0;  // changes with every new engine
    std::vector<uint8_t> escaped_;    // serial data with its 255s doubled, reused
};

}  // namespace kovrel
