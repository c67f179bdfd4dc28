// The stream I/O handler: reading a receive stream to its end as a peer's close, writing into the
// send stream, and who frees the streams.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ovry/iohandlers/OvIOHandlerStream.h"
#include "ovry/platform/OvException.h"
#include "ovry/rtl/Streams.h"

namespace ovry {
namespace {

std::unique_ptr<TMemoryStream> StreamOf(const std::string& AText) {
  auto stream = std::make_unique<TMemoryStream>();
  stream->Write(AText.data(), static_cast<int64_t>(AText.size()));
  stream->SetPosition(0);
  return stream;
}

std::string Content(TStream* AStream) {
  auto* memory = dynamic_cast<TMemoryStream*>(AStream);
  return memory == nullptr ? "" : std::string(reinterpret_cast<const char*>(memory->Memory()), memory->Size());
}

// A stream that counts how often it is destroyed.
class TCountedStream : public TMemoryStream {
public:
  explicit TCountedStream(int& ADestroyed) : FDestroyed(ADestroyed) {}
  ~TCountedStream() override { ++FDestroyed; }

private:
  int& FDestroyed;
};

TEST(IOHandlerStream, TheStreamsGiveTheStreamType) {
  TMemoryStream a;
  TMemoryStream b;
  EXPECT_EQ(TOvIOHandlerStream(nullptr).StreamType(), TOvIOHandlerStreamType::stReadWrite);
  EXPECT_EQ(TOvIOHandlerStream(nullptr, &a, nullptr).StreamType(), TOvIOHandlerStreamType::stRead);
  EXPECT_EQ(TOvIOHandlerStream(nullptr, nullptr, &b).StreamType(), TOvIOHandlerStreamType::stWrite);
  EXPECT_EQ(TOvIOHandlerStream(nullptr, &a, &b).StreamType(), TOvIOHandlerStreamType::stReadWrite);
  EXPECT_TRUE(TOvIOHandlerStream(nullptr, StreamOf(""), nullptr).FreeStreams());
  EXPECT_FALSE(TOvIOHandlerStream(nullptr, &a, nullptr).FreeStreams());
}

TEST(IOHandlerStream, TheEndOfTheReceiveStreamIsAGracefulCloseThatKeepsTheSendStream) {
  int destroyed = 0;
  auto* receive = new TCountedStream(destroyed);
  receive->Write("first\r\nsecond\nlast", 18);
  receive->SetPosition(0);
  auto* send = new TCountedStream(destroyed);
  TOvIOHandlerStream handler(nullptr, std::unique_ptr<TStream>(receive), std::unique_ptr<TStream>(send));
  handler.Open();
  EXPECT_TRUE(handler.Connected());
  EXPECT_EQ(handler.ReadLn(), "first");
  handler.WriteLn("reply");
  EXPECT_EQ(handler.ReadLn(), "second");
  EXPECT_THROW(handler.ReadLn(), EOvConnClosedGracefully);  // "last" has no line end: the stream ends
  EXPECT_EQ(handler.ReceiveStream(), nullptr);
  EXPECT_EQ(destroyed, 1);  // the receive stream, and only it
  EXPECT_TRUE(handler.Connected());  // "last" is still to be read
  EXPECT_EQ(handler.InputBufferAsString(), "last");
  EXPECT_FALSE(handler.Connected());
  EXPECT_THROW(handler.ReadLn(), EOvConnClosedGracefully);
  EXPECT_THROW(handler.WriteLn("after the close"), EOvConnClosedGracefully);
  EXPECT_EQ(Content(handler.SendStream()), "reply\r\n");  // still there to be looked at
  handler.Close();
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(handler.SendStream(), nullptr);
}

TEST(IOHandlerStream, ReadsWithATimeOutNeverWaitForAStreamThatHasEnded) {
  TOvIOHandlerStream handler(nullptr, StreamOf("line\r\npartial"), nullptr);
  handler.Open();
  EXPECT_EQ(handler.ReadLn("\n", 0), "line");  // a single poll finds what the stream holds
  EXPECT_FALSE(handler.ReadLnTimedout());
  // The end of the stream is a close, not a silence to wait out.
  EXPECT_THROW(handler.ReadLn("\n", 60000), EOvConnClosedGracefully);
  EXPECT_FALSE(handler.ReadLnTimedout());
  EXPECT_FALSE(handler.CheckForDataOnSource(60000));
  EXPECT_EQ(handler.InputBufferAsString(), "partial");
}

TEST(IOHandlerStream, AReadWithoutAReceiveStreamIsAGracefulCloseAtOnce) {
  TMemoryStream send;
  TOvIOHandlerStream handler(nullptr, nullptr, &send);
  handler.Open();
  EXPECT_TRUE(handler.Connected());
  EXPECT_THROW(handler.ReadLn(), EOvConnClosedGracefully);
  EXPECT_THROW(handler.ReadByte(), EOvConnClosedGracefully);
  handler.Write("caf\xC3\xA9");  // the default encoding maps one character to one byte
  handler.Close();
  EXPECT_EQ(Content(&send), "caf\xE9");  // the caller's stream is left alive
}

TEST(IOHandlerStream, WritesWithoutASendStreamAreDroppedAndWriteBufferingFillsTheStream) {
  TOvIOHandlerStream reader(nullptr, StreamOf("x\r\n"), nullptr);
  reader.Open();
  reader.WriteLn("dropped, counted as sent");
  EXPECT_EQ(reader.ReadLn(), "x");

  TMemoryStream send;
  TOvIOHandlerStream writer(nullptr, nullptr, &send);
  writer.Open();
  writer.WriteBufferOpen(4);
  writer.Write(std::string("0123456789"));
  EXPECT_EQ(Content(&send), "01234567");  // whole pieces of the threshold
  writer.WriteBufferClose();
  EXPECT_EQ(Content(&send), "0123456789");
}

TEST(IOHandlerStream, StreamsFromOnGetStreamsAreOwnedAndOneStreamForBothIsFreedOnce) {
  int destroyed = 0;
  TOvIOHandlerStream handler(nullptr);
  handler.OnGetStreams = [&](TOvIOHandlerStream*, TStream*& VReceive, TStream*& VSend) {
    auto* both = new TCountedStream(destroyed);
    both->Write("ping\r\n", 6);
    both->SetPosition(0);
    VReceive = both;
    VSend = both;
  };
  for (int round = 1; round <= 2; ++round) {
    handler.Open();
    EXPECT_EQ(handler.StreamType(), TOvIOHandlerStreamType::stReadWrite);
    EXPECT_EQ(handler.ReadLn(), "ping");
    handler.Close();
    EXPECT_EQ(destroyed, round);  // once each, never twice (ASan reports a second free)
  }
  handler.OnGetStreams = [&](TOvIOHandlerStream*, TStream*& VReceive, TStream*& VSend) {
    VReceive = new TCountedStream(destroyed);
    VSend = VReceive;
  };
  handler.Open();
  EXPECT_THROW(handler.ReadLn(), EOvConnClosedGracefully);  // an empty stream ends at once
  EXPECT_NE(handler.SendStream(), nullptr);
  EXPECT_EQ(destroyed, 2);
  handler.Close();
  EXPECT_EQ(destroyed, 3);
}

}  // namespace
}  // namespace ovry
