/*
 * Checks the helpers that move byte arrays and text between memory and streams, and the file
 * streams built for reading, creating and appending. Memory streams show the exact bytes and
 * ranges, while TTrickleStream delivers its data one byte at a time to show which calls accept a
 * short read. The FileStreams tests write through one stream, close it, and then read the file
 * back by other means.
 */
#include "ovry/platform/OvStreamHelpers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ovry/platform/OvException.h"
#include "ovry/rtl/Exception.h"
#include "tests/support/TempDir.h"

namespace ovry {
namespace {

// Takes the whole content from the start, whatever the current position, and uses the explicit
// size so that zero bytes are kept.
std::string ContentOf(TMemoryStream& AStream) {
  return std::string(reinterpret_cast<const char*>(AStream.Memory()), static_cast<size_t>(AStream.Size()));
}

// A stream that hands out at most one byte per read and records the calls it sees, as a
// connection does when data trickles in.
class TTrickleStream : public TOvBaseStream {
public:
  explicit TTrickleStream(std::string AData) : FData(std::move(AData)) {}
  // One entry for each OvRead, as "read offset count". Writes are not listed here; their bytes
  // collect in FWritten.
  std::vector<std::string> FCalls;
  std::string FWritten;

protected:
  // Writes at AOffset without growing VBuffer, so the caller must have made room first. A result
  // of 0 means the end of the data or a request for nothing.
  int32_t OvRead(TOvBytes& VBuffer, int32_t AOffset, int32_t ACount) override {
    FCalls.push_back("read " + std::to_string(AOffset) + " " + std::to_string(ACount));
    if (FPos >= FData.size() || ACount == 0) {
      return 0;
    }
    VBuffer[static_cast<size_t>(AOffset)] = static_cast<uint8_t>(FData[FPos++]);
    return 1;
  }
  int32_t OvWrite(const TOvBytes& ABuffer, int32_t AOffset, int32_t ACount) override {
    FWritten.append(ABuffer.begin() + AOffset, ABuffer.begin() + AOffset + ACount);
    return ACount;
  }
  // Seeking and resizing do nothing, so tests on this stream cannot rely on a position or a size.
  int64_t OvSeek(int64_t /*AOffset*/, TSeekOrigin /*AOrigin*/) override { return 0; }
  void OvSetSize(int64_t /*ASize*/) override {}

private:
  std::string FData;
  size_t FPos = 0;
};

TEST(StreamHelpers, ReadBytesGrowsTheArrayAndReadsTheRest) {
  TMemoryStream stream;
  stream.WriteBuffer("abcdef", 6);
  stream.SetPosition(2);
  TOvBytes bytes{'X'};
  // Count comes before offset here. From position 2, a count of -1 takes "cdef" and stores it from
  // index 1, which makes the array five long.
  EXPECT_EQ(TOvStreamHelperVCL::ReadBytes(stream, bytes, -1, 1), 4);  // the rest, behind 'X'
  EXPECT_EQ(bytes, (TOvBytes{'X', 'c', 'd', 'e', 'f'}));
  EXPECT_EQ(TOvStreamHelperVCL::ReadBytes(stream, bytes), 0);  // at the end
  stream.SetPosition(0);
  EXPECT_EQ(TOvStreamHelperVCL::ReadBytes(stream, bytes, 2), 2);  // a longer array keeps its length
  EXPECT_EQ(bytes, (TOvBytes{'a', 'b', 'd', 'e', 'f'}));
  EXPECT_EQ(TOvStreamHelperVCL::ReadBytes(stream, bytes, 0), 0);
  EXPECT_THROW(TOvStreamHelperVCL::ReadBytes(stream, bytes, 1, -1), EOvRangeError);
}

// The arguments are count, then offset, the reverse of GStack->Send. The four writes add "12",
// "34", "4" and nothing, which gives "12344". An offset equal to the length is allowed with -1,
// but a negative offset raises.
TEST(StreamHelpers, WriteTakesARangeOfTheArray) {
  TMemoryStream stream;
  const TOvBytes bytes{'0', '1', '2', '3', '4'};
  EXPECT_EQ(TOvStreamHelperVCL::Write(stream, bytes, 2, 1), 2);
  EXPECT_EQ(TOvStreamHelperVCL::Write(stream, bytes, -1, 3), 2);
  EXPECT_EQ(TOvStreamHelperVCL::Write(stream, bytes, 10, 4), 1);  // clamped to the array
  EXPECT_EQ(TOvStreamHelperVCL::Write(stream, bytes, -1, 5), 0);
  EXPECT_EQ(ContentOf(stream), "12344");
  EXPECT_THROW(TOvStreamHelperVCL::Write(stream, bytes, 1, -1), EOvRangeError);
}

TEST(StreamHelpers, WriteStringUsesTheEncoding) {
  TMemoryStream stream;
  WriteStringToStream(stream, "caf\xC3\xA9\r\n");
  // The same é takes two bytes in the default UTF-8 and the single byte E9 in the 8-bit encoding.
  // The empty text that follows adds nothing.
  WriteStringToStream(stream, "caf\xC3\xA9", OvryTextEncoding_8Bit());
  WriteStringToStream(stream, "");
  EXPECT_EQ(ContentOf(stream), "caf\xC3\xA9\r\ncaf\xE9");
}

TEST(StreamHelpers, BaseStreamAdaptsByteArrayOperations) {
  TTrickleStream stream("hey");
  TOvBytes bytes;
  EXPECT_EQ(TOvStreamHelperVCL::ReadBytes(stream, bytes, 3), 1);  // one read call: one byte arrives
  // Exactly one entry shows that ReadBytes did not try again after the short read, although 3
  // bytes were wanted.
  EXPECT_EQ(stream.FCalls, (std::vector<std::string>{"read 0 3"}));
  char buffer[3] = {};
  stream.ReadBuffer(buffer, 2);  // ReadBuffer insists on all of them
  EXPECT_EQ(std::string(buffer, 2), "ey");
  // All three bytes of "hey" are used up, so ReadBuffer cannot fill its request and raises.
  EXPECT_THROW(stream.ReadBuffer(buffer, 1), EStreamError);
  WriteStringToStream(stream, "out");
  EXPECT_EQ(stream.FWritten, "out");
}

class FileStreams : public testing::Test {
protected:
  std::string PathOf(const char* AName) const { return FDir.File(AName); }
  static std::string FileText(const std::string& APath) {
    std::ifstream in(APath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A new fixture object is made for each test, so tests do not see each other's files.
  test::TTempDir FDir;
};

TEST_F(FileStreams, CreateReplacesAndAppendAdds) {
  const std::string path = PathOf("log.txt");
  {
    TOvAppendFileStream missing(path);  // a missing file is created
    WriteStringToStream(missing, "one\n");
  }
  {
    TOvAppendFileStream existing(path);
    // The position starts behind the four bytes of "one\n", which is why the next write adds to
    // them. Each block closes its stream before the file is opened again.
    EXPECT_EQ(existing.Position(), 4);
    WriteStringToStream(existing, "two\n");
  }
  EXPECT_EQ(FileText(path), "one\ntwo\n");
  {
    TOvFileCreateStream created(path);
    WriteStringToStream(created, "new\n");
  }
  EXPECT_EQ(FileText(path), "new\n");
  TOvReadFileExclusiveStream reader(path);
  TOvBytes bytes;
  EXPECT_EQ(TOvStreamHelperVCL::ReadBytes(reader, bytes), 4);
  EXPECT_EQ(bytes, (TOvBytes{'n', 'e', 'w', '\n'}));
  EXPECT_THROW(WriteStringToStream(reader, "x"), EStreamError);  // opened for reading only
}

TEST_F(FileStreams, MissingFilesRaiseOpenErrors) {
  EXPECT_THROW(TOvReadFileExclusiveStream(PathOf("absent")), EFOpenError);
  // The parent directories do not exist either. The creating and appending streams make a missing
  // file, but not a missing directory.
  EXPECT_THROW(TOvFileCreateStream(PathOf("no/such/dir")), EFOpenError);
  EXPECT_THROW(TOvAppendFileStream(PathOf("no/such/dir")), EFOpenError);
}

// The pointer is shared by the whole program, so this holds only while no earlier test has
// installed a sender.
TEST(StreamHelpers, NoFileSenderUntilOneIsInstalled) { EXPECT_EQ(GServeFileProc.load(), nullptr); }

}  // namespace
}  // namespace ovry
