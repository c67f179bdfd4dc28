#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ovry/platform/OvGlobal.h"
#include "ovry/platform/OvStackConsts.h"

namespace ovry::test {

// The loopback address of an IP version: "127.0.0.1" or "::1".
std::string LoopbackIP(TOvIPVersion AIPVersion);

// The number of descriptors this process has open (entries of /proc/self/fd).
int32_t OpenDescriptorCount();

// A stack socket that is closed when the object goes away.
class TStackSocket {
public:
  TStackSocket() = default;
  explicit TStackSocket(TOvStackSocketHandle AHandle) : FHandle(AHandle) {}
  // A new socket from GStack->NewSocket.
  TStackSocket(int32_t ASocketType, TOvIPVersion AIPVersion);
  ~TStackSocket();
  TStackSocket(TStackSocket&& AOther) noexcept;
  TStackSocket& operator=(TStackSocket&& AOther) noexcept;
  TStackSocket(const TStackSocket&) = delete;
  TStackSocket& operator=(const TStackSocket&) = delete;

  TOvStackSocketHandle Handle() const { return FHandle; }
  // The local port (GetSocketName).
  uint16_t Port() const;

private:
  TOvStackSocketHandle FHandle = Ov_INVALID_SOCKET;
};

// A stream socket listening on the loopback address of AIPVersion, on a port the system chose.
TStackSocket LoopbackListener(TOvIPVersion AIPVersion, int32_t ABackLog = 5);

// A loopback listener whose accept queue is full and that nobody accepts from: a further connect
// to it stays pending (the system drops its handshake) until its socket is shut down or the
// system gives up after minutes. Filling is checked, not assumed: each filler connection is
// waited for with a bounded wait, and the first one that stays pending proves the queue full.
struct TFullListener {
  TStackSocket Listener;
  std::vector<TStackSocket> Fillers;
  uint16_t Port = 0;
};
// False (with the reason in VError) when the queue could not be shown to be full.
bool MakeFullListener(TOvIPVersion AIPVersion, TFullListener& VListener, std::string& VError);

}  // namespace ovry::test
