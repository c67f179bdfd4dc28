// The core exception tree: class references, handler matching, reply codes, outer exceptions.
#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <tuple>
#include <typeinfo>

#include "ovry/core/OvBufferErrors.h"
#include "ovry/core/OvExceptionCore.h"
#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/intercepts/OvInterceptErrors.h"
#include "ovry/iohandlers/OvIOHandlerErrors.h"
#include "ovry/proxies/OvProxyErrors.h"
#include "ovry/servers/OvServerErrors.h"
#include "ovry/tcp/OvCmdClientErrors.h"
#include "ovry/tcp/OvReplyErrors.h"
#include "ovry/threads/OvThreadErrors.h"
#include "ovry/udp/OvUDPErrors.h"

namespace ovry {
namespace {

// Raises exceptions by a plain throw, through a class reference's Raise and through
// OvryRaiseOuterException, then checks in the handler what arrived: dynamic type, message, reply
// code and inner exception. The edge table drives one template helper, which runs the same checks
// for a class and its direct base, while the sibling test covers the matches that must not happen.
// The outer exception tests nest two try blocks, because the cause is taken from the exception
// being handled at the moment of the raise. The tests share no state and can run in any order.
TEST(ReplyRFCError, CodeConstructorMakesTheCodeReadable) {
  try {
    // The trailing CR LF belongs to the expected message: the constructor must keep the text as
    // given, untrimmed.
    throw EOvReplyRFCError(550, "No such file\r\n");
  } catch (const EOvReplyError& E) {
    // Caught through a base reference, so the cast shows that the thrown object is still the
    // derived one. ASSERT, because the next check dereferences the pointer.
    const auto* rfc = dynamic_cast<const EOvReplyRFCError*>(&E);
    ASSERT_NE(rfc, nullptr);
    EXPECT_EQ(rfc->ErrorCode(), 550);
    EXPECT_EQ(E.Message(), "No such file\r\n");
  }
}

TEST(ReplyRFCError, MessageOnlyFromAClassReferenceHasCodeZero) {
  try {
    // Raise takes a message only, so there is no way to pass a reply code here and it has to read
    // as 0.
    TOvExceptionClass::Of<EOvReplyRFCError>()->Raise("Service not available");
  } catch (const EOvReplyRFCError& E) {
    EXPECT_EQ(E.ErrorCode(), 0);
    EXPECT_EQ(E.Message(), "Service not available");
  }
}

// A class of the tree and its direct base.
template <class T, class TBase>
struct TEdge {};

// The parameter is empty and unnamed: it only lets the compiler deduce T and TBase from a row of
// the edge table.
template <class T, class TBase>
void ExpectRaisedFromReferenceAsKindOfBase(TEdge<T, TBase>) {
  const auto* cls = TOvExceptionClass::Of<T>();
  const std::string text = cls->ClassName() + " raised";
  // Failures are reported at lines of this shared template, so the trace is what tells which class
  // was being checked.
  SCOPED_TRACE(cls->ClassName());
  try {
    cls->Raise(text);
  } catch (const TBase& E) {
    // typeid on a polymorphic reference gives the dynamic type, so this fails if Raise throws a
    // TBase, or a slice of T, instead of T itself.
    EXPECT_EQ(typeid(E), typeid(T));
    EXPECT_EQ(E.Message(), text);
  } catch (...) {
    // Catching the rest turns a wrong base into a recorded failure, so the remaining checks and
    // edges still run.
    ADD_FAILURE() << "not caught by its base";
  }
  try {
    // A second raise is needed because the handler above has consumed the first one. Where TBase
    // is EOvException itself, both blocks check the same match.
    cls->Raise(text);
  } catch (const EOvException& E) {
    EXPECT_EQ(E.Message(), text);
  } catch (...) {
    ADD_FAILURE() << "not caught by EOvException";
  }
  EXPECT_TRUE(cls->InheritsFrom(TOvExceptionClass::Of<TBase>()));
  const auto created = cls->Create(text);
  // ASSERT leaves only this helper when it fails; the caller goes on with the next edge.
  ASSERT_NE(created, nullptr);
  EXPECT_TRUE(cls->IsInstance(created.get()));
  EXPECT_EQ(created->Message(), text);
  // Needs T to be default constructible, so a class without such a constructor cannot be listed as
  // an edge.
  EXPECT_TRUE(T().Message().empty()) << "raised without a message, the message is empty";
}

TEST(ExceptionTree, AnyClassRaisedFromAReferenceIsCaughtByItsBaseAndTheRoot) {
  // Each row is a different type, which a tuple can hold and an array cannot. A class is covered
  // by adding a row with its direct base.
  const std::tuple edges{
    TEdge<EOvFiber, EOvException>{},
    TEdge<EOvFibersNotSupported, EOvFiber>{},
    TEdge<EOvReadTimeout, EOvException>{},
    TEdge<EOvReadLnMaxLineLengthExceeded, EOvException>{},
    TEdge<EOvTCPConnectionError, EOvException>{},
    TEdge<EOvFileNotFound, EOvTCPConnectionError>{},
    TEdge<EOvNoDataToRead, EOvTCPConnectionError>{},
    TEdge<EOvConnectTimeout, EOvException>{},
    TEdge<EInvalidSyslogMessage, EOvException>{},
    TEdge<EOvSocksError, EOvException>{},
    TEdge<EOvSocksServerTTLExpiredError, EOvSocksError>{},
    TEdge<EOvThreadClassNotSpecified, EOvThreadMgrError>{},
    TEdge<EOvTFTPOptionNegotiationFailed, EOvTFTPException>{},
    TEdge<EOvIcmpException, EOvException>{},
    TEdge<EOvSchedulerMaxThreadsExceeded, EOvSchedulerException>{},
    TEdge<EOvMaxCaptureLineExceeded, EOvException>{},
    TEdge<EOvNotEnoughDataInBuffer, EOvException>{},
    TEdge<EOvInterceptCircularLink, EOvException>{},
    TEdge<EOvIOHandlerRequiresLargeStream, EOvIOHandler>{},
    TEdge<EOvTransparentProxyCircularLink, EOvException>{},
    TEdge<EOvSocksUDPNotSupportedBySOCKSVersion, EOvException>{},
    TEdge<EOvReplyRFCError, EOvReplyError>{},
    TEdge<EOvTCPNoOnExecute, EOvTCPServerError>{},
    TEdge<EOvCannotUseNonSocketIOHandler, EOvException>{},
    TEdge<EOvThreadTerminateAndWaitFor, EOvThreadException>{},
    TEdge<EOvCmdTCPClientConnectError, EOvCmdTCPClientError>{},
    TEdge<EOvMCastNotValidAddress, EOvMCastException>{},
    TEdge<EOvMustUseOpenProxy, EOvUDPException>{},
  };
  // The comma fold calls the helper once per edge, in the order of the rows.
  std::apply([](auto... AEdge) { (ExpectRaisedFromReferenceAsKindOfBase(AEdge), ...); }, edges);
}

TEST(ExceptionTree, SiblingsAndDescendantsDoNotMatch) {
  const auto* tcpConnection = TOvExceptionClass::Of<EOvTCPConnectionError>();
  EXPECT_FALSE(TOvExceptionClass::Of<EOvReadTimeout>()->InheritsFrom(tcpConnection));
  EXPECT_FALSE(TOvExceptionClass::Of<EOvSocksAuthError>()->InheritsFrom(tcpConnection));
  // The relation runs one way: EOvTCPNoOnExecute inherits from EOvTCPServerError, as its edge
  // above checks, but not the reverse.
  EXPECT_FALSE(TOvExceptionClass::Of<EOvTCPServerError>()->InheritsFrom(TOvExceptionClass::Of<EOvTCPNoOnExecute>()));
  EXPECT_FALSE(TOvExceptionClass::Of<EOvMCastException>()->InheritsFrom(TOvExceptionClass::Of<EOvUDPException>()));
  try {
    // C++ takes the first handler that matches, so the multicast one stands first: placed after
    // EOvUDPException, it could hide a wrong match.
    TOvExceptionClass::Of<EOvUDPServerException>()->Raise("x");
  } catch (const EOvMCastException&) {
    ADD_FAILURE() << "a UDP error is not a multicast error";
  } catch (const EOvUDPException& E) {
    EXPECT_EQ(E.Message(), "x");
  }
}

// The command client's connect: the listening thread cannot be created, and the error raised
// for it carries the cause.
TEST(OuterException, CauseFromTheLibraryStaysReachable) {
  try {
    try {
      throw EOvSocketError(10061, "Connection refused.");
    } catch (const EOvException&) {
      // Must be called inside the handler, while the socket error is still the current exception;
      // that is how it becomes the inner one without being passed.
      OvryRaiseOuterException(EOvCmdTCPClientConnectError(LoadResString(RSNoCreateListeningThread)));
    }
  } catch (const EOvCmdTCPClientConnectError& E) {
    EXPECT_EQ(E.Message(), "Cannot create listening thread.");
    // Rethrowing a null exception pointer is undefined, so the test has to stop here when no cause
    // was kept.
    ASSERT_TRUE(E.InnerException());
    try {
      // An exception pointer does not expose its object; rethrowing is the way to catch the cause
      // by its own class and read its error code, 10061.
      std::rethrow_exception(E.InnerException());
    } catch (const EOvSocketError& AInner) {
      EXPECT_EQ(AInner.LastError(), 10061);
      EXPECT_EQ(AInner.Message(), "Connection refused.");
    }
  }
}

TEST(OuterException, CauseOutsideTheFamilyStaysReadable) {
  try {
    try {
      // Not derived from EOvException, so only the catch-all below can take it.
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    } catch (...) {
      OvryRaiseOuterException(EOvCmdTCPClientConnectError(LoadResString(RSNoCreateListeningThread)));
    }
  } catch (const EOvCmdTCPClientError& E) {
    EXPECT_EQ(typeid(E), typeid(EOvCmdTCPClientConnectError)) << "raised with its own class, not the handler's";
    ASSERT_TRUE(E.InnerException());
    // rfind with position 0 is a starts-with test. Only the prefix is compared, since the text
    // after "thread" comes from the platform's error description.
    EXPECT_EQ(ExceptionMessage(E.InnerException()).rfind("thread", 0), 0u);
  }
}

TEST(OuterException, RaisedOutsideAHandlerHasNoInner) {
  try {
    // No exception is being handled here, so there is no cause to capture and the call acts as a
    // plain throw.
    OvryRaiseOuterException(EOvConnectTimeout(LoadResString(RSConnectTimeout)));
  } catch (const EOvConnectTimeout& E) {
    EXPECT_EQ(E.Message(), "Connect timed out.");
    EXPECT_FALSE(E.InnerException());
  }
}

}  // namespace
}  // namespace ovry
