#pragma once

#include "ovry/core/OvExceptionCore.h"
#include "ovry/platform/OvException.h"

namespace ovry {

// Raised by the transparent proxies: a chained proxy that would close a cycle
// (RSInterceptCircularLink, with the proxy's class name), and UDP asked of a proxy without it
// (RSTransparentProxyCanNotSupportUDP).
class EOvTransparentProxyCircularLink : public EOvException { public: using EOvException::EOvException; };
class EOvTransparentProxyUDPNotSupported : public EOvException { public: using EOvException::EOvException; };

// Raised by the SOCKS client: UDP asked of a SOCKS version without it (RSSocksUDPNotSupported).
class EOvSocksUDPNotSupportedBySOCKSVersion : public EOvException { public: using EOvException::EOvException; };
// A request that SOCKS cannot carry as asked: a host name over 255 bytes (RSSocksHostNameTooLong)
// or a NUL byte in a user name, password or host name (RSSocksNulCharacter). Raised before
// anything is sent.
class EOvSocksInvalidRequest : public EOvSocksError { public: using EOvSocksError::EOvSocksError; };

}  // namespace ovry
