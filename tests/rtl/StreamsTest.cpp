// Memory and file streams: positions, round trips, short transfers and open errors.
#include <gtest/gtest.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ovry/rtl/Exception.h"
#include "ovry/rtl/Streams.h"
#include "tests/support/TempDir.h"

namespace ovry {
namespace {

// Checks memory and file streams through the calls they share, then through what each adds, such
// as Memory and file loading or open modes and Handle. WriteText writes at the current position.
// ReadAll rewinds, reads everything and leaves the position at the end, so a test that depends on
// the position must set it again afterwards. File tests each work in a TTempDir of their own.
std::string ReadAll(TStream& AStream) {
  std::string text(static_cast<size_t>(AStream.Size()), '\0');
  AStream.SetPosition(0);
  AStream.ReadBuffer(text.data(), static_cast<int64_t>(text.size()));
  return text;
}

// Writes the bytes without a terminating zero; WriteBuffer raises if the stream does not take them
// all.
void WriteText(TStream& AStream, const std::string& AText) {
  AStream.WriteBuffer(AText.data(), static_cast<int64_t>(AText.size()));
}

TEST(MemoryStream, ReadsWritesAndSeeksFromEveryOrigin) {
  TMemoryStream stream;
  WriteText(stream, "hello world");
  EXPECT_EQ(stream.Size(), 11);
  EXPECT_EQ(stream.Position(), 11);
  EXPECT_EQ(stream.Seek(-5, TSeekOrigin::soFromEnd), 6);
  // Five letters and a zero that Read never touches, so the buffer can be compared as a C string
  // even though 100 bytes are asked for.
  char word[6] = {};
  EXPECT_EQ(stream.Read(word, 100), 5);
  EXPECT_STREQ(word, "world");
  EXPECT_EQ(stream.Read(word, 5), 0);  // at the end
  EXPECT_EQ(stream.Seek(-11, TSeekOrigin::soFromCurrent), 0);
  WriteText(stream, "J");
  EXPECT_EQ(ReadAll(stream), "Jello world");
  EXPECT_EQ(std::memcmp(stream.Memory(), "Jello", 5), 0);
}

TEST(MemoryStream, WritingPastTheEndFillsTheGapWithZeros) {
  TMemoryStream stream;
  WriteText(stream, "ab");
  // Moving past the end is allowed and does not grow the stream; the write does, to 5 + 1 = 6
  // bytes.
  stream.SetPosition(5);
  WriteText(stream, "c");
  // The length is given because a string built from the literal alone would stop at the first zero
  // byte.
  EXPECT_EQ(ReadAll(stream), std::string("ab\0\0\0c", 6));
}

TEST(MemoryStream, SetSizeCutsAndMovesAPositionPastTheEnd) {
  TMemoryStream stream;
  WriteText(stream, "0123456789");
  // The position was 10, beyond the new end, and is pulled back to 4. Later, position 1 lies
  // inside the new size and stays.
  stream.SetSize(4);
  EXPECT_EQ(stream.Position(), 4);
  EXPECT_EQ(ReadAll(stream), "0123");
  stream.SetPosition(1);
  stream.SetSize(8);
  EXPECT_EQ(stream.Position(), 1);
  EXPECT_EQ(ReadAll(stream), std::string("0123\0\0\0\0", 8));
  stream.Clear();
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(stream.Position(), 0);
}

TEST(MemoryStream, BadPositionsSizesAndShortReadsRaise) {
  TMemoryStream stream;
  WriteText(stream, "abc");
  EXPECT_THROW(stream.Seek(-4, TSeekOrigin::soFromEnd), EStreamError);
  EXPECT_THROW(stream.SetPosition(-1), EStreamError);
  // The end is at 3, so adding INT64_MAX would overflow the 64-bit position.
  EXPECT_THROW(stream.Seek(INT64_MAX, TSeekOrigin::soFromEnd), EStreamError);
  EXPECT_THROW(stream.SetSize(-1), EStreamError);
  // This far position is itself accepted. Only the write fails, and the size of 3 shows that it
  // changed nothing.
  stream.SetPosition(INT64_MAX - 1);
  EXPECT_THROW(WriteText(stream, "xy"), EStreamError);  // the end would not fit in 64 bits
  EXPECT_EQ(stream.Size(), 3);

  stream.SetPosition(1);
  char buffer[8] = {};
  try {
    // Two bytes remain after position 1, so asking for three raises, but only after "bc" has been
    // stored. The zeroed buffer ends that text.
    stream.ReadBuffer(buffer, 3);
    FAIL() << "a short read must raise";
  } catch (const EStreamError& E) {
    EXPECT_EQ(E.Message(), "Stream read error");
  }
  EXPECT_EQ(std::string(buffer), "bc");  // what could be read was read
}

// A stream that takes at most one byte per Write and then refuses: WriteBuffer must notice.
class TNarrowStream : public TMemoryStream {
public:
  int64_t Write(const void* ABuffer, int64_t ACount) override {
    if (FTaken >= 2) {
      return 0;
    }
    ++FTaken;
    return TMemoryStream::Write(ABuffer, ACount > 0 ? 1 : 0);
  }

private:
  // Counts accepted calls over the stream's whole life: "ab" uses up both, so the later "c" gets 0
  // and WriteBuffer must raise instead of retrying for ever.
  int FTaken = 0;
};

TEST(Stream, WriteBufferRetriesPartialWritesAndRaisesWhenRefused) {
  TNarrowStream narrow;
  narrow.WriteBuffer("ab", 2);
  EXPECT_EQ(ReadAll(narrow), "ab");
  EXPECT_THROW(narrow.WriteBuffer("c", 1), EStreamError);
}

TEST(Stream, CopyFromCopiesAllFromTheStartOrACountFromThePosition) {
  TMemoryStream source;
  WriteText(source, "0123456789");

  TMemoryStream all;
  EXPECT_EQ(all.CopyFrom(source, 0), 10);  // position was at the end: 0 means the whole stream
  EXPECT_EQ(ReadAll(all), "0123456789");

  source.SetPosition(3);
  TMemoryStream part;
  EXPECT_EQ(part.CopyFrom(source, 4), 4);
  EXPECT_EQ(ReadAll(part), "3456");
  // Copying advances the source from 3 to 7, which the next step relies on: it asks for 4 bytes
  // with 3 left.
  EXPECT_EQ(source.Position(), 7);

  TMemoryStream tooMuch;
  EXPECT_THROW(tooMuch.CopyFrom(source, 4), EStreamError);  // only 3 bytes left
}

TEST(Stream, CopyFromMovesMoreThanOneChunk) {
  TMemoryStream source;
  // 204807 bytes is an odd size, so any even chunk size ends with a partial chunk.
  std::vector<uint8_t> data(200 * 1024 + 7);
  for (size_t i = 0; i < data.size(); ++i) {
    // 31 is odd, so the bytes run through all 256 values before repeating, and data shifted by
    // less than 256 bytes would not match.
    data[i] = static_cast<uint8_t>(i * 31 + 7);
  }
  source.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  TMemoryStream copy;
  EXPECT_EQ(copy.CopyFrom(source, 0), static_cast<int64_t>(data.size()));
  ASSERT_EQ(copy.Size(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(std::memcmp(copy.Memory(), data.data(), data.size()), 0);
}

TEST(FileStream, RoundTripsThroughCreateOpenAndSetSize) {
  test::TTempDir dir;
  const std::string path = dir.File("data.bin");
  {
    TFileStream file(path, fmCreate);
    WriteText(file, "first line\nsecond line\n");
    // 11 bytes for the first line and 12 for the second, breaks included.
    EXPECT_EQ(file.Size(), 23);
    file.SetPosition(0);
    WriteText(file, "FIRST");
  }
  {
    // The block above has closed the file by now, so this opens what was really stored, with
    // "FIRST" written over the old bytes and nothing cut off.
    TFileStream file(path, fmOpenReadWrite | fmShareExclusive);
    EXPECT_EQ(ReadAll(file), "FIRST line\nsecond line\n");
    file.SetPosition(5);
    file.SetSize(10);
    EXPECT_EQ(file.Position(), 5);
    EXPECT_EQ(file.Size(), 10);
  }
  TFileStream file(path, fmOpenRead | fmShareDenyNone);
  EXPECT_EQ(ReadAll(file), "FIRST line");
  EXPECT_THROW(WriteText(file, "x"), EStreamError);  // opened for reading only
  EXPECT_THROW(file.SetPosition(-1), EStreamError);
}

TEST(FileStream, HandleServesSendfile) {
  test::TTempDir dir;
  TFileStream file(dir.File("served"), fmCreate);
  WriteText(file, "served by the kernel");
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  // sendfile starts at this offset instead of the file's own position. "served by " is 10 bytes,
  // so of the 100 requested only the 10 of "the kernel" are left. They fit in the pipe, so no
  // reader is needed yet.
  off_t offset = 10;
  EXPECT_EQ(::sendfile(pipeEnds[1], file.Handle(), &offset, 100), 10);
  char received[16] = {};
  EXPECT_EQ(::read(pipeEnds[0], received, sizeof received), 10);
  EXPECT_STREQ(received, "the kernel");
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
}

TEST(FileStream, MemoryStreamSavesAndLoadsFiles) {
  test::TTempDir dir;
  const std::string path = dir.File("saved.txt");
  TMemoryStream out;
  WriteText(out, "saved content");
  out.SetPosition(4);  // saving ignores the position
  out.SaveToFile(path);

  TMemoryStream in;
  // Longer than the file, so a load that only overwrote the start would leave a tail behind.
  WriteText(in, "old content that is longer");
  in.LoadFromFile(path);
  EXPECT_EQ(in.Position(), 0);
  EXPECT_EQ(ReadAll(in), "saved content");
}

TEST(FileStream, OpenErrorsNameThePathAndTheSystemReason) {
  test::TTempDir dir;
  struct Case {
    std::string path;
    uint16_t mode;
    std::string message;
  };
  // The middle row fails because the parent directory does not exist: creating a file does not
  // create directories.
  const Case cases[] = {
      {dir.File("missing"), fmOpenRead, "Cannot open file \"" + dir.File("missing") + "\". No such file or directory"},
      {dir.File("no/such/dir"), fmCreate,
       "Cannot create file \"" + dir.File("no/such/dir") + "\". No such file or directory"},
      {dir.Path(), fmOpenWrite, "Cannot open file \"" + dir.Path() + "\". Is a directory"},
  };
  for (const auto& c : cases) {
    try {
      TFileStream file(c.path, c.mode);
      ADD_FAILURE() << "opened " << c.path;
    } catch (const EFOpenError& E) {
      EXPECT_EQ(E.Message(), c.message);
    }
  }
  TMemoryStream stream;
  EXPECT_THROW(stream.LoadFromFile(dir.File("missing")), EFOpenError);
}

}  // namespace
}  // namespace ovry
