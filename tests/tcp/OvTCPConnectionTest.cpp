// TCP connection over a scripted transport: commands and replies, code checks, bad replies,
// handler and intercept ownership, Disconnect and WriteHeader.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ovry/core/OvExceptionCore.h"
#include "ovry/intercepts/OvIntercept.h"
#include "ovry/iohandlers/OvIOHandlerStack.h"
#include "ovry/platform/OvException.h"
#include "ovry/rtl/Strings.h"
#include "ovry/tcp/OvReplyErrors.h"
#include "ovry/tcp/OvReplyRFC.h"
#include "ovry/tcp/OvTCPConnection.h"
#include "tests/support/ScriptedIOHandler.h"

namespace ovry {
namespace {

using test::TScriptedIOHandler;
using TLines = std::vector<std::string>;

// A connection over an opened scripted handler that the test owns.
struct TScriptedConnection {
  // The handler is assigned first and opened afterwards, so the connection is already attached
  // when the transport opens.
  TScriptedConnection() {
    Connection.SetIOHandler(&Handler);
    Handler.Open();
  }
  // This body runs while both members still exist. The handler belongs to the test and not to the
  // connection, so it is released here and not freed.
  ~TScriptedConnection() { Connection.SetIOHandler(nullptr); }
  // Declared before the connection so that it is destroyed after it; the connection holds a
  // pointer to it.
  TScriptedIOHandler Handler;
  TOvTCPConnection Connection;
};

TEST(TCPConnection, SendCmdWritesTheLineAndChecksTheReplyCode) {
  TScriptedConnection c;
  // The replies are queued up front, and each SendCmd takes exactly one. A command that read too
  // little or too much would shift the codes of the commands after it.
  c.Handler.AddData("200 any\r\n250 fine\r\n251 other\r\n251 other\r\n");
  // With -5 as the allowed code, 200 passes although it equals nothing that was asked for.
  EXPECT_EQ(c.Connection.SendCmd("NOOP", -5), 200);
  EXPECT_EQ(c.Connection.SendCmd("MAIL FROM:<a@b>", 250), 250);
  EXPECT_EQ(c.Connection.SendCmd("RCPT TO:<c@d>", {250, 251}), 251);
  try {
    c.Connection.SendCmd("RCPT TO:<e@f>", 250);
    FAIL() << "251 was accepted where only 250 was";
  } catch (const EOvReplyRFCError& E) {
    EXPECT_EQ(E.ErrorCode(), 251);
    EXPECT_EQ(E.Message(), "other\r\n");
  }
  // The refused command was sent like the others, and its reply was read before the check failed,
  // so 251 is also what the last result holds.
  EXPECT_EQ(c.Handler.SentText(), "NOOP\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nRCPT TO:<e@f>\r\n");
  EXPECT_EQ(c.Connection.LastCmdResult()->Code(), "251");
}

TEST(TCPConnection, GetResponseAcceptsListsAndTextCodes) {
  TScriptedConnection c;
  c.Handler.AddData("251 a\r\n251 b\r\n252 c\r\n");
  // An empty list of codes sets no condition, so 251 is returned and not raised.
  EXPECT_EQ(c.Connection.GetResponse(TOvTCPConnection::TCodes{}), 251);
  EXPECT_EQ(c.Connection.GetResponse({250, 251}), 251);
  EXPECT_EQ(c.Connection.GetResponse(std::string("252")), "252");
  // Text codes are compared without regard to case, and the result is the code as received, "ABC",
  // not the spelling that was asked for. An empty expected code accepts the received one, as the
  // next line shows.
  EXPECT_EQ(c.Connection.CheckResponse(std::string("ABC"), std::string("abc")), "ABC");
  EXPECT_EQ(c.Connection.CheckResponse(std::string("252"), std::string()), "252");
  EXPECT_THROW(c.Connection.CheckResponse(std::string("252"), std::string("250")), EOvReplyRFCError);
}

TEST(TCPConnection, ReadsMultiLineRepliesInStepAndSkipsBlankLines) {
  TScriptedConnection c;
  // All three replies are waiting before the first read. If GetResponse stopped a line early at
  // "The list: no uploads", or ran past "220 ", the next call would start in the wrong reply and
  // the 211 check would fail.
  c.Handler.AddData("\r\n  \r\n220-Welcome\r\nThe list: no uploads\r\n  bye\r\n220 \r\n");
  c.Handler.AddData("211-Features:\r\n EPRT\r\n MLST type*;size*;\r\n211 End\r\n");
  c.Handler.AddData("250 next\r\n");
  EXPECT_EQ(c.Connection.GetResponse(220), 220);
  // Blank lines ahead of the reply are skipped, and the leading blanks of "  bye" are trimmed. The
  // final "220 " has nothing after its code, so it adds an empty last line.
  EXPECT_EQ(c.Connection.LastCmdResult()->Text()->ToVector(), (TLines{"Welcome", "The list: no uploads", "bye", ""}));
  EXPECT_EQ(c.Connection.GetResponse(211), 211);
  EXPECT_EQ(c.Connection.LastCmdResult()->Text()->ToVector(), (TLines{"Features:", "EPRT", "MLST type*;size*;", "End"}));
  EXPECT_EQ(c.Connection.GetResponse(250), 250);
  EXPECT_EQ(c.Connection.LastCmdResult()->Text()->ToVector(), TLines{"next"});
}

TEST(TCPConnection, BadRepliesRaiseTheDocumentedErrors) {
  {
    TScriptedConnection c;  // no three-digit code: raised at once, not waited for
    // The first three characters are taken for the code, hence "hel" in the message.
    c.Handler.AddData("hello there\r\n");
    try {
      c.Connection.GetResponse();
      FAIL() << "a reply without a code was accepted";
    } catch (const EOvException& E) {
      EXPECT_EQ(E.Message(), "Reply Code is not valid: hel");
    }
  }
  {
    TScriptedConnection c;  // a reply that never ends
    c.Handler.AddData("250 before\r\n");
    // This complete reply fills the last result, so the check after the timeout can tell an
    // untouched result from a half-filled one.
    c.Connection.GetResponse();
    c.Handler.AddData("250-first\r\n250-second\r\n");
    c.Handler.AddTimeout();
    EXPECT_THROW(c.Connection.GetResponse(), EOvReadTimeout);
    // The lines of the unfinished reply did not reach the last result, which still holds the reply
    // before it.
    EXPECT_EQ(c.Connection.LastCmdResult()->Text()->ToVector(), TLines{"before"});
  }
  {
    TScriptedConnection c;  // a reply that keeps coming is cut off at MaxCapturedLines
    c.Handler.SetMaxCapturedLines(3);
    // None of these five lines ends the reply, so with a limit of 3 the reading has to be stopped
    // by the count.
    c.Handler.AddData("250-1\r\n250-2\r\n250-3\r\n250-4\r\n250-5\r\n");
    EXPECT_THROW(c.Connection.GetResponse(), EOvMaxCaptureLineExceeded);
  }
  {
    TScriptedConnection c;  // a reply of MaxCapturedLines lines still reads
    c.Handler.SetMaxCapturedLines(3);
    // The end line is the third of three allowed, the largest reply that fits the limit.
    c.Handler.AddData("250-1\r\n250-2\r\n250 3\r\n");
    EXPECT_EQ(c.Connection.GetResponse(), 250);
  }
  {
    TScriptedConnection c;  // the peer resets in the middle of a reply
    c.Handler.AddData("250-first\r\n");
    c.Handler.AddError(10054);
    // A reset and an orderly close raise different exceptions at the same point of a reply, so a
    // caller can tell them apart. After the reset the connection also counts as disconnected.
    EXPECT_THROW(c.Connection.GetResponse(), EOvSocketError);
    EXPECT_FALSE(c.Connection.Connected());
  }
  {
    TScriptedConnection c;  // the peer closes in the middle of a reply
    c.Handler.AddData("250-first\r\n");
    c.Handler.AddClose();
    EXPECT_THROW(c.Connection.GetResponse(), EOvConnClosedGracefully);
  }
}

TEST(TCPConnection, WithoutHandlerCommandsRaiseNotConnected) {
  TOvTCPConnection connection;
  EXPECT_FALSE(connection.Connected());
  try {
    connection.SendCmd("NOOP");
    FAIL() << "a command went out without a handler";
  } catch (const EOvNotConnected& E) {
    EXPECT_EQ(E.Message(), "Not Connected");
  }
  EXPECT_THROW(connection.GetResponse(), EOvNotConnected);
  // The argument decides whether a missing connection raises or is passed over quietly. Disconnect
  // is quiet in the same state, so it can be called without asking first.
  EXPECT_THROW(connection.CheckForGracefulDisconnect(true), EOvException);
  EXPECT_NO_THROW(connection.CheckForGracefulDisconnect(false));
  EXPECT_NO_THROW(connection.Disconnect());
}

TEST(TCPConnection, RaisesAGivenExceptionClassWithTheReplyText) {
  TScriptedConnection c;
  c.Handler.AddData("550-No such\r\n550 file\r\n");
  // No code is demanded here, so 550 is stored without raising, and the next call can raise it
  // under another class.
  c.Connection.GetResponse();
  try {
    c.Connection.RaiseExceptionForLastCmdResult(TOvExceptionClass::Of<EOvResponseError>());
  } catch (const EOvResponseError& E) {
    // The message has the same form as that of the usual reply error: each text line followed by a
    // line break.
    EXPECT_EQ(E.Message(), "No such\r\nfile\r\n");
    return;
  }
  FAIL() << "no exception of the given class";
}

TEST(TCPConnection, OwnsManagedHandlersOnlyAndForgetsDestroyedOnes) {
  TOvTCPConnection connection;
  connection.CreateIOHandler();
  auto* managed = dynamic_cast<TOvIOHandlerStack*>(connection.IOHandler());
  ASSERT_NE(managed, nullptr);
  EXPECT_TRUE(connection.ManagedIOHandler());
  EXPECT_EQ(connection.Socket(), managed);
  // The link runs both ways: the handler reports its work to the connection that uses it.
  EXPECT_EQ(managed->WorkTarget(), &connection);

  auto assigned = std::make_unique<TScriptedIOHandler>();
  connection.SetIOHandler(assigned.get());  // frees the managed one
  // The count of owned components shows that the managed handler was really freed and not just
  // unassigned.
  EXPECT_EQ(connection.ComponentCount(), 0);
  EXPECT_FALSE(connection.ManagedIOHandler());
  EXPECT_EQ(connection.Socket(), nullptr);

  // The first handler is kept alive while it is replaced, so that its back link can be checked: a
  // released handler must no longer point at the connection.
  auto other = std::make_unique<TScriptedIOHandler>();
  connection.SetIOHandler(other.get());  // the caller's handler is only released
  EXPECT_EQ(assigned->WorkTarget(), nullptr);
  // The owner destroys the handler while it is still assigned. The connection has to drop its
  // pointer then, or the next use would reach freed memory.
  other.reset();
  EXPECT_EQ(connection.IOHandler(), nullptr);
  EXPECT_EQ(connection.Socket(), nullptr);

  TOvIOHandlerStack socketHandler;
  connection.SetIOHandler(&socketHandler);
  // Socket is set just when the assigned handler is a socket handler; for the scripted ones above
  // it was null.
  EXPECT_EQ(connection.Socket(), &socketHandler);
  connection.SetIOHandler(nullptr);
  EXPECT_EQ(connection.Socket(), nullptr);
}

TEST(TCPConnection, RefusesAHandlerWithAnotherInterceptAndKeepsTheOld) {
  TOvConnectionIntercept mine;
  TOvConnectionIntercept theirs;
  TOvTCPConnection connection;
  // The intercept is set before a handler exists, and the handler created next takes it over.
  connection.SetIntercept(&mine);
  connection.CreateIOHandler();
  TOvIOHandler* managed = connection.IOHandler();
  EXPECT_EQ(managed->Intercept(), &mine);

  TScriptedIOHandler foreign;
  foreign.SetIntercept(&theirs);
  try {
    // The conflict has to be found before the old handler is let go. Otherwise the failed call
    // would have freed the managed one and left the connection with none.
    connection.SetIOHandler(&foreign);
    FAIL() << "two different intercepts were accepted";
  } catch (const EOvException& E) {
    EXPECT_EQ(E.Message(), "The IOHandler already has a different Intercept assigned");
  }
  EXPECT_EQ(connection.IOHandler(), managed);
  EXPECT_TRUE(connection.ManagedIOHandler());
  EXPECT_THROW(connection.SetIntercept(&theirs), EOvException);  // the handler carries mine
  // Clearing is allowed where swapping was refused, and it clears the handler's intercept together
  // with the connection's.
  connection.SetIntercept(nullptr);
  EXPECT_EQ(managed->Intercept(), nullptr);
  EXPECT_EQ(connection.Intercept(), nullptr);
}

TEST(TCPConnection, DisconnectReportsOnlyForAnOpenHandlerAndNotifiesThePeerOnRequest) {
  class TCountingConnection : public TOvTCPConnection {
  public:
    int Goodbyes = 0;

  protected:
    void DisconnectNotifyPeer() override {
      // Counted before the throw, so the number shows that the method was called even though it
      // fails.
      ++Goodbyes;
      throw EOvException("goodbye failed");  // swallowed: the close happens anyway
    }
  };
  TScriptedIOHandler handler;
  TCountingConnection connection;
  std::vector<TOvStatus> statuses;
  int disconnected = 0;
  connection.OnStatus = [&](TObject*, TOvStatus AStatus, const std::string&) { statuses.push_back(AStatus); };
  connection.OnDisconnected = [&](TObject*) { ++disconnected; };
  connection.SetIOHandler(&handler);
  // An assigned handler is not enough; without an open one neither statuses nor the event may
  // appear.
  connection.Disconnect();  // never opened: nothing happens
  EXPECT_TRUE(statuses.empty());

  handler.Open();
  // False leaves out the farewell to the peer, so Goodbyes stays 0, while the close and both
  // statuses happen as usual.
  connection.Disconnect(false);
  EXPECT_EQ(connection.Goodbyes, 0);
  EXPECT_FALSE(handler.Opened());
  EXPECT_EQ(statuses, (std::vector<TOvStatus>{TOvStatus::ostDisconnecting, TOvStatus::ostDisconnected}));
  EXPECT_EQ(disconnected, 1);

  handler.Open();
  handler.AddData("x");
  // The exception of the farewell must not come out, and the handler still closes and the event
  // still fires a second time.
  EXPECT_NO_THROW(connection.Disconnect(true));
  EXPECT_EQ(connection.Goodbyes, 1);
  EXPECT_FALSE(handler.Opened());
  EXPECT_EQ(disconnected, 2);
  connection.SetIOHandler(nullptr);
}

TEST(TCPConnection, WriteHeaderTurnsTheFirstEqualsSignIntoAColonInOneSend) {
  TScriptedConnection c;
  TStringList header;
  // "Subject=a=b" becomes "Subject: a=b": the first equals sign turns into a colon and a blank,
  // the second is part of the value. "X-Plain" has none and passes unchanged. An empty line closes
  // the block.
  header.AddStrings(TLines{"Subject=a=b", "X-Plain", "To=x@y"});
  c.Connection.WriteHeader(&header);
  EXPECT_EQ(c.Handler.SentText(), "Subject: a=b\r\nX-Plain\r\nTo: x@y\r\n\r\n");
  // The lines are gathered in a write buffer and leave together, so the three headers and the
  // empty line make one send.
  EXPECT_EQ(c.Handler.SendSizes().size(), 1u);

  c.Handler.ClearSent();
  // With a buffer already open, WriteHeader adds to it and must not flush or close it. Nothing is
  // sent until the caller closes the buffer.
  c.Handler.WriteBufferOpen();  // the caller's buffering stays the caller's
  c.Connection.WriteHeader(&header);
  EXPECT_TRUE(c.Handler.WriteBufferingActive());
  EXPECT_TRUE(c.Handler.SentText().empty());
  c.Handler.WriteBufferClose();
  EXPECT_EQ(c.Handler.SentText(), "Subject: a=b\r\nX-Plain\r\nTo: x@y\r\n\r\n");
}

TEST(TCPConnection, WriteHeaderDiscardsTheBlockWhenSendingFails) {
  TScriptedConnection c;
  TStringList header;
  header.Add("A=1");
  c.Handler.FailNextSend(10054);
  EXPECT_ANY_THROW(c.Connection.WriteHeader(&header));
  // The buffer that WriteHeader opened is closed on failure too. Left open, it would hold back
  // later writes along with the failed block.
  EXPECT_FALSE(c.Handler.WriteBufferingActive());
}

TEST(TCPConnection, GreetingAndLastReplyAreOfTheDescendantsReplyClass) {
  class TMyReply : public TOvReplyRFC {
  public:
    using TOvReplyRFC::TOvReplyRFC;
  };
  class TMyConnection : public TOvTCPConnection {
  protected:
    // In C++ a virtual call made from the base constructor does not reach this override, so the
    // replies cannot be created there and still be of this class.
    const TOvReplyClass* GetReplyClass() const override { return TOvReplyClass::Of<TMyReply>(); }
  };
  TMyConnection connection;
  EXPECT_NE(dynamic_cast<TMyReply*>(connection.Greeting()), nullptr);
  EXPECT_NE(dynamic_cast<TMyReply*>(connection.LastCmdResult()), nullptr);
  TOvReplyRFC greeting;
  greeting.SetReply(220, "hello");
  connection.SetGreeting(&greeting);
  EXPECT_EQ(connection.Greeting()->Code(), "220");
  // Assigning a greeting copies its content into the connection's own reply, so the local object
  // stays the caller's and may go away.
  EXPECT_NE(connection.Greeting(), &greeting);
}

TEST(TCPConnection, DestroyingFreesTheManagedHandlerWithoutDisconnecting) {
  class TWatcher : public TComponent {
  public:
    bool Gone = false;
    void Notification(TComponent* /*AComponent*/, TOperation AOperation) override {
      // Once set, the flag stays set, so a later notification of another kind cannot hide the
      // removal.
      Gone = Gone || AOperation == TOperation::opRemove;
    }
  };
  // The watcher and the statuses are declared outside the block because both are used while the
  // connection is being destroyed and are checked afterwards.
  TWatcher watcher;
  std::vector<TOvStatus> statuses;
  {
    TOvTCPConnection connection;
    connection.OnStatus = [&](TObject*, TOvStatus AStatus, const std::string&) { statuses.push_back(AStatus); };
    connection.CreateIOHandler();
    // Registers the watcher to be told when the handler is destroyed, since the pointer itself
    // cannot be checked after that.
    watcher.FreeNotification(connection.IOHandler());
    connection.IOHandler()->Open();
  }
  EXPECT_TRUE(watcher.Gone);
  // Disconnect would have reported its statuses for an open handler, so an empty list shows that
  // the destructor did not go through it.
  EXPECT_TRUE(statuses.empty());
}

}  // namespace
}  // namespace ovry
