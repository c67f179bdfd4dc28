/*
 * Translates errno values and resolver results into Windows Sockets codes, translates those codes
 * back, and finds a text for each. Two constant tables drive this, and both are scanned from the
 * top, so the first matching row decides. Numbers from 1 to 9999 are taken as plain errno values,
 * which lets an errno without a counterpart travel through the same int32_t as the translated
 * codes. SocketErrorMessage builds on SocketErrorText, which tries the table, then the system's
 * text, then a fixed fallback.
 */
#include "ovry/platform/OvSocketErrors.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>

#include "ovry/platform/OvStackConsts.h"
#include "ovry/rtl/ResourceString.h"

namespace ovry {

namespace {

// The pattern has no final period because the texts put into %s bring their own.
inline constexpr TResourceString RSStackError{"RSStackError", "Socket Error # %d: %s"};
inline constexpr TResourceString RSStackUnknownError{"RSStackUnknownError", "Unknown socket error."};

// Code is the key SocketErrorText searches for. The first row with a code wins, so a second row
// for the same code would not be reached.
struct TSocketErrorEntry {
  int32_t Code;
  TResourceString Text;
};

// Every code the library reports, with its text.
constexpr TSocketErrorEntry CSocketErrors[] = {
    {Ov_WSAEINTR, {"RSStackEINTR", "Interrupted system call."}},
    {Ov_WSAEACCES, {"RSStackEACCES", "Permission denied."}},
    {Ov_WSAEFAULT, {"RSStackEFAULT", "Bad address."}},
    {Ov_WSAEINVAL, {"RSStackEINVAL", "Invalid argument."}},
    {Ov_WSAEMFILE, {"RSStackEMFILE", "Too many open files."}},
    {Ov_WSAEWOULDBLOCK, {"RSStackEWOULDBLOCK", "Operation would block."}},
    {Ov_WSAEINPROGRESS, {"RSStackEINPROGRESS", "Operation now in progress."}},
    {Ov_WSAEALREADY, {"RSStackEALREADY", "Operation already in progress."}},
    {Ov_WSAENOTSOCK, {"RSStackENOTSOCK", "Socket operation on non-socket."}},
    {Ov_WSAEDESTADDRREQ, {"RSStackEDESTADDRREQ", "Destination address required."}},
    {Ov_WSAEMSGSIZE, {"RSStackEMSGSIZE", "Message too long."}},
    {Ov_WSAEPROTOTYPE, {"RSStackEPROTOTYPE", "Protocol wrong type for socket."}},
    {Ov_WSAENOPROTOOPT, {"RSStackENOPROTOOPT", "Bad protocol option."}},
    {Ov_WSAEPROTONOSUPPORT, {"RSStackEPROTONOSUPPORT", "Protocol not supported."}},
    {Ov_WSAESOCKTNOSUPPORT, {"RSStackESOCKTNOSUPPORT", "Socket type not supported."}},
    {Ov_WSAEOPNOTSUPP, {"RSStackEOPNOTSUPP", "Operation not supported on socket."}},
    {Ov_WSAEPFNOSUPPORT, {"RSStackEPFNOSUPPORT", "Protocol family not supported."}},
    {Ov_WSAEAFNOSUPPORT, {"RSStackEAFNOSUPPORT", "Address family not supported by protocol family."}},
    {Ov_WSAEADDRINUSE, {"RSStackEADDRINUSE", "Address already in use."}},
    {Ov_WSAEADDRNOTAVAIL, {"RSStackEADDRNOTAVAIL", "Cannot assign requested address."}},
    {Ov_WSAENETDOWN, {"RSStackENETDOWN", "Network is down."}},
    {Ov_WSAENETUNREACH, {"RSStackENETUNREACH", "Network is unreachable."}},
    {Ov_WSAENETRESET, {"RSStackENETRESET", "Net dropped connection or reset."}},
    {Ov_WSAECONNABORTED, {"RSStackECONNABORTED", "Software caused connection abort."}},
    {Ov_WSAECONNRESET, {"RSStackECONNRESET", "Connection reset by peer."}},
    {Ov_WSAENOBUFS, {"RSStackENOBUFS", "No buffer space available."}},
    {Ov_WSAEISCONN, {"RSStackEISCONN", "Socket is already connected."}},
    {Ov_WSAENOTCONN, {"RSStackENOTCONN", "Socket is not connected."}},
    {Ov_WSAESHUTDOWN, {"RSStackESHUTDOWN", "Cannot send or receive after socket is closed."}},
    {Ov_WSAETOOMANYREFS, {"RSStackETOOMANYREFS", "Too many references, cannot splice."}},
    {Ov_WSAETIMEDOUT, {"RSStackETIMEDOUT", "Connection timed out."}},
    {Ov_WSAECONNREFUSED, {"RSStackECONNREFUSED", "Connection refused."}},
    {Ov_WSAELOOP, {"RSStackELOOP", "Too many levels of symbolic links."}},
    {Ov_WSAENAMETOOLONG, {"RSStackENAMETOOLONG", "File name too long."}},
    {Ov_WSAEHOSTDOWN, {"RSStackEHOSTDOWN", "Host is down."}},
    {Ov_WSAEHOSTUNREACH, {"RSStackEHOSTUNREACH", "No route to host."}},
    {Ov_WSATYPE_NOT_FOUND, {"RSStackTYPE_NOT_FOUND", "Service not known for the socket type."}},
    {Ov_WSAHOST_NOT_FOUND, {"RSStackHOST_NOT_FOUND", "Host not found."}},
    {Ov_WSATRY_AGAIN, {"RSStackTRY_AGAIN", "Temporary failure in name resolution."}},
    {Ov_WSANO_RECOVERY, {"RSStackNO_RECOVERY", "Non-recoverable failure in name resolution."}},
    {Ov_WSANO_DATA, {"RSStackNO_DATA", "Valid name, no data record of requested type."}},
};

// Each row is read in both directions: SocketErrorFromErrno matches Errno, ErrnoFromSocketError
// matches Code. Where several rows share a code, their order matters for the way back: EACCES
// stands above EPERM, so Ov_WSAEACCES gives EACCES.
struct TErrnoEntry {
  int Errno;
  int32_t Code;
};

// The errno translation. Several system numbers share one code where Windows Sockets has a
// single one: a closed or foreign descriptor is "not a socket", an exhausted system file table
// counts as too many open files, a lack of memory as a lack of buffer space, and a send after a
// shutdown (EPIPE) is the shutdown code, as Windows Sockets reports it.
constexpr TErrnoEntry CErrnoCodes[] = {
    {EINTR, Ov_WSAEINTR},
    {EACCES, Ov_WSAEACCES},
    {EPERM, Ov_WSAEACCES},
    {EFAULT, Ov_WSAEFAULT},
    {EINVAL, Ov_WSAEINVAL},
    {EMFILE, Ov_WSAEMFILE},
    {ENFILE, Ov_WSAEMFILE},
    {EAGAIN, Ov_WSAEWOULDBLOCK},
    {EINPROGRESS, Ov_WSAEINPROGRESS},
    {EALREADY, Ov_WSAEALREADY},
    {ENOTSOCK, Ov_WSAENOTSOCK},
    {EBADF, Ov_WSAENOTSOCK},
    {EDESTADDRREQ, Ov_WSAEDESTADDRREQ},
    {EMSGSIZE, Ov_WSAEMSGSIZE},
    {EPROTOTYPE, Ov_WSAEPROTOTYPE},
    {ENOPROTOOPT, Ov_WSAENOPROTOOPT},
    {EPROTONOSUPPORT, Ov_WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, Ov_WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, Ov_WSAEOPNOTSUPP},
    {EPFNOSUPPORT, Ov_WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, Ov_WSAEAFNOSUPPORT},
    {EADDRINUSE, Ov_WSAEADDRINUSE},
    {EADDRNOTAVAIL, Ov_WSAEADDRNOTAVAIL},
    {ENETDOWN, Ov_WSAENETDOWN},
    {ENETUNREACH, Ov_WSAENETUNREACH},
    {ENETRESET, Ov_WSAENETRESET},
    {ECONNABORTED, Ov_WSAECONNABORTED},
    {ECONNRESET, Ov_WSAECONNRESET},
    {ENOBUFS, Ov_WSAENOBUFS},
    {ENOMEM, Ov_WSAENOBUFS},
    {EISCONN, Ov_WSAEISCONN},
    {ENOTCONN, Ov_WSAENOTCONN},
    {ESHUTDOWN, Ov_WSAESHUTDOWN},
    {EPIPE, Ov_WSAESHUTDOWN},
    {ETOOMANYREFS, Ov_WSAETOOMANYREFS},
    {ETIMEDOUT, Ov_WSAETIMEDOUT},
    {ECONNREFUSED, Ov_WSAECONNREFUSED},
    {ELOOP, Ov_WSAELOOP},
    {ENAMETOOLONG, Ov_WSAENAMETOOLONG},
    {EHOSTDOWN, Ov_WSAEHOSTDOWN},
    {EHOSTUNREACH, Ov_WSAEHOSTUNREACH},
};

// The return statement copies the text into a std::string while buffer still exists, which is
// needed when the text was written there. A longer text than the buffer holds is cut off.
std::string SystemErrorText(int AErrno) {
  char buffer[256] = {};
  // GNU strerror_r: returns a pointer to the text, which may or may not be the buffer.
  return strerror_r(AErrno, buffer, sizeof buffer);
}

}  // namespace

// EWOULDBLOCK needs no row of its own, since on Linux it is the same number as EAGAIN. An AErrno
// of 0 matches no row and comes back as 0.
int32_t SocketErrorFromErrno(int AErrno) {
  for (const auto& entry : CErrnoCodes) {
    if (entry.Errno == AErrno) {
      return entry.Code;
    }
  }
  return AErrno;
}

int ErrnoFromSocketError(int32_t ACode) {
  // Numbers in this range are handed back without a look at the table: 104 gives 104. Zero and
  // negative numbers go on to the scan.
  if (ACode > 0 && ACode < 10000) {
    return ACode;
  }
  for (const auto& entry : CErrnoCodes) {
    if (entry.Code == ACode) {
      return entry.Errno;
    }
  }
  // Reached for resolver codes such as Ov_WSAHOST_NOT_FOUND, which have no row in CErrnoCodes.
  return 0;
}

int32_t SocketErrorFromResolver(int AResolverError, int AErrno) {
  switch (AResolverError) {
    case EAI_NONAME:
      return Ov_WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
      return Ov_WSATRY_AGAIN;
    case EAI_FAIL:
      return Ov_WSANO_RECOVERY;
    // In both cases the name is known but has no address of the kind asked for, which differs from
    // an unknown name.
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      return Ov_WSANO_DATA;
    case EAI_FAMILY:
      return Ov_WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE:
      return Ov_WSAESOCKTNOSUPPORT;
    case EAI_SERVICE:
      return Ov_WSATYPE_NOT_FOUND;
    // The same code that ENOMEM gets in the errno table, so running out of memory looks alike from
    // both sources.
    case EAI_MEMORY:
      return Ov_WSAENOBUFS;
    case EAI_SYSTEM:
      // Here the resolver's result says only that a system call failed; the cause is in errno,
      // which the caller must have read before another call could change it.
      return SocketErrorFromErrno(AErrno);
    default:
      // Results without a case of their own, such as EAI_BADFLAGS, are reported as non-recoverable
      // failures.
      return Ov_WSANO_RECOVERY;
  }
}

// The table is asked first, so a Windows Sockets code gets the library's wording and only numbers
// without a row reach the system's text.
std::string SocketErrorText(int32_t ACode) {
  for (const auto& entry : CSocketErrors) {
    if (entry.Code == ACode) {
      return LoadResString(entry.Text);
    }
  }
  if (ACode > 0 && ACode < 10000) {
    // The system's texts have no final period; adding one makes them end like those in the table.
    return SystemErrorText(ACode) + ".";
  }
  return LoadResString(RSStackUnknownError);
}

// An untranslated errno works too and keeps its own number: 2 (ENOENT) gives "Socket Error # 2: No
// such file or directory.".
std::string SocketErrorMessage(int32_t ACode) {
  return LoadResFormat(RSStackError, {ACode, SocketErrorText(ACode)});
}

}  // namespace ovry
