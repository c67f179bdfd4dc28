#pragma once

#include <cstdint>
#include <string>

namespace ovry {

// Translation of the system's error numbers into the Windows Sockets codes that the library
// reports (Ov_WSA... in OvStackConsts.h), and the plain-words text of each code. This is the one
// place where errno values and resolver (getaddrinfo) results are translated.

// The Windows Sockets code for an errno value. An errno with no Windows Sockets counterpart is
// returned unchanged (it is below 10000, so it never collides with a Windows Sockets code).
int32_t SocketErrorFromErrno(int AErrno);

// The errno value that the Windows Sockets code ACode stands for (the first of several errno
// values that map to it, as ENOBUFS for 10055); a code below 10000 is an errno already. 0 for
// codes without one (resolver results, unknown codes).
int ErrnoFromSocketError(int32_t ACode);

// The Windows Sockets code for a getaddrinfo / getnameinfo result (EAI_...); EAI_SYSTEM is
// translated through AErrno.
int32_t SocketErrorFromResolver(int AResolverError, int AErrno);

// The text of a socket error code in plain words ("Connection refused."), read from the message
// table at the moment of the call. Codes outside the table get the system's text for the errno
// of the same number, or "Unknown socket error.".
std::string SocketErrorText(int32_t ACode);

// The whole message of an EOvSocketError for ACode: "Socket Error # 10061: Connection refused.".
std::string SocketErrorMessage(int32_t ACode);

}  // namespace ovry
