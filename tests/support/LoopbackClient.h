#pragma once

#include <cstdint>
#include <string>

namespace ovry::test {

// A plain blocking TCP client on POSIX sockets, independent of the library, for talking to a
// server under test on loopback. Every read waits at most the time-out given to Connect, so a
// test never hangs on a silent server. Not thread-safe: one client per thread.
class TLoopbackClient {
public:
  TLoopbackClient() = default;
  ~TLoopbackClient();
  TLoopbackClient(TLoopbackClient&& AOther) noexcept;
  TLoopbackClient& operator=(TLoopbackClient&& AOther) noexcept;
  TLoopbackClient(const TLoopbackClient&) = delete;
  TLoopbackClient& operator=(const TLoopbackClient&) = delete;

  // Connects to AAddress ("127.0.0.1" or "::1") on APort, with the socket made by Open when it
  // was called, else with a new one; false when the connect fails.
  bool Connect(const std::string& AAddress, uint16_t APort, int ATimeoutMS = 10000);
  // Makes the socket of the next Connect now (for a test that runs out of descriptors later).
  bool Open(const std::string& AAddress, int ATimeoutMS = 10000);
  bool Connected() const { return FHandle >= 0; }
  int Handle() const { return FHandle; }
  // The local port of the connection.
  uint16_t LocalPort() const;

  // Sends all of AData; false when the connection failed.
  bool Send(const std::string& AData);
  // One line without its LF (and a CR before it); false on time-out, close or error, with the
  // bytes read so far left in VLine.
  bool ReadLine(std::string& VLine);
  // Exactly ACount bytes; false on time-out, close or error.
  bool ReadBytes(size_t ACount, std::string& VData);
  // True when the server closes the connection (end of stream or reset) before the time-out and
  // before sending more than AMaxBytes further bytes; the bytes read go to VRest when given.
  bool WaitForClose(std::string* VRest = nullptr, size_t AMaxBytes = 1 << 20);
  // Ends the connection with a reset (SO_LINGER 0) instead of an orderly close.
  void Reset();
  void Close();

private:
  int FHandle = -1;
  std::string FPending;  // bytes read past the last line
};

}  // namespace ovry::test
