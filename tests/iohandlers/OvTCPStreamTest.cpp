// The TCP stream over a loopback connection: reads that return what is there, at the offset
// given, and 0 at the peer's close; writes through a threshold, Flush and the destructor.
#include <gtest/gtest.h>

#include <string>

#include "ovry/core/OvExceptionCore.h"
#include "ovry/iohandlers/OvTCPStream.h"
#include "ovry/platform/OvException.h"
#include "ovry/rtl/Exception.h"
#include "ovry/platform/OvStack.h"
#include "ovry/tcp/OvTCPClient.h"
#include "tests/support/SocketFixtures.h"

namespace ovry {
namespace {

using test::TStackSocket;

// A TCP stream whose byte-array read can be called with an offset.
class TOffsetTCPStream : public TOvTCPStream {
public:
  using TOvTCPStream::OvRead;
  using TOvTCPStream::TOvTCPStream;
};

struct TLoopbackConnection {
  explicit TLoopbackConnection(TOvIPVersion AIPVersion) : Listener(test::LoopbackListener(AIPVersion)) {
    Client.SetIPVersion(AIPVersion);
    Client.SetHost(test::LoopbackIP(AIPVersion));
    Client.SetPort(Listener.Port());
    Client.SetReadTimeout(10000);
    Client.Connect();
    std::string ip;
    uint16_t port = 0;
    Peer = TStackSocket(GStack->Accept(Listener.Handle(), ip, port));
  }
  void PeerSends(const std::string& AText) const {
    const TOvBytes bytes(AText.begin(), AText.end());
    ASSERT_EQ(GStack->Send(Peer.Handle(), bytes), static_cast<int32_t>(bytes.size()));
  }
  std::string PeerReceives(size_t ACount) const {
    std::string text;
    while (text.size() < ACount) {
      TOvBytes buffer(ACount - text.size());
      const int32_t count = GStack->Receive(Peer.Handle(), buffer);
      if (count <= 0) {
        break;
      }
      text.append(buffer.begin(), buffer.begin() + count);
    }
    return text;
  }
  TStackSocket Listener;
  TOvTCPClient Client;
  TStackSocket Peer;
};

TEST(TCPStream, ReadsWhatIsThereAtTheOffsetAndZeroAtThePeersClose) {
  for (const TOvIPVersion version : {TOvIPVersion::verIPv4, TOvIPVersion::verIPv6}) {
    TLoopbackConnection connection(version);
    TOffsetTCPStream stream(&connection.Client);
    connection.PeerSends("hello");
    TOvBytes buffer(200, '.');
    // Less than asked for comes back at once: the peer sent 5 bytes and waits.
    EXPECT_EQ(stream.OvRead(buffer, 100, 50), 5);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 100), std::string(100, '.'));
    EXPECT_EQ(std::string(buffer.begin() + 100, buffer.begin() + 106), "hello.");
    connection.PeerSends("tail");
    char text[16] = {};
    EXPECT_EQ(stream.Read(text, 2), 2);
    connection.Peer = TStackSocket();  // the peer closes: the rest is still read, then 0
    EXPECT_EQ(stream.Read(text + 2, sizeof(text) - 2), 2);
    EXPECT_EQ(std::string(text), "tail");
    EXPECT_EQ(stream.Read(text, sizeof(text)), 0);
  }
}

TEST(TCPStream, HasNoPositionOrSize) {
  TLoopbackConnection connection(TOvIPVersion::verIPv4);
  TOvTCPStream stream(&connection.Client);
  EXPECT_EQ(stream.Seek(100, TSeekOrigin::soFromBeginning), 0);
  EXPECT_EQ(stream.Position(), 0);
  EXPECT_THROW(stream.Size(), EStreamError);
  TMemoryStream copy;
  EXPECT_THROW(copy.CopyFrom(stream, 0), EStreamError);  // a copy of "everything" fails clearly
}

TEST(TCPStream, WritesThroughOrInPiecesOfTheThresholdAndFlushesTheRest) {
  TLoopbackConnection connection(TOvIPVersion::verIPv4);
  {
    TOvTCPStream direct(&connection.Client);
    direct.WriteBuffer("abc", 3);
    EXPECT_EQ(connection.PeerReceives(3), "abc");
  }
  {
    TOvTCPStream buffered(&connection.Client, 4);
    buffered.WriteBuffer("0123456789", 10);
    EXPECT_EQ(connection.PeerReceives(8), "01234567");
    EXPECT_TRUE(connection.Client.IOHandler()->WriteBufferingActive());
    buffered.Flush();
    EXPECT_EQ(connection.PeerReceives(2), "89");
    buffered.WriteBuffer("xyz", 3);  // buffering again; the destructor sends it
  }
  EXPECT_EQ(connection.PeerReceives(3), "xyz");
  EXPECT_FALSE(connection.Client.IOHandler()->WriteBufferingActive());
}

TEST(TCPStream, OutlivingItsConnectionOrItsPeerNeverRaisesFromTheDestructor) {
  auto connection = std::make_unique<TLoopbackConnection>(TOvIPVersion::verIPv4);
  auto stream = std::make_unique<TOvTCPStream>(&connection->Client, 1000);
  stream->WriteBuffer("queued", 6);
  connection.reset();  // the connection goes first: the stream forgets it
  EXPECT_EQ(stream->Connection(), nullptr);
  EXPECT_THROW(stream->WriteBuffer("x", 1), EOvNotConnected);
  stream.reset();

  TLoopbackConnection closed(TOvIPVersion::verIPv4);
  {
    TOvTCPStream buffered(&closed.Client, 1000);
    buffered.WriteBuffer("queued", 6);
    closed.Client.Disconnect();
  }  // not connected any more: nothing is sent, nothing raised
}

}  // namespace
}  // namespace ovry
