// Command handlers on a connection whose transport is scripted: matching, parameters, replies,
// responses and disconnects, as the peer sees them on the wire.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ovry/rtl/Exception.h"
#include "ovry/servers/OvCommandHandlers.h"
#include "ovry/tcp/OvReplyRFC.h"
#include "ovry/tcp/OvTCPConnection.h"
#include "ovry/threads/OvContext.h"
#include "tests/support/ScriptedIOHandler.h"

namespace ovry {
namespace {

// Runs a table of command handlers against a real connection whose transport only records what is
// written, so no socket or second thread is involved. A test registers handlers with Add, pushes
// lines through Handle, and then compares either values captured by the callbacks or the exact
// bytes returned by Sent. All handlers of one test share the same table, context and reply
// objects, and they accumulate until the test ends, since gtest builds a fresh fixture per test.
// Steps that close the connection stand last in their tests, because the transport is not
// reopened.
class CommandHandlers : public ::testing::Test {
protected:
  CommandHandlers() {
    auto* connection = new TOvTCPConnection();
    H = new test::TScriptedIOHandler(connection);
    connection->SetIOHandler(H);
    // The transport starts open, so a later check that it is no longer open shows that a handler's
    // disconnect closed it.
    H->Open();
    Context = std::make_unique<TOvContext>(connection, nullptr, nullptr);
    // The code 500 reaches the wire in the failure cases below, but this text does not: the
    // message of the exception takes its place.
    ExceptionReply.SetReply(500, "Unknown Internal Error");
  }

  TOvCommandHandler* Add(const std::string& ACommand, TOvCommandEvent AOnCommand = {}) {
    TOvCommandHandler* handler = Handlers.Add();
    handler->SetCommand(ACommand);
    handler->OnCommand = std::move(AOnCommand);
    return handler;
  }

  // HandleCommand takes its line by reference and may change it. The by-value parameter lets tests
  // pass literals, and hides the rewritten line from them; a test that needs it calls
  // HandleCommand directly.
  bool Handle(std::string ALine) { return Handlers.HandleCommand(Context.get(), ALine); }

  // What the peer received since the last call.
  std::string Sent() {
    std::string text = H->SentText();
    // Clearing after the read keeps output of earlier lines out of the next comparison.
    H->ClearSent();
    return text;
  }

  TOvComponent Base;
  TOvRepliesRFC Texts{&Base};
  TOvReplyRFC ExceptionReply;
  // The table is given the addresses of the three members above, so they must be declared before
  // it: they are then built first and destroyed after it.
  TOvCommandHandlers Handlers{&Base, TOvReplyClass::Of<TOvReplyRFC>(), &Texts, &ExceptionReply};
  test::TScriptedIOHandler* H;  // owned by the connection
  std::unique_ptr<TOvContext> Context;
};

TEST_F(CommandHandlers, MatchesTheCommandWordAndSplitsOffTheParameters) {
  struct Seen {
    std::string handler;
    std::string unparsed;
  };
  std::vector<Seen> seen;
  const auto record = [&](const std::string& AName) {
    // The name is captured by copy because the callback outlives this call, while the vector is
    // captured by reference so that all callbacks fill the same one.
    return [&seen, AName](TOvCommand* ACommand) { seen.push_back({AName, ACommand->UnparsedParams()}); };
  };
  Add("HELP", record("HELP"));
  Add("HELPME", record("HELPME"));
  // Delimiter 0 turns the command into a plain prefix: "XYZ" matches X and leaves "YZ" as its
  // parameters.
  Add("X", record("X"))->SetCmdDelimiter(0);
  TOvCommandHandler* disabled = Add("OFF", record("OFF"));
  disabled->SetEnabled(false);

  struct Case {
    std::string line;
    bool handled;
    std::string handler;
    std::string unparsed;
  };
  // HELP is registered before HELPME, yet "helpme" must reach the latter: after the command word
  // the line has to end or continue with the delimiter, a space by default. "HELPS" fails for the
  // same reason. Letter case does not matter.
  const Case cases[] = {
      {"helpme", true, "HELPME", ""},
      {"help me", true, "HELP", "me"},
      {"HELP", true, "HELP", ""},
      {"HELPS", false, "", ""},
      {"XYZ", true, "X", "YZ"},
      {"x", true, "X", ""},
      {"OFF", false, "", ""},
      {"OFF now", false, "", ""},
  };
  for (const auto& c : cases) {
    // Starting each row empty makes the size check below prove that exactly one handler ran.
    seen.clear();
    EXPECT_EQ(Handle(c.line), c.handled) << c.line;
    if (c.handled) {
      ASSERT_EQ(seen.size(), 1u) << c.line;
      EXPECT_EQ(seen[0].handler, c.handler) << c.line;
      EXPECT_EQ(seen[0].unparsed, c.unparsed) << c.line;
    } else {
      EXPECT_TRUE(seen.empty()) << c.line;
    }
  }

  // An empty command word with no delimiter takes every line.
  TOvCommandHandler* any = Add("", record("ANY"));
  any->SetCmdDelimiter(0);
  seen.clear();
  EXPECT_TRUE(Handle("whatever comes"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].unparsed, "whatever comes");
}

TEST_F(CommandHandlers, SplitsParametersAtTheDelimiter) {
  std::vector<std::string> params;
  Add("B", [&](TOvCommand* ACommand) { params = ACommand->Params()->ToVector(); });
  TOvCommandHandler* comma = Add("C", [&](TOvCommand* ACommand) { params = ACommand->Params()->ToVector(); });
  comma->SetParamDelimiter(u',');
  TOvCommandHandler* unparsed = Add("U", [&](TOvCommand* ACommand) { params = ACommand->Params()->ToVector(); });
  unparsed->SetParseParams(false);

  // The doubled space yields no empty parameter between "one" and "two".
  Handle("B one  two three");
  EXPECT_EQ(params, (std::vector<std::string>{"one", "two", "three"}));
  // With a comma as delimiter, blanks around each piece are trimmed and the empty piece between
  // the two commas is dropped, leaving three parameters.
  Handle("C  a , b ,, c ");
  EXPECT_EQ(params, (std::vector<std::string>{"a", "b", "c"}));
  Handle("U one two");
  // The previous line left three entries here, so an empty vector also proves that the callback
  // ran.
  EXPECT_TRUE(params.empty());

  // A delimiter beyond ASCII stands in the line as its UTF-8 bytes.
  TOvCommandHandler* section = Add("S", [&](TOvCommand* ACommand) { params = ACommand->Params()->ToVector(); });
  section->SetCmdDelimiter(u'\u00a7');
  section->SetParamDelimiter(u'\u00a7');
  // A hex escape swallows every hex digit after it. These words start with "o" and "t", so they
  // are safe; a parameter starting with a to f or a digit would need a split literal.
  EXPECT_TRUE(Handle("S\xc2\xa7one\xc2\xa7two"));
  EXPECT_EQ(params, (std::vector<std::string>{"one", "two"}));
}

TEST_F(CommandHandlers, RepliesNormallyOrWithTheExceptionReply) {
  Add("OK");
  Add("TEXT", [](TOvCommand* ACommand) { ACommand->Reply()->SetReply(250, "done"); });
  Add("FAIL", [](TOvCommand*) { throw std::runtime_error("first\nsecond"); });
  TOvCommandHandler* own = Add("OWN", [](TOvCommand*) { throw std::runtime_error("bad"); });
  own->ExceptionReply()->SetReply(451, "");
  TOvCommandHandler* noCode = Add("NOCODE");
  // With its normal reply cleared, the handler has nothing to answer with. That raises an
  // exception inside the handling, which is then reported like one from a callback.
  noCode->NormalReply()->Clear();

  struct Case {
    std::string line;
    std::string wire;
  };
  const Case cases[] = {
      {"OK", "200 Ok\r\n"},  // the default text of 200 from the reply-text table
      {"TEXT", "250 done\r\n"},
      {"FAIL", "500-first\r\n500 second\r\n"},
      {"OWN", "451 bad\r\n"},
      {"NOCODE", "500 The command handler " + noCode->Name() + " has no normal reply code\r\n"},
  };
  for (const auto& c : cases) {
    // A line whose handler throws still counts as handled once the exception has been turned into
    // a reply.
    EXPECT_TRUE(Handle(c.line));
    EXPECT_EQ(Sent(), c.wire) << c.line;
  }
}

TEST_F(CommandHandlers, WithoutAnExceptionReplyTheExceptionPassesOn) {
  TOvCommandHandlers bare(&Base, TOvReplyClass::Of<TOvReplyRFC>(), nullptr, nullptr);
  TOvCommandHandler* handler = bare.Add();
  handler->SetCommand("FAIL");
  handler->OnCommand = [](TOvCommand*) { throw std::runtime_error("bad"); };
  std::string line = "FAIL";
  EXPECT_THROW(bare.HandleCommand(Context.get(), line), std::runtime_error);
  EXPECT_EQ(Sent(), "");

  // Without performed replies even an exception reply does not catch it; the disconnect still
  // happens.
  Handlers.SetPerformReplies(false);
  TOvCommandHandler* quit = Add("QUIT", [](TOvCommand*) { throw std::runtime_error("bad"); });
  quit->SetDisconnect(true);
  EXPECT_THROW(Handle("QUIT"), std::runtime_error);
  EXPECT_EQ(Sent(), "");
  EXPECT_FALSE(H->Opened());
}

TEST_F(CommandHandlers, ResponsesFollowTheReplyAndDisconnectComesLast) {
  TOvCommandHandler* list = Add("LIST");
  list->Response()->Add("a");
  // The leading dot is doubled on the wire, so the client cannot take this line for the single dot
  // that ends a response.
  list->Response()->Add(".hidden");
  Add("OWN", [](TOvCommand* ACommand) {
    // Turning off the reply suppresses "200 Ok" but not the response, which still follows whatever
    // the callback wrote itself.
    ACommand->SetPerformReply(false);
    ACommand->Context()->Connection()->IOHandler()->WriteLn("my own output");
    ACommand->Response()->Add("line");
  });
  // Without this flag an empty response sends nothing, as "OK" shows in the reply test; with it,
  // the terminating dot alone is sent.
  Add("EMPTY", [](TOvCommand* ACommand) { ACommand->SetSendEmptyResponse(true); });
  Add("EARLY", [](TOvCommand* ACommand) {
    ACommand->Reply()->SetReply(100, "early");
    // Sending by hand uses up the command's one reply, so the 250 set afterwards never reaches the
    // wire.
    ACommand->SendReply();
    ACommand->Reply()->SetReply(250, "late");
  });

  EXPECT_TRUE(Handle("LIST"));
  EXPECT_EQ(Sent(), "200 Ok\r\na\r\n..hidden\r\n.\r\n");
  EXPECT_TRUE(Handle("OWN"));
  EXPECT_EQ(Sent(), "my own output\r\nline\r\n.\r\n");
  EXPECT_TRUE(Handle("EMPTY"));
  EXPECT_EQ(Sent(), "200 Ok\r\n.\r\n");
  EXPECT_TRUE(Handle("EARLY"));
  EXPECT_EQ(Sent(), "100 early\r\n");

  TOvCommandHandler* quit = Add("QUIT");
  quit->NormalReply()->SetReply(221, "bye");
  quit->Response()->Add("last words");
  quit->SetDisconnect(true);
  EXPECT_TRUE(Handle("QUIT"));
  EXPECT_EQ(Sent(), "221 bye\r\nlast words\r\n.\r\n");
  EXPECT_FALSE(H->Opened());
}

TEST_F(CommandHandlers, TheEventsSeeEveryLineAndMayRewriteIt) {
  std::vector<std::string> seen;
  Add("NEW", [&](TOvCommand* ACommand) { seen.push_back(ACommand->RawLine()); });
  int after = 0;
  Handlers.OnBeforeCommandHandler = [&](TOvCommandHandlers*, std::string& AData, TOvContext*) {
    if (AData == "OLD") {
      AData = "NEW";
    }
  };
  Handlers.OnAfterCommandHandler = [&](TOvCommandHandlers*, TOvContext*) { ++after; };
  std::string line = "OLD";
  EXPECT_TRUE(Handlers.HandleCommand(Context.get(), line));
  // The rewrite is visible to the caller too, because the event works on the caller's string.
  EXPECT_EQ(line, "NEW");
  EXPECT_EQ(seen, std::vector<std::string>{"NEW"});
  EXPECT_FALSE(Handle("UNKNOWN"));
  Add("RAISE", [](TOvCommand*) { throw Exception("x"); })->ExceptionReply()->Clear();
  Handlers.SetPerformReplies(false);
  EXPECT_THROW(Handle("RAISE"), Exception);
  // The three are "OLD", "UNKNOWN" and "RAISE": the after event also fires when nothing matched
  // and when an exception passes through.
  EXPECT_EQ(after, 3);

  // A handler added while a line is being handled is not offered that line.
  Handlers.OnBeforeCommandHandler = [&](TOvCommandHandlers* ASender, std::string&, TOvContext*) {
    ASender->Add()->SetCommand("LATE");
  };
  EXPECT_FALSE(Handle("LATE"));

  // One that removes handlers leaves nothing to match, and no index beyond the table is read.
  Handlers.OnBeforeCommandHandler = [&](TOvCommandHandlers* ASender, std::string&, TOvContext*) { ASender->Clear(); };
  // "NEW" matched earlier in this test, so the failure here comes from the emptied table.
  EXPECT_FALSE(Handle("NEW"));
}

// Adds no behaviour; it exists for its class name, from which the default name of an item is
// built. The inherited constructors let the table create it.
class TMyHandler : public TOvCommandHandler {
public:
  using TOvCommandHandler::TOvCommandHandler;
};

TEST_F(CommandHandlers, NamesDefaultsAndCopies) {
  TOvCommandHandler* first = Add("A");
  EXPECT_EQ(first->Name(), "TOvCommandHandler" + std::to_string(first->ID()));
  EXPECT_TRUE(first->NameIs("tovcommandhandler" + std::to_string(first->ID())));
  EXPECT_EQ(first->DisplayName(), "A");
  first->SetCommand("");
  EXPECT_EQ(first->DisplayName(), first->Name());

  TOvCommandHandlers mine(&Base, TOvReplyClass::Of<TOvReplyRFC>(), &Texts, nullptr,
                          TOvCommandHandlerClass::Of<TMyHandler>());
  TOvCommandHandler* item = mine.Add();
  EXPECT_EQ(item->Name(), "TMyHandler" + std::to_string(item->ID()));
  // The item class parameter accepts a class reference of any collection item, so a reply class
  // compiles here and is rejected when the table is constructed.
  EXPECT_THROW(TOvCommandHandlers(&Base, TOvReplyClass::Of<TOvReplyRFC>(), nullptr, nullptr,
                                  TCollectionItemClass::Of<TOvReplyRFC>()),
               EOvException);

  // Defaults without a collection: an RFC normal reply of code 200, an exception reply without.
  TOvCommandHandler alone;
  EXPECT_EQ(alone.NormalReply()->Code(), "200");
  EXPECT_EQ(alone.ExceptionReply()->Code(), "");
  EXPECT_TRUE(alone.ParseParams() && alone.Enabled() && alone.HelpVisible() && !alone.Disconnect());
  EXPECT_EQ(alone.CmdDelimiter(), u' ');

  // Copying a table copies every handler's settings.
  TOvCommandHandler* source = Add("COPY", [](TOvCommand* ACommand) { ACommand->Reply()->SetReply(250, "copied"); });
  // Settings are moved away from their defaults so that a copy which skipped one of them would
  // fail a check below.
  source->SetName("copier");
  source->Description()->Add("copies");
  source->NormalReply()->SetReply(250, "");
  source->SetDisconnect(true);
  source->SetCmdDelimiter(u':');
  TOvCommandHandlers copy(&Base, TOvReplyClass::Of<TOvReplyRFC>(), &Texts, nullptr);
  copy.Assign(&Handlers);
  ASSERT_EQ(copy.Count(), Handlers.Count());
  // The copy keeps the order of the source. The table holds two handlers at this point, so the
  // last index, 1, is "COPY".
  TOvCommandHandler* copied = copy.Items(copy.Count() - 1);
  EXPECT_EQ(copied->Name(), "copier");
  EXPECT_EQ(copied->Command(), "COPY");
  EXPECT_EQ(copied->Description()->ToVector(), std::vector<std::string>{"copies"});
  EXPECT_EQ(copied->NormalReply()->Code(), "250");
  EXPECT_TRUE(copied->Disconnect());
  EXPECT_EQ(copied->CmdDelimiter(), u':');
  EXPECT_TRUE(static_cast<bool>(copied->OnCommand));
}

}  // namespace
}  // namespace ovry
