#pragma once

#include <cstdint>
#include <string>

#include "ovry/platform/OvComponent.h"
#include "ovry/platform/OvGlobal.h"
#include "ovry/sockets/OvSocketHandle.h"
#include "ovry/udp/OvUDPErrors.h"

namespace ovry {

// The scope of an IPv6 multicast group, in the order of the scope digit's values below.
enum class TOvIPMv6Scope {
  OvIPv6MC_InterfaceLocal,  // 1
  OvIPv6MC_LinkLocal,       // 2
  OvIPv6MC_AdminLocal,      // 4
  OvIPv6MC_SiteLocal,       // 5
  OvIPv6MC_OrgLocal,        // 8
  OvIPv6MC_Global,          // 14
};
// A scope digit: 0 to 15.
using TOvIPMCValidScopes = int32_t;

// The common part of the multicast sender (TOvIPMCastServer) and receiver (TOvIPMCastClient):
// the group, its port, the IP version and the Active switch. A group is an IPv4 address of
// 224.0.0.0/4 or an IPv6 address of ff00::/8 (with a zone, "ff02::1%eth0", for a link-local
// group on one interface); the group is checked when it is set, except while loading.
//
// Threads: one thread at a time, except where a descendant says otherwise.
class TOvIPMCastBase : public TOvComponent {
public:
  explicit TOvIPMCastBase(TComponent* AOwner = nullptr);

  // True while open. Setting it opens (GetBinding) or closes (CloseBinding); while the host is
  // loading it is only stored, and the component opens once loading has finished.
  bool Active() { return GetActive(); }
  virtual void SetActive(bool AValue);
  // "224.0.0.1" for IPv4, "FF01:0:0:0:0:0:0:1" for IPv6 after a change of IPVersion. Setting a
  // value that is no group of IPVersion raises EOvMCastNotValidAddress and keeps the old one
  // (while loading any text is taken); a new value deactivates first.
  const std::string& MulticastGroup() const { return FMulticastGroup; }
  virtual void SetMulticastGroup(const std::string& AValue);
  uint16_t Port() const { return FPort; }
  virtual void SetPort(uint16_t AValue);
  TOvIPVersion IPVersion() const { return GetIPVersion(); }
  // A new version deactivates and resets the group to the version's default (unless loading).
  virtual void SetIPVersion(TOvIPVersion AValue);
  TOvReuseSocket ReuseSocket() const { return FReuseSocket; }
  void SetReuseSocket(TOvReuseSocket AValue) { FReuseSocket = AValue; }

  // Whether AValue is a multicast group of IPVersion.
  bool IsValidMulticastGroup(const std::string& AValue) const;
  // Replaces the first "X" of a template such as "FF0X::1" with the scope's digit ("FF0E::1"
  // for OvIPv6MC_Global); a scope outside the enumeration or 0..15 leaves the text unchanged.
  static std::string SetIPv6AddrScope(const std::string& AVarIPv6Addr, TOvIPMv6Scope AScope);
  static std::string SetIPv6AddrScope(const std::string& AVarIPv6Addr, TOvIPMCValidScopes AScope);

protected:
  virtual void CloseBinding() = 0;
  virtual bool GetActive() { return false; }
  virtual TOvSocketHandle* GetBinding() = 0;
  virtual TOvIPVersion GetIPVersion() const { return FIPVersion; }
  void Loaded() override;
  // Closes the component when a setting changes, except while loading.
  void Deactivate();

private:
  bool FDsgnActive = false;
  std::string FMulticastGroup = "224.0.0.1";
  uint16_t FPort = 0;
  TOvIPVersion FIPVersion = TOvIPVersion::verIPv4;
  TOvReuseSocket FReuseSocket = TOvReuseSocket::rusOSDefault;
};

}  // namespace ovry
