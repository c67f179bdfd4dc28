#pragma once

#include "ovry/platform/OvException.h"

namespace ovry {

// Raised by the UDP base, client and server. EOvMustUseOpenProxy: sending or receiving through a
// proxy that is in use but not opened (RSUDPMustUseProxyOpen). EOvUDPReceiveErrorZeroBytes and
// EOvUDPServerException are not raised by the core; they serve the packages built on it.
class EOvUDPException : public EOvException { public: using EOvException::EOvException; };
class EOvUDPReceiveErrorZeroBytes : public EOvUDPException { public: using EOvUDPException::EOvUDPException; };
class EOvMustUseOpenProxy : public EOvUDPException { public: using EOvUDPException::EOvUDPException; };
class EOvUDPServerException : public EOvUDPException { public: using EOvUDPException::EOvUDPException; };

// Raised by the IP multicast components: no bindings (RSNoBindingsSpecified), an address outside
// the multicast range (RSIPMCastInvalidMulticastAddress). EOvMCastReceiveErrorZeroBytes is not
// raised by the core.
class EOvMCastException : public EOvException { public: using EOvException::EOvException; };
class EOvMCastNoBindings : public EOvMCastException { public: using EOvMCastException::EOvMCastException; };
class EOvMCastNotValidAddress : public EOvMCastException { public: using EOvMCastException::EOvMCastException; };
class EOvMCastReceiveErrorZeroBytes : public EOvMCastException { public: using EOvMCastException::EOvMCastException; };

}  // namespace ovry
