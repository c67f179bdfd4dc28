// The command server on loopback, seen from plain clients: greeting, dispatch, the help listing,
// unknown commands, failures, the connection limit, and many clients arriving at once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ovry/servers/OvCmdTCPServer.h"
#include "ovry/servers/OvServerErrors.h"
#include "tests/servers/ServerTestSupport.h"

namespace ovry::test {
namespace {

using test::TLoopbackClient;

// A command server on 127.0.0.1 with a free port, not yet active.
class CmdTCPServer : public ::testing::Test {
protected:
  CmdTCPServer() { Server->Bindings()->Add()->SetIP("127.0.0.1"); }
  ~CmdTCPServer() override { Server->SetActive(false); }

  TOvCommandHandler* Add(const std::string& ACommand, TOvCommandEvent AOnCommand = {}) {
    TOvCommandHandler* handler = Server->CommandHandlers()->Add();
    handler->SetCommand(ACommand);
    handler->OnCommand = std::move(AOnCommand);
    return handler;
  }

  // Starts the server and connects AClient; the greeting is left unread.
  void Connect(TLoopbackClient& AClient) {
    if (!Server->Active()) {
      Server->SetActive(true);
    }
    ASSERT_TRUE(AClient.Connect("127.0.0.1", PortOf(*Server)));
  }

  static std::string Line(TLoopbackClient& AClient) {
    std::string line;
    EXPECT_TRUE(AClient.ReadLine(line));
    return line;
  }

  static std::vector<std::string> Lines(TLoopbackClient& AClient, size_t ACount) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < ACount; ++i) {
      lines.push_back(Line(AClient));
    }
    return lines;
  }

  std::unique_ptr<TOvCmdTCPServer> Server = std::make_unique<TOvCmdTCPServer>();
};

TEST_F(CmdTCPServer, GreetsDispatchesAndAnswersUnknownLines) {
  Add("NOOP");
  Add("ECHO", [](TOvCommand* ACommand) { ACommand->Reply()->SetReply(250, ACommand->UnparsedParams()); });
  Add("FAIL", [](TOvCommand*) { throw std::runtime_error("it broke"); });
  TOvCommandHandler* quit = Add("QUIT");
  quit->NormalReply()->SetReply(221, "bye");
  quit->SetDisconnect(true);
  TLoopbackClient client;
  Connect(client);
  EXPECT_EQ(Line(client), "200 Welcome");

  ASSERT_TRUE(client.Send("\r\n\r\nnoop\r\n"));  // empty lines get no reply
  EXPECT_EQ(Line(client), "200 Ok");
  ASSERT_TRUE(client.Send("FOO x\r\nECHO a b\r\nFAIL\r\n"));
  EXPECT_EQ(Lines(client, 4), (std::vector<std::string>{"400-Unknown Command", "400 FOO x", "250 a b", "500 it broke"}));
  ASSERT_TRUE(client.Send("QUIT\r\n"));
  EXPECT_EQ(Line(client), "221 bye");
  EXPECT_TRUE(client.WaitForClose());
}

// A line beyond the connection's maximum is answered with the exception reply and the message,
// and the connection ends: the rest of the line cannot be told from a next command.
TEST_F(CmdTCPServer, ALineTooLongIsAnsweredBeforeTheConnectionEnds) {
  Add("NOOP");
  Server->OnConnect = [](TOvContext* AContext) { AContext->Connection()->IOHandler()->SetMaxLineLength(16); };
  TLoopbackClient client;
  Connect(client);
  EXPECT_EQ(Line(client), "200 Welcome");
  ASSERT_TRUE(client.Send("NOOP\r\n" + std::string(40, 'x') + "\r\nNOOP\r\n"));
  EXPECT_EQ(Lines(client, 2), (std::vector<std::string>{"200 Ok", "500 Max line length exceeded."}));
  EXPECT_TRUE(client.WaitForClose());
}

TEST_F(CmdTCPServer, HelpListsTheVisibleCommandsSortedWithoutRegardToCase) {
  TOvCommandHandler* beta = Add("beta");
  beta->Description()->Add("b1");
  beta->Description()->Add("b2");
  Add("Alpha")->SetHelpSuperScript(" <x>");
  Add("secret")->SetHelpVisible(false);
  TLoopbackClient client;
  Connect(client);
  Line(client);
  ASSERT_TRUE(client.Send("help\r\n"));
  EXPECT_EQ(Lines(client, 11),
            (std::vector<std::string>{"100 Help follows", "Alpha <x>", "", "beta", "  b1", "  b2", "", "Help",
                                      "  Displays commands that the servers supports.", "", "."}));

  // Handlers added after the first start are not listed, and a second start adds no second help.
  Server->SetActive(false);
  Add("gamma");
  const int32_t count = Server->CommandHandlers()->Count();
  TLoopbackClient again;
  Connect(again);
  EXPECT_EQ(Server->CommandHandlers()->Count(), count);
  Line(again);
  ASSERT_TRUE(again.Send("HELP\r\n"));
  EXPECT_EQ(Lines(again, 11)[1], "Alpha <x>");
}

TEST_F(CmdTCPServer, AHelpReplyWithoutCodeMeansNoHelpCommand) {
  Add("NOOP");
  Server->HelpReply()->SetCode("");
  TLoopbackClient client;
  Connect(client);
  Line(client);
  ASSERT_TRUE(client.Send("HELP\r\n"));
  EXPECT_EQ(Lines(client, 2), (std::vector<std::string>{"400-Unknown Command", "400 HELP"}));
}

TEST_F(CmdTCPServer, AClearedGreetingGetsTheDefaultTextOfItsCode) {
  Server->Greeting()->Text()->Clear();
  TLoopbackClient client;
  Connect(client);
  EXPECT_EQ(Line(client), "200 Ok");
  EXPECT_EQ(Server->Greeting()->Text()->Count(), 0);  // the server's own greeting is not written
}

TEST_F(CmdTCPServer, ARewrittenLineIsWhatTheUnknownReplyQuotes) {
  std::atomic<int> after{0};
  Server->OnBeforeCommandHandler = [](TOvCmdTCPServer*, std::string& AData, TOvContext*) { AData = "[" + AData + "]"; };
  Server->OnAfterCommandHandler = [&](TOvCmdTCPServer*, TOvContext*) { ++after; };
  TLoopbackClient client;
  Connect(client);
  Line(client);
  ASSERT_TRUE(client.Send("FOO\r\n"));
  EXPECT_EQ(Lines(client, 2), (std::vector<std::string>{"400-Unknown Command", "400 [FOO]"}));
  EXPECT_EQ(after, 1);
}

TEST_F(CmdTCPServer, AClientBeyondMaxConnectionsIsToldAndClosed) {
  Server->SetMaxConnections(1);
  std::atomic<int> connects{0};
  std::atomic<int> listenErrors{0};
  Server->OnConnect = [&](TOvContext*) { ++connects; };
  Server->OnListenException = [&](TOvListenerThread*, const std::exception&) { ++listenErrors; };
  TLoopbackClient first;
  Connect(first);
  EXPECT_EQ(Line(first), "200 Welcome");
  TLoopbackClient second;
  Connect(second);
  EXPECT_EQ(Line(second), "300 Too many connections. Try again later.");
  EXPECT_TRUE(second.WaitForClose());

  // A refused client that leaves at once is no failure of the listener.
  TLoopbackClient rude;
  Connect(rude);
  rude.Reset();
  TLoopbackClient third;
  Connect(third);
  EXPECT_EQ(Line(third), "300 Too many connections. Try again later.");
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(listenErrors, 0);
}

TEST_F(CmdTCPServer, AnEmptyTableNeedsOnExecuteOnceItsSetUpHasRun) {
  Server->HelpReply()->SetCode("");
  Server->SetActive(true);  // the first start is allowed
  Server->SetActive(false);
  EXPECT_THROW(Server->SetActive(true), EOvTCPNoOnExecute);
  EXPECT_FALSE(Server->Active());
}

// A descendant's reply factory and reply-text table are the ones used, although the base makes
// its replies itself.
class TMyCmdServer : public TOvCmdTCPServer {
protected:
  std::unique_ptr<TOvReply> CreateGreeting() override {
    std::unique_ptr<TOvReply> reply = TOvCmdTCPServer::CreateGreeting();
    reply->SetReply(220, "");
    return reply;
  }
};

TEST_F(CmdTCPServer, ADescendantsFactoriesAreSeen) {
  Server = std::make_unique<TMyCmdServer>();
  Server->Bindings()->Add()->SetIP("127.0.0.1");
  Server->ReplyTexts()->Add(220, "custom ready");
  TLoopbackClient client;
  Connect(client);
  EXPECT_EQ(Line(client), "220 custom ready");
}

// Clients that arrive together are greeted and helped on many context threads at once; nothing of
// the shared replies or of the help listing is written meanwhile (ThreadSanitizer watches this).
TEST_F(CmdTCPServer, ManyClientsAtOnceGetTheSameGreetingAndHelp) {
  Server->Greeting()->Text()->Clear();
  Add("NOOP")->Description()->Add("does nothing");
  Server->SetActive(true);
  constexpr int Clients = 16;
  std::vector<std::vector<std::string>> seen(Clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < Clients; ++i) {
    threads.emplace_back([&, i] {
      TLoopbackClient client;
      if (!client.Connect("127.0.0.1", PortOf(*Server)) || !client.Send("HELP\r\n")) {
        return;
      }
      std::string line;
      for (int n = 0; n < 9 && client.ReadLine(line); ++n) {
        seen[i].push_back(line);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const std::vector<std::string> expected = {"200 Ok",   "100 Help follows", "Help", "  Displays commands that the servers supports.", "",
                                             "NOOP", "  does nothing", "", "."};
  for (int i = 0; i < Clients; ++i) {
    EXPECT_EQ(seen[i], expected) << i;
  }
}

}  // namespace
}  // namespace ovry::test
