/*
 * Keeps the settings that multicast senders and receivers share and turns the Active switch into
 * calls of the descendant's GetBinding and CloseBinding. A new group, port or IP version closes
 * the component before it is stored, and nothing here reopens it, so the caller has to activate
 * again. While the host is loading, values are only stored, and Loaded then carries out a stored
 * activation.
 */
#include "ovry/udp/OvIPMCastBase.h"

#include <cstdio>

#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/platform/OvStack.h"

namespace ovry {

TOvIPMCastBase::TOvIPMCastBase(TComponent* AOwner) : TOvComponent(AOwner) {}

void TOvIPMCastBase::SetActive(bool AValue) {
  if (GetIsLoading()) {
    FDsgnActive = AValue;
    return;
  }
  if (AValue == GetActive()) {
    return;
  }
  if (AValue) {
    GetBinding();
  } else {
    CloseBinding();
  }
}

void TOvIPMCastBase::Loaded() {
  TOvComponent::Loaded();
  if (FDsgnActive) {
    // Cleared before opening, so the stored request is used once even when opening raises.
    FDsgnActive = false;
    SetActive(true);
  }
}

void TOvIPMCastBase::Deactivate() {
  // While loading nothing is open, and an Active loaded earlier must survive a later setting.
  if (!GetIsLoading()) {
    SetActive(false);
  }
}

void TOvIPMCastBase::SetMulticastGroup(const std::string& AValue) {
  if (AValue == FMulticastGroup) {
    return;
  }
  // While loading, IPVersion may not have its final value yet, so the text cannot be checked
  // against it.
  if (!GetIsLoading() && !IsValidMulticastGroup(AValue)) {
    throw EOvMCastNotValidAddress(LoadResString(RSIPMCastInvalidMulticastAddress));
  }
  // Closing comes before the store because the client's CloseBinding leaves the group that
  // MulticastGroup() names at that moment.
  Deactivate();
  FMulticastGroup = AValue;
}

void TOvIPMCastBase::SetPort(uint16_t AValue) {
  if (AValue != FPort) {
    Deactivate();
    FPort = AValue;
  }
}

void TOvIPMCastBase::SetIPVersion(TOvIPVersion AValue) {
  if (AValue == FIPVersion) {
    return;
  }
  Deactivate();
  FIPVersion = AValue;
  if (!GetIsLoading()) {
    FMulticastGroup = AValue == TOvIPVersion::verIPv4 ? "224.0.0.1" : "FF01:0:0:0:0:0:0:1";
  }
}

bool TOvIPMCastBase::IsValidMulticastGroup(const std::string& AValue) const {
  return IPVersion() == TOvIPVersion::verIPv6 ? GStack->IsValidIPv6MulticastGroup(AValue)
                                               : GStack->IsValidIPv4MulticastGroup(AValue);
}

std::string TOvIPMCastBase::SetIPv6AddrScope(const std::string& AVarIPv6Addr, TOvIPMv6Scope AScope) {
  switch (AScope) {
    // The int literal selects the digit overload, so this is no recursion.
    case TOvIPMv6Scope::OvIPv6MC_InterfaceLocal: return SetIPv6AddrScope(AVarIPv6Addr, 1);
    case TOvIPMv6Scope::OvIPv6MC_LinkLocal: return SetIPv6AddrScope(AVarIPv6Addr, 2);
    case TOvIPMv6Scope::OvIPv6MC_AdminLocal: return SetIPv6AddrScope(AVarIPv6Addr, 4);
    case TOvIPMv6Scope::OvIPv6MC_SiteLocal: return SetIPv6AddrScope(AVarIPv6Addr, 5);
    case TOvIPMv6Scope::OvIPv6MC_OrgLocal: return SetIPv6AddrScope(AVarIPv6Addr, 8);
    case TOvIPMv6Scope::OvIPv6MC_Global: return SetIPv6AddrScope(AVarIPv6Addr, 14);
  }
  return AVarIPv6Addr;
}

std::string TOvIPMCastBase::SetIPv6AddrScope(const std::string& AVarIPv6Addr, TOvIPMCValidScopes AScope) {
  if (AScope < 0 || AScope > 15) {
    return AVarIPv6Addr;
  }
  // The scope indexes the hex digits: 10 gives "A", turning "FF0X::7" into "FF0A::7".
  char digit[2] = {"0123456789ABCDEF"[AScope], '\0'};
  return ReplaceOnlyFirst(AVarIPv6Addr, "X", digit);
}

}  // namespace ovry
