#pragma once

#include <cstdint>
#include <string>

#include "ovry/platform/OvGlobal.h"

namespace ovry::test {

// A datagram socket on plain POSIX calls, bound to a loopback address on a port the system
// chose: the far end of the UDP tests, independent of the library under test. Not thread-safe.
class TPlainUDPPeer {
public:
  explicit TPlainUDPPeer(TOvIPVersion AIPVersion = TOvIPVersion::verIPv4, const std::string& AIP = "");
  ~TPlainUDPPeer();
  TPlainUDPPeer(const TPlainUDPPeer&) = delete;
  TPlainUDPPeer& operator=(const TPlainUDPPeer&) = delete;

  uint16_t Port() const { return FPort; }
  const std::string& IP() const { return FIP; }
  // One datagram of AData to AIP:APort; false when the system refused it.
  bool SendTo(const std::string& AIP, uint16_t APort, const std::string& AData);
  // One datagram, waiting at most ATimeoutMS; false when none came. The sender goes to VFromPort.
  bool Receive(std::string& VData, uint16_t* VFromPort = nullptr, int ATimeoutMS = 10000);

private:
  int FHandle = -1;
  TOvIPVersion FIPVersion;
  std::string FIP;
  uint16_t FPort = 0;
};

}  // namespace ovry::test
