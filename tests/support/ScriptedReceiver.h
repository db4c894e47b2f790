// A scripted receiver for the TCP server, over loopback only: a data port that accepts
// the server's data connections and keeps what arrives (or, when told, never reads), and
// management requests sent from a chosen 127.x address.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vqtest {

class ScriptedReceiver {
public:
    // Listens on address (a 127.x address) with a port the system chooses. reads false:
    // data connections are accepted but never read.
    explicit ScriptedReceiver(std::string address = "127.0.0.1", bool reads = true);
    ~ScriptedReceiver();
    ScriptedReceiver(const ScriptedReceiver&) = delete;
    ScriptedReceiver& operator=(const ScriptedReceiver&) = delete;

    const std::string& Address() const { return FAddress; }
    uint16_t Port() const { return FPort; }
    // "address:port" for request lines.
    std::string EndPoint() const { return FAddress + ":" + std::to_string(FPort); }

    // Every byte received on all data connections, in order of arrival.
    std::string Bytes() const;
    size_t ByteCount() const;
    // The received bytes as lines without CR LF (a last line without LF is left out).
    std::vector<std::string> Lines() const;
    size_t Accepted() const { return FAccepted.load(); }
    // Data connections the server closed (end seen).
    size_t Ended() const { return FEnded.load(); }
    bool WaitLines(size_t count, int timeoutMs = 10000) const;
    bool WaitBytes(size_t count, int timeoutMs = 10000) const;
    // Closes every data connection and the data port.
    void CloseAll();

private:
    void Run();

    std::string FAddress;
    bool FReads;
    int FListen = -1;
    int FWake[2] = {-1, -1};
    uint16_t FPort = 0;
    std::atomic<size_t> FAccepted{0};
    std::atomic<size_t> FEnded{0};
    mutable std::mutex FLock;
    std::string FBytes;
    std::vector<int> FConns;
    std::thread FThread;
};

// One management connection from a chosen local 127.x address.
class MgmtConnection {
public:
    MgmtConnection(const std::string& from, uint16_t serverPort);
    ~MgmtConnection();
    MgmtConnection(const MgmtConnection&) = delete;
    MgmtConnection& operator=(const MgmtConnection&) = delete;
    bool Connected() const { return FFd >= 0; }
    bool Send(const std::string& bytes);
    // One reply line without CR LF; "<closed>" when the server closed, "<timeout>".
    std::string ReadLine(int timeoutMs = 10000);
    // True when the server closed the connection within the time.
    bool WaitClosed(int timeoutMs);
    // Ends the sending side (the server reads the end after what was sent) and waits
    // until the server's side has taken that end; the connection still reads replies.
    bool HalfClose(int timeoutMs = 10000);
    int Fd() const { return FFd; }

private:
    int FFd = -1;
    std::string FBuf;
};

// Sends one request line (with CR LF) on a new management connection from `from` and
// returns the reply line.
std::string Request(const std::string& from, uint16_t serverPort, const std::string& line);

} // namespace vqtest
