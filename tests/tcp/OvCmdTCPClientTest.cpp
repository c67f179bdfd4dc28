// The command client against a loopback server that this test drives by hand: commands sent by
// the server run on the listening thread and are answered; the host thread writes at the same
// time; the server closes, or a handler, the host or the destructor ends the connection.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ovry/iohandlers/OvIOHandlerStack.h"
#include "ovry/platform/OvStack.h"
#include "ovry/tcp/OvCmdTCPClient.h"
#include "ovry/threads/OvThread.h"
#include "tests/support/SocketFixtures.h"
#include "tests/support/ThreadsTestSupport.h"

namespace ovry {
namespace {

using test::LoopbackListener;
using test::TStackSocket;

// The server's end of one connection: lines in and out with bounded waits.
class TServerEnd {
public:
  explicit TServerEnd(TStackSocket ASocket) : FSocket(std::move(ASocket)) {}

  void Send(const std::string& AText) {
    size_t done = 0;
    while (done < AText.size()) {
      const ssize_t sent = ::send(FSocket.Handle(), AText.data() + done, AText.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(sent, 0);
      done += static_cast<size_t>(sent);
    }
  }

  // One line without CR LF; false on time-out or close.
  bool ReadLine(std::string& VLine, int ATimeoutMS = 10000) {
    for (;;) {
      const size_t lf = FPending.find('\n');
      if (lf != std::string::npos) {
        VLine = FPending.substr(0, lf > 0 && FPending[lf - 1] == '\r' ? lf - 1 : lf);
        FPending.erase(0, lf + 1);
        return true;
      }
      if (!Receive(ATimeoutMS)) {
        return false;
      }
    }
  }

  // True when the client closes before ATimeoutMS; bytes that came first are dropped.
  bool WaitForClose(int ATimeoutMS = 10000) {
    while (Receive(ATimeoutMS)) {
      FPending.clear();
    }
    return FClosed;
  }

  int Handle() const { return FSocket.Handle(); }
  // Ends the connection with a reset (linger 0), so that the client's next send fails.
  void Reset() {
    const linger hard{1, 0};
    ::setsockopt(FSocket.Handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::shutdown(FSocket.Handle(), SHUT_RD);
    FSocket = TStackSocket();
  }

  // Nothing arrives within ATimeoutMS.
  bool Silent(int ATimeoutMS) { return FPending.empty() && !Receive(ATimeoutMS) && !FClosed; }

private:
  bool Receive(int ATimeoutMS) {
    pollfd wait{FSocket.Handle(), POLLIN, 0};
    if (::poll(&wait, 1, ATimeoutMS) <= 0) {
      return false;
    }
    char buffer[4096];
    const ssize_t count = ::recv(FSocket.Handle(), buffer, sizeof buffer, 0);
    if (count <= 0) {
      FClosed = true;
      return false;
    }
    FPending.append(buffer, static_cast<size_t>(count));
    return true;
  }

  TStackSocket FSocket;
  std::string FPending;
  bool FClosed = false;
};

// A listener, a client connected to it and the server's end of that connection.
class CmdTCPClient : public ::testing::Test {
protected:
  void Connect(TOvCmdTCPClient& AClient) {
    AClient.SetHost("127.0.0.1");
    AClient.SetPort(FListener.Port());
    AClient.Connect();
    std::string ip;
    uint16_t port = 0;
    Server = std::make_unique<TServerEnd>(TStackSocket(GStack->Accept(FListener.Handle(), ip, port)));
  }

  TOvCommandHandler* Add(TOvCmdTCPClient& AClient, const std::string& ACommand, TOvCommandEvent AOnCommand = {}) {
    TOvCommandHandler* handler = AClient.CommandHandlers()->Add();
    handler->SetCommand(ACommand);
    handler->OnCommand = std::move(AOnCommand);
    return handler;
  }

  std::string Line() {
    std::string line;
    EXPECT_TRUE(Server->ReadLine(line));
    return line;
  }

  TStackSocket FListener = LoopbackListener(TOvIPVersion::verIPv4);
  std::unique_ptr<TServerEnd> Server;
};

TEST_F(CmdTCPClient, AnswersServerCommandsOnTheListeningThreadAndIgnoresOthers) {
  TOvCmdTCPClient client;
  std::atomic<bool> onListeningThread{false};
  const std::thread::id host = std::this_thread::get_id();
  Add(client, "PING", [&](TOvCommand*) { onListeningThread = std::this_thread::get_id() != host; });
  Add(client, "ECHO", [](TOvCommand* ACommand) { ACommand->Reply()->SetReply(250, ACommand->UnparsedParams()); });
  Add(client, "FAIL", [](TOvCommand*) { throw Exception("it broke"); });
  Connect(client);

  Server->Send("NOPE\r\nPING\r\n");
  EXPECT_EQ(Line(), "200");  // no table of default texts: the bare code
  EXPECT_TRUE(onListeningThread);
  Server->Send("\r\necho a b\r\nFAIL\r\n");
  EXPECT_EQ(Line(), "250 a b");
  EXPECT_EQ(Line(), "500 it broke");
  EXPECT_TRUE(Server->Silent(200));
  EXPECT_TRUE(client.Connected());
}

TEST_F(CmdTCPClient, TheListeningThreadEndsWhenTheServerCloses) {
  TOvCmdTCPClient client;
  Connect(client);
  Server.reset();
  ASSERT_TRUE(client.ListeningThread()->WaitForEnd(10000));
  EXPECT_FALSE(client.Connected());
  const auto start = std::chrono::steady_clock::now();
  client.Disconnect();
  EXPECT_EQ(client.ListeningThread(), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // The client connects again with a new listening thread.
  Add(client, "PING");
  Connect(client);
  Server->Send("PING\r\n");
  EXPECT_EQ(Line(), "200");
}

TEST_F(CmdTCPClient, AHandlerThatDisconnectsEndsTheConnectionWithoutDeadlock) {
  const int32_t threadsBefore = GThreadCount().Value();
  {
    TOvCmdTCPClient client;
    TOvCommandHandler* bye = Add(client, "BYE");
    bye->NormalReply()->SetReply(221, "bye");
    bye->SetDisconnect(true);
    Connect(client);
    Server->Send("BYE\r\n");
    EXPECT_EQ(Line(), "221 bye");
    EXPECT_TRUE(Server->WaitForClose());
    ASSERT_TRUE(client.ListeningThread()->WaitForEnd(10000));
    EXPECT_FALSE(client.Connected());
  }
  EXPECT_EQ(GThreadCount().Value(), threadsBefore);
}

TEST_F(CmdTCPClient, DestroyingAConnectedClientStopsItsListeningThreadFirst) {
  const int32_t threadsBefore = GThreadCount().Value();
  {
    TOvCmdTCPClient client;
    Connect(client);
    EXPECT_EQ(GThreadCount().Value(), threadsBefore + 1);
  }
  EXPECT_EQ(GThreadCount().Value(), threadsBefore);
  EXPECT_TRUE(Server->WaitForClose());
}

// A slice of the listening read that passes without a line is no empty command.
TEST_F(CmdTCPClient, AReadTimeOutDispatchesNothing) {
  TOvCmdTCPClient client;
  client.SetReadTimeout(20);
  std::atomic<int> lines{0};
  Add(client, "", [&](TOvCommand*) { ++lines; })->SetCmdDelimiter(0);
  Connect(client);
  EXPECT_TRUE(Server->Silent(500));
  EXPECT_EQ(lines, 0);
  Server->Send("X\r\n");
  EXPECT_EQ(Line(), "200");
  EXPECT_EQ(lines, 1);
}

// The host writes lines of its own while the listening thread answers the server with
// multi-line replies: every line arrives whole, no reply is torn apart, nothing is lost; with the
// client's own handler and with one the host assigned.
TEST_F(CmdTCPClient, HostWritesAndHandlerRepliesDoNotInterleave) {
  for (const bool assigned : {false, true}) {
    SCOPED_TRACE(assigned ? "a handler the host assigned" : "the client's own handler");
    TOvIOHandlerStack own;
    TOvCmdTCPClient client;
    if (assigned) {
      client.SetIOHandler(&own);
    }
    Add(client, "Q", [](TOvCommand* ACommand) { ACommand->Reply()->SetReply(250, "one\ntwo\nthree"); });
    Connect(client);
    constexpr int Commands = 300;
    constexpr int HostLines = 3000;
    std::thread host([&] {
      for (int i = 0; i < HostLines; ++i) {
        client.IOHandler()->WriteLn("HOST " + std::to_string(i));
      }
    });
    std::thread commands([&] {
      for (int i = 0; i < Commands; ++i) {
        Server->Send("Q\r\n");
      }
    });
    int replies = 0;
    int hostLines = 0;
    std::string line;
    while ((replies < Commands || hostLines < HostLines) && Server->ReadLine(line)) {
      if (line.rfind("HOST ", 0) == 0) {
        EXPECT_EQ(line, "HOST " + std::to_string(hostLines));
        ++hostLines;
        continue;
      }
      EXPECT_EQ(line, "250-one");
      EXPECT_TRUE(Server->ReadLine(line));
      EXPECT_EQ(line, "250-two");
      EXPECT_TRUE(Server->ReadLine(line));
      EXPECT_EQ(line, "250 three");
      ++replies;
    }
    host.join();
    commands.join();
    EXPECT_EQ(replies, Commands);
    EXPECT_EQ(hostLines, HostLines);
    client.Disconnect();
  }
}

// The host closes the connection while the listening thread reads it, by Close or through a
// write that fails on a connection the server reset: the close leaves the input buffer to the
// reader (no receive into freed storage, no unsynchronised access; the sanitizers check that),
// and the listening thread ends.
TEST_F(CmdTCPClient, AHostSideCloseWhileTheListeningThreadReadsEndsIt) {
  for (const bool byWriteFailure : {false, true}) {
    for (const bool assigned : {false, true}) {
      SCOPED_TRACE(std::string(byWriteFailure ? "a failed write" : "Close") + (assigned ? ", assigned handler" : ""));
      TOvIOHandlerStack own;
      TOvCmdTCPClient client;
      if (assigned) {
        client.SetIOHandler(&own);
      }
      std::atomic<int> commands{0};
      Add(client, "N", [&](TOvCommand*) { ++commands; });
      Connect(client);
      std::atomic<bool> flooding{true};
      std::thread server([&] {
        const std::string lines = [] {
          std::string text;
          for (int i = 0; i < 200; ++i) {
            text += "N " + std::to_string(i) + "\r\n";
          }
          return text;
        }();
        while (flooding) {
          const ssize_t sent = ::send(Server->Handle(), lines.data(), lines.size(), MSG_NOSIGNAL);
          if (sent <= 0) {
            break;
          }
        }
      });
      EXPECT_TRUE(test::WaitUntil([&] { return commands.load() > 100; }));  // the listening thread reads
      if (byWriteFailure) {
        flooding = false;
        server.join();
        Server->Reset();
        try {
          for (int i = 0; i < 100000; ++i) {
            client.IOHandler()->WriteLn("HOST " + std::to_string(i));
          }
        } catch (const std::exception&) {
          // the reset: the write closed the handler
        }
      } else {
        client.IOHandler()->Close();
      }
      EXPECT_TRUE(test::WaitUntil([&] { return !client.Connected(); }));
      flooding = false;
      if (server.joinable()) {
        server.join();
      }
      Server.reset();
      client.Disconnect();
    }
  }
}

// The host asks Connected again and again while the server sends: the listening thread stays the
// only reader, so every command arrives, in order.
TEST_F(CmdTCPClient, ConnectedOnTheHostDoesNotReadTheSocket) {
  TOvCmdTCPClient client;
  constexpr int Commands = 2000;
  std::mutex lock;
  std::condition_variable done;
  std::vector<std::string> seen;
  Add(client, "N", [&](TOvCommand* ACommand) {
    std::lock_guard guard(lock);
    seen.push_back(ACommand->UnparsedParams());
    done.notify_all();
  });
  Connect(client);
  std::thread sender([&] {
    for (int i = 0; i < Commands; ++i) {
      Server->Send("N " + std::to_string(i) + "\r\n");
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool all = false;
  while (!all && std::chrono::steady_clock::now() < deadline) {
    EXPECT_TRUE(client.Connected());
    std::lock_guard guard(lock);
    all = seen.size() == Commands;
  }
  sender.join();
  ASSERT_EQ(seen.size(), size_t(Commands));
  for (int i = 0; i < Commands; ++i) {
    ASSERT_EQ(seen[i], std::to_string(i));
  }
}

// A client whose goodbye reads the server's answer: it only gets it when the listening thread,
// which would otherwise take the answer as a command, is gone before the goodbye.
class TQuitClient : public TOvCmdTCPClient {
public:
  using TOvCmdTCPClient::TOvCmdTCPClient;
  int16_t QuitReply = 0;

protected:
  void DisconnectNotifyPeer() override { QuitReply = SendCmd("QUIT", 221); }
};

TEST_F(CmdTCPClient, DisconnectEndsTheListeningThreadBeforeTheGoodbye) {
  TQuitClient client;
  Connect(client);
  std::thread server([&] {
    std::string line;
    if (Server->ReadLine(line) && line == "QUIT") {
      Server->Send("221 bye\r\n");
    }
  });
  client.Disconnect();
  server.join();
  EXPECT_EQ(client.QuitReply, 221);
  EXPECT_EQ(client.ListeningThread(), nullptr);
  EXPECT_TRUE(Server->WaitForClose());
}

// A handler that waits on the socket is woken by the disconnect, which closes the socket under it.
TEST_F(CmdTCPClient, DisconnectWakesAHandlerThatBlocksOnTheSocket) {
  TOvCmdTCPClient client;
  std::atomic<bool> waiting{false};
  Add(client, "WAIT", [&](TOvCommand* ACommand) {
    waiting = true;
    ACommand->Context()->Connection()->IOHandler()->ReadLn();  // the server sends nothing more
  });
  Connect(client);
  Server->Send("WAIT\r\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!waiting && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(waiting);
  const auto start = std::chrono::steady_clock::now();
  client.Disconnect();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(client.ListeningThread(), nullptr);
  EXPECT_FALSE(client.Connected());
}

}  // namespace
}  // namespace ovry
