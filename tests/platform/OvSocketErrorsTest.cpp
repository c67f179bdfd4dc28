/*
 * Checks the translation of system errors into Windows Sockets numbers, and of those numbers into
 * messages. An errno or a resolver result goes in, and the code that comes out selects the text
 * and the std::error_code carried by the exception. Where no counterpart exists the errno itself
 * stays as the code, so one integer holds both kinds. Message texts are looked up in the
 * replaceable string table.
 */
#include "ovry/platform/OvSocketErrors.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <map>
#include <system_error>

#include "ovry/platform/OvException.h"
#include "ovry/platform/OvStackConsts.h"
#include "ovry/rtl/ResourceString.h"

namespace ovry {
namespace {

TEST(SocketErrors, ErrnoBecomesTheWindowsSocketsCode) {
  struct Case {
    int errnoValue;
    int32_t code;
  };
  // Several errno values share a code, such as EACCES and EPERM with 10013, so the original errno
  // cannot always be recovered from the code.
  const Case cases[] = {
      {EINTR, 10004},        {EACCES, 10013},       {EPERM, 10013},         {EINVAL, 10022},
      {EMFILE, 10024},       {ENFILE, 10024},       {EAGAIN, 10035},        {EBADF, 10038},
      {ENOTSOCK, 10038},     {EMSGSIZE, 10040},     {ENOPROTOOPT, 10042},   {EAFNOSUPPORT, 10047},
      {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},     {ENETUNREACH, 10051},
      {ENETRESET, 10052},    {ECONNABORTED, 10053}, {ECONNRESET, 10054},    {ENOBUFS, 10055},
      {ENOMEM, 10055},       {ENOTCONN, 10057},     {EPIPE, 10058},         {ESHUTDOWN, 10058},
      {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061}, {EHOSTDOWN, 10064},     {EHOSTUNREACH, 10065},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SocketErrorFromErrno(c.errnoValue), c.code) << "errno " << c.errnoValue;
  }
  // No Windows Sockets counterpart: the system number stays, below the Windows Sockets range.
  EXPECT_EQ(SocketErrorFromErrno(EIO), EIO);
}

// A socket error also carries the system's error it stands for, for callers that compare with
// std::errc.
TEST(SocketErrors, ASocketErrorCarriesTheSystemError) {
  struct Case {
    int32_t code;
    std::error_code system;
  };
  // Comparing error codes compares the category as well as the number, so the exception has to use
  // the same category as std::errc. 11001 stands for no errno and gives an empty error code.
  const Case cases[] = {
      {Ov_WSAECONNREFUSED, std::make_error_code(std::errc::connection_refused)},
      {Ov_WSAECONNRESET, std::make_error_code(std::errc::connection_reset)},
      {Ov_WSAETIMEDOUT, std::make_error_code(std::errc::timed_out)},
      {Ov_WSAEACCES, std::make_error_code(std::errc::permission_denied)},
      {ENOENT, std::make_error_code(std::errc::no_such_file_or_directory)},  // kept as its errno
      {11001, std::error_code()},                                            // a resolver result
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EOvSocketError(c.code, SocketErrorMessage(c.code)).SystemError(), c.system) << c.code;
  }
}

TEST(SocketErrors, ResolverResultsBecomeHostCodes) {
  EXPECT_EQ(SocketErrorFromResolver(EAI_NONAME, 0), Ov_WSAHOST_NOT_FOUND);
  EXPECT_EQ(SocketErrorFromResolver(EAI_AGAIN, 0), Ov_WSATRY_AGAIN);
  EXPECT_EQ(SocketErrorFromResolver(EAI_FAIL, 0), Ov_WSANO_RECOVERY);
  EXPECT_EQ(SocketErrorFromResolver(EAI_NODATA, 0), Ov_WSANO_DATA);
  // The second argument is the errno, and it matters here because EAI_SYSTEM only says that the
  // cause is found there.
  EXPECT_EQ(SocketErrorFromResolver(EAI_SYSTEM, ECONNREFUSED), Ov_WSAECONNREFUSED);
}

TEST(SocketErrors, MessagesNameTheErrorInPlainWords) {
  EXPECT_EQ(SocketErrorMessage(10061), "Socket Error # 10061: Connection refused.");
  EXPECT_EQ(SocketErrorMessage(10054), "Socket Error # 10054: Connection reset by peer.");
  EXPECT_EQ(SocketErrorMessage(11001), "Socket Error # 11001: Host not found.");
  EXPECT_EQ(SocketErrorText(EIO), "Input/output error.");
  // 10999 has no text of its own and gets the general one.
  EXPECT_EQ(SocketErrorText(10999), "Unknown socket error.");
}

TEST(SocketErrors, MessagesFollowAnInstalledTranslation) {
  // Two entries work together: the error's own text is placed in the %s of the frame, and the
  // number in its %d.
  SetResourceStrings({{"RSStackECONNREFUSED", "Verbindung abgelehnt."}, {"RSStackError", "Fehler %d: %s"}});
  const std::string translated = SocketErrorMessage(10061);
  // The table is shared by the whole program, so it is reset before the checks. The last check
  // shows that the text is looked up anew on each call.
  SetResourceStrings({});
  EXPECT_EQ(translated, "Fehler 10061: Verbindung abgelehnt.");
  EXPECT_EQ(SocketErrorMessage(10061), "Socket Error # 10061: Connection refused.");
}

}  // namespace
}  // namespace ovry
