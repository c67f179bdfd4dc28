// Helpers of the TLS tests: openssl s_server as the peer of a client handler, client handlers
// with the test CA, and a TCP relay that can damage the records it forwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ovry/tls/OvIOHandlerTLS.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TLSCertificates.h"

namespace ovry::test {

inline constexpr const char* KOpenssl = "/usr/bin/openssl";

// openssl s_server on AAddress with ACert (and the shared leaf key), answering each line reversed
// (-rev) unless AArguments choose another mode.
bool StartSServer(TPeerProcess& APeer, const std::string& ACert, const std::vector<std::string>& AArguments = {},
                  const std::string& AAddress = "127.0.0.1", bool AReverse = true);

// A client handler for AHost:APort trusting the test CA, with a read time-out of KWaitMS.
std::unique_ptr<TOvIOHandlerTLS> MakeTLSClient(const std::string& AHost, uint16_t APort);

// A TCP relay on 127.0.0.1 to ATargetPort, one connection at a time, that forwards both ways and,
// from the first application-data record the target sends on, does its Damage to that record.
class TRecordRelay {
public:
  enum class TDamage {
    None,
    CutAndClose,  // forwards half of the record, then closes both sides without close_notify
    CutAndHold,   // forwards half of the record, then forwards nothing more
    FlipByte,     // changes one byte of the record's protected payload
  };
  TRecordRelay(uint16_t ATargetPort, TDamage ADamage);
  ~TRecordRelay();
  TRecordRelay(const TRecordRelay&) = delete;
  TRecordRelay& operator=(const TRecordRelay&) = delete;

  uint16_t Port() const { return FPort; }

private:
  void Run();

  uint16_t FTargetPort;
  TDamage FDamage;
  int FListener = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

}  // namespace ovry::test
