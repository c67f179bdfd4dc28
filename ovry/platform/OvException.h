#pragma once

#include <string>
#include <system_error>
#include <utility>

#include "ovry/rtl/ClassRef.h"
#include "ovry/rtl/Exception.h"

namespace ovry {

// The root of the library's exception family. Every failure that the library reports to its
// caller is an EOvException or a descendant, carrying a text from the message table.
class EOvException : public Exception {
public:
  explicit EOvException(const std::string& AMessage = {}) : Exception(AMessage) {}
};

// Class reference over the library's exception family ("virtual constructor" taking the message):
// TOvExceptionClass::Of<EOvReadTimeout>()->Raise(text) throws an EOvReadTimeout.
using TOvExceptionClass = TClassRef<EOvException, const std::string&>;

// Throws AOuter with the exception now being handled as its inner exception. Call it inside a
// catch block; outside one it simply throws AOuter.
template <class E>
[[noreturn]] void OvryRaiseOuterException(E AOuter) {
  AOuter.SetInnerException(std::current_exception());
  throw AOuter;
}

// Reports an operation that this build does not support, as an EOvException with AMessage.
[[noreturn]] void ToDo(const std::string& AMessage);

// Exception classes of the platform layer.
class EOvSocketHandleError : public EOvException {
public:
  using EOvException::EOvException;
};
class EOvConnClosedGracefully : public EOvException {
public:
  using EOvException::EOvException;
};
class EOvCouldNotBindSocket : public EOvSocketHandleError {
public:
  using EOvSocketHandleError::EOvSocketHandleError;
};
class EOvInvalidPortRange : public EOvSocketHandleError {
public:
  using EOvSocketHandleError::EOvSocketHandleError;
};
class EOvCanNotBindPortInRange : public EOvSocketHandleError {
public:
  using EOvSocketHandleError::EOvSocketHandleError;
};
class EOvCannotSetIPVersionWhenConnected : public EOvSocketHandleError {
public:
  using EOvSocketHandleError::EOvSocketHandleError;
};
class EOvIPVersionUnsupported : public EOvException {
public:
  using EOvException::EOvException;
};

// An index or count that lies outside a byte array (byte helpers, wire records). Raised with
// RSByteRangeError before any byte is touched.
class EOvRangeError : public EOvException {
public:
  using EOvException::EOvException;
};
// Text that had to be an IPv6 address literal is not one (RSInvalidIPv6Address).
class EOvInvalidIPv6Address : public EOvException {
public:
  using EOvException::EOvException;
};

// A socket operation failed. LastError() is the Windows Sockets error number (10054 for a
// connection reset, 10060 for a time-out, ...), whatever the platform's own code was;
// SystemError() is the system's error it stands for (std::errc::connection_reset, ...).
class EOvSocketError : public EOvException {
public:
  explicit EOvSocketError(const std::string& AMessage = {}) : EOvException(AMessage) {}
  EOvSocketError(int32_t AErrorCode, const std::string& AMessage) : EOvException(AMessage), FLastError(AErrorCode) {}
  int32_t LastError() const { return FLastError; }
  // The errno value of LastError() in the generic category; empty for a failure that has none (a
  // host name that does not resolve, 11001).
  std::error_code SystemError() const;

private:
  int32_t FLastError = 0;
};

}  // namespace ovry
