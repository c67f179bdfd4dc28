#pragma once

#include "ovry/platform/OvException.h"

namespace ovry {

// The exception classes of the core library. Each carries only its message (the constructor taking
// the text, or none for an empty message) and can be raised from a class reference:
// TOvExceptionClass::Of<EOvReadTimeout>()->Raise(LoadResString(RSReadTimeout)).
// Classes owned by one component are declared in that component's *Errors.h header (buffer,
// intercepts, I/O handlers, proxies, replies, command client, servers, threads, UDP).
// Some classes (fibers, TFTP, syslog, messages, DNS resolver, HTTP proxy) are not raised by the
// core itself; they are exported for the packages built on it.

// Fibers.
class EOvFiber : public EOvException { public: using EOvException::EOvException; };
class EOvFiberFinished : public EOvFiber { public: using EOvFiber::EOvFiber; };
class EOvFibersNotSupported : public EOvFiber { public: using EOvFiber::EOvFiber; };

// Connections: state, time-outs, line reading, missing host or port.
class EOvAlreadyConnected : public EOvException { public: using EOvException::EOvException; };
class EOvClosedSocket : public EOvException { public: using EOvException::EOvException; };
class EOvResponseError : public EOvException { public: using EOvException::EOvException; };
class EOvReadTimeout : public EOvException { public: using EOvException::EOvException; };
class EOvAcceptTimeout : public EOvException { public: using EOvException::EOvException; };
class EOvReadLnMaxLineLengthExceeded : public EOvException { public: using EOvException::EOvException; };
class EOvReadLnWaitMaxAttemptsExceeded : public EOvException { public: using EOvException::EOvException; };
class EOvPortRequired : public EOvException { public: using EOvException::EOvException; };
class EOvHostRequired : public EOvException { public: using EOvException::EOvException; };

// A TCP connection's configuration or data is unusable.
class EOvTCPConnectionError : public EOvException { public: using EOvException::EOvException; };
class EOvObjectTypeNotSupported : public EOvTCPConnectionError {
  public: using EOvTCPConnectionError::EOvTCPConnectionError; };
class EOvInterceptPropIsNil : public EOvTCPConnectionError {
  public: using EOvTCPConnectionError::EOvTCPConnectionError; };
class EOvInterceptPropInvalid : public EOvTCPConnectionError {
  public: using EOvTCPConnectionError::EOvTCPConnectionError; };
class EOvIOHandlerPropInvalid : public EOvTCPConnectionError {
  public: using EOvTCPConnectionError::EOvTCPConnectionError; };
class EOvNoDataToRead : public EOvTCPConnectionError { public: using EOvTCPConnectionError::EOvTCPConnectionError; };
class EOvFileNotFound : public EOvTCPConnectionError { public: using EOvTCPConnectionError::EOvTCPConnectionError; };

// Not connected, connect failures, and the protocol families' own failures.
class EOvNotConnected : public EOvException { public: using EOvException::EOvException; };
class EInvalidSyslogMessage : public EOvException { public: using EOvException::EOvException; };
class EOvSSLProtocolReplyError : public EOvException { public: using EOvException::EOvException; };
class EOvConnectTimeout : public EOvException { public: using EOvException::EOvException; };
class EOvConnectException : public EOvException { public: using EOvException::EOvException; };
class EOvTransparentProxyCantBind : public EOvException { public: using EOvException::EOvException; };
class EOvHttpProxyError : public EOvException { public: using EOvException::EOvException; };

// SOCKS proxy failures: the request's rejection, the server's reply codes, authentication.
class EOvSocksError : public EOvException { public: using EOvException::EOvException; };
class EOvSocksRequestFailed : public EOvSocksError { public: using EOvSocksError::EOvSocksError; };
class EOvSocksRequestServerFailed : public EOvSocksError { public: using EOvSocksError::EOvSocksError; };
class EOvSocksRequestIdentFailed : public EOvSocksError { public: using EOvSocksError::EOvSocksError; };
class EOvSocksUnknownError : public EOvSocksError { public: using EOvSocksError::EOvSocksError; };
class EOvSocksServerRespondError : public EOvSocksError { public: using EOvSocksError::EOvSocksError; };
class EOvSocksAuthMethodError : public EOvSocksError { public: using EOvSocksError::EOvSocksError; };
class EOvSocksAuthError : public EOvSocksError { public: using EOvSocksError::EOvSocksError; };
class EOvSocksServerGeneralError : public EOvSocksError { public: using EOvSocksError::EOvSocksError; };
class EOvSocksServerPermissionError : public EOvSocksError { public: using EOvSocksError::EOvSocksError; };
class EOvSocksServerNetUnreachableError : public EOvSocksError { public: using EOvSocksError::EOvSocksError; };
class EOvSocksServerHostUnreachableError : public EOvSocksError { public: using EOvSocksError::EOvSocksError; };
class EOvSocksServerConnectionRefusedError : public EOvSocksError { public: using EOvSocksError::EOvSocksError; };
class EOvSocksServerTTLExpiredError : public EOvSocksError { public: using EOvSocksError::EOvSocksError; };
class EOvSocksServerCommandError : public EOvSocksError { public: using EOvSocksError::EOvSocksError; };
class EOvSocksServerAddressError : public EOvSocksError { public: using EOvSocksError::EOvSocksError; };

// Connection state, name resolution, an invalid socket handle.
class EOvConnectionStateError : public EOvException { public: using EOvException::EOvException; };
class EOvDnsResolverError : public EOvException { public: using EOvException::EOvException; };
class EOvInvalidSocket : public EOvException { public: using EOvException::EOvException; };

// Thread managers.
class EOvThreadMgrError : public EOvException { public: using EOvException::EOvException; };
class EOvThreadClassNotSpecified : public EOvThreadMgrError { public: using EOvThreadMgrError::EOvThreadMgrError; };

// TFTP error packets, one class per TFTP error code.
class EOvTFTPException : public EOvException { public: using EOvException::EOvException; };
class EOvTFTPFileNotFound : public EOvTFTPException { public: using EOvTFTPException::EOvTFTPException; };
class EOvTFTPAccessViolation : public EOvTFTPException { public: using EOvTFTPException::EOvTFTPException; };
class EOvTFTPAllocationExceeded : public EOvTFTPException { public: using EOvTFTPException::EOvTFTPException; };
class EOvTFTPIllegalOperation : public EOvTFTPException { public: using EOvTFTPException::EOvTFTPException; };
class EOvTFTPUnknownTransferID : public EOvTFTPException { public: using EOvTFTPException::EOvTFTPException; };
class EOvTFTPFileAlreadyExists : public EOvTFTPException { public: using EOvTFTPException::EOvTFTPException; };
class EOvTFTPNoSuchUser : public EOvTFTPException { public: using EOvTFTPException::EOvTFTPException; };
class EOvTFTPOptionNegotiationFailed : public EOvTFTPException { public: using EOvTFTPException::EOvTFTPException; };

// ICMP replies that cannot be read, a socket set that is full, messages.
class EOvIcmpException : public EOvException { public: using EOvException::EOvException; };
class EOvSetSizeExceeded : public EOvException { public: using EOvException::EOvException; };
class EOvMessageException : public EOvException { public: using EOvException::EOvException; };

// Schedulers.
class EOvSchedulerException : public EOvException { public: using EOvException::EOvException; };
class EOvSchedulerMaxThreadsExceeded : public EOvSchedulerException {
  public: using EOvSchedulerException::EOvSchedulerException; };

// A capture of lines received more lines than it allows.
class EOvMaxCaptureLineExceeded : public EOvException { public: using EOvException::EOvException; };

}  // namespace ovry
