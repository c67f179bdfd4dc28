// Tests of TOvBuffer: growth and lazy compaction, extraction and writes at the head and at an
// index, searching, and the checks that leave the buffer unchanged when they raise.
#include "ovry/core/OvBuffer.h"

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "ovry/rtl/Exception.h"
#include "ovry/rtl/Streams.h"

namespace ovry {
namespace {

TOvBytes Bytes(const std::string& AText) { return TOvBytes(AText.begin(), AText.end()); }

TOvBytes Stored(const TOvBuffer& ABuffer) { return TOvBytes(ABuffer.Data(), ABuffer.Data() + ABuffer.Size()); }

template <class E, class F>
std::string MessageOf(F AAction) {
  try {
    AAction();
  } catch (const E& e) {
    return e.Message();
  }
  return "<nothing raised>";
}

TEST(OvBuffer, StartsEmptyWithTheDefaultGrowthFactor) {
  TOvBuffer buffer;
  EXPECT_EQ(buffer.Size(), 0);
  EXPECT_EQ(buffer.Capacity(), 0);
  EXPECT_EQ(buffer.GrowthFactor(), 2048);
  EXPECT_EQ(TOvBuffer(100).GrowthFactor(), 100);
}

TEST(OvBuffer, FirstAppendTakesExactlyItsBytesLaterAppendsAddSpareRoom) {
  TOvBuffer buffer;
  buffer.Write(Bytes("0123456789"));
  EXPECT_EQ(buffer.Capacity(), 10);
  buffer.Write(Bytes("abcde"));
  EXPECT_EQ(buffer.Size(), 15);
  EXPECT_EQ(buffer.Capacity(), 10 + 5 + 2048);
  // A third append that fits the spare room does not grow the storage.
  buffer.Write(Bytes("xyz"));
  EXPECT_EQ(buffer.Capacity(), 10 + 5 + 2048);
  EXPECT_EQ(buffer.AsString(), "0123456789abcdexyz");
}

TEST(OvBuffer, RemovingPastTheGrowthFactorCompactsAndShrinks) {
  struct Case {
    int32_t removed;
    int32_t capacity;
  };
  // 5000 bytes stored with no spare room. Past 2048 removed bytes the head is compacted and the
  // spare room (now above 2048) is cut to 2048; at exactly 2048 nothing moves.
  const Case cases[] = {{2048, 5000}, {2049, (5000 - 2049) + 2048}, {100, 5000}};
  for (const auto& c : cases) {
    TOvBuffer buffer;
    TOvBytes data(5000);
    for (size_t i = 0; i < data.size(); ++i) {
      data[i] = static_cast<uint8_t>(i);
    }
    buffer.Write(data);
    buffer.Remove(c.removed);
    EXPECT_EQ(buffer.Size(), 5000 - c.removed) << c.removed;
    EXPECT_EQ(buffer.Capacity(), c.capacity) << c.removed;
    EXPECT_EQ(buffer.PeekByte(0), static_cast<uint8_t>(c.removed)) << c.removed;
  }
}

TEST(OvBuffer, RemoveReportsTheCountAskedForAndIgnoresCountsBelowOne) {
  std::vector<int32_t> reported;
  TOvBuffer buffer([&](TObject*, int32_t ABytes) { reported.push_back(ABytes); });
  buffer.Write(Bytes("abcdef"));
  buffer.Remove(0);
  buffer.Remove(-3);
  EXPECT_EQ(buffer.AsString(), "abcdef");
  buffer.Remove(2);
  EXPECT_EQ(buffer.AsString(), "cdef");
  buffer.Remove(100);
  EXPECT_EQ(buffer.Size(), 0);
  EXPECT_EQ(buffer.Capacity(), 0);
  EXPECT_EQ(reported, (std::vector<int32_t>{2, 100}));
  // Extractions at the head report through the same handler; Clear does not.
  buffer.Write(Bytes("xyz"));
  buffer.ExtractToString(1);
  buffer.Clear();
  EXPECT_EQ(reported, (std::vector<int32_t>{2, 100, 1}));
}

// A buffer filled and drained over and over (an I/O handler's input) keeps its storage with
// KeepStorage; Clear frees it all the same.
TEST(OvBuffer, KeepStorageReusesTheStorageOfAnEmptiedBuffer) {
  TOvBuffer buffer;
  buffer.SetKeepStorage(true);
  buffer.Write(Bytes("0123456789"));
  buffer.Remove(4);
  buffer.Remove(6);
  EXPECT_EQ(buffer.Size(), 0);
  EXPECT_EQ(buffer.Capacity(), 10);
  buffer.Write(Bytes("abc"));  // fits: written at the front of the kept storage
  EXPECT_EQ(buffer.Capacity(), 10);
  EXPECT_EQ(buffer.AsString(), "abc");
  buffer.Remove(3);
  buffer.Write(Bytes("a longer text"));  // does not fit: exactly its bytes, as for any empty buffer
  EXPECT_EQ(buffer.Capacity(), 13);
  EXPECT_EQ(buffer.AsString(), "a longer text");
  buffer.Clear();
  EXPECT_EQ(buffer.Capacity(), 0);
}

// Appending in place: room is made as an append of that many bytes would make it, and nothing is
// stored until the commit, which may take fewer bytes than were prepared but never more.
TEST(OvBuffer, PrepareAndCommitAppendInPlace) {
  TOvBuffer buffer(16);
  uint8_t* room = buffer.PrepareAppend(8);
  EXPECT_EQ(buffer.Size(), 0);
  EXPECT_EQ(buffer.Capacity(), 8);  // an empty buffer: exactly the room asked for
  std::memcpy(room, "abcdef", 6);
  buffer.CommitAppend(6);
  EXPECT_EQ(buffer.AsString(), "abcdef");

  buffer.Remove(2);  // the head moves; the next preparation compacts first
  room = buffer.PrepareAppend(5);
  EXPECT_EQ(buffer.AsString(), "cdef");
  EXPECT_EQ(buffer.Capacity(), 4 + 5 + 16);
  std::memcpy(room, "ghijk", 5);
  buffer.CommitAppend(0);
  buffer.CommitAppend(-1);
  EXPECT_EQ(buffer.AsString(), "cdef");
  buffer.CommitAppend(5);
  EXPECT_EQ(buffer.AsString(), "cdefghijk");

  EXPECT_THROW(buffer.CommitAppend(buffer.Capacity() - buffer.Size() + 1), EAssertionFailed);
  EXPECT_EQ(buffer.AsString(), "cdefghijk");
  EXPECT_EQ(MessageOf<EOvTooMuchDataInBuffer>([&] { buffer.PrepareAppend(INT32_MAX - 4); }), "Too much data in buffer.");
  EXPECT_EQ(buffer.AsString(), "cdefghijk");
}

TEST(OvBuffer, ExtractToStringCounts) {
  TOvBuffer buffer;
  buffer.Write(Bytes("hello world"));
  EXPECT_EQ(buffer.ExtractToString(0), "");
  EXPECT_EQ(buffer.Size(), 11);
  EXPECT_EQ(buffer.Extract(5), "hello");
  EXPECT_EQ(buffer.AsString(), " world");
  EXPECT_EQ(buffer.ExtractToString(-1), " world");
  EXPECT_EQ(buffer.ExtractToString(-1), "");
}

TEST(OvBuffer, ExtractingMoreThanStoredRaisesAndKeepsTheBytes) {
  TOvBuffer buffer;
  buffer.Write(Bytes("12345"));
  TOvBytes out;
  EXPECT_EQ(MessageOf<EOvNotEnoughDataInBuffer>([&] { buffer.ExtractToBytes(out, 10); }),
            "Not enough data in buffer. (10/5)");
  EXPECT_THROW(buffer.ExtractToString(6), EOvNotEnoughDataInBuffer);
  EXPECT_THROW(buffer.ExtractToUInt64(), EOvNotEnoughDataInBuffer);
  EXPECT_THROW(buffer.ExtractToUInt32(2), EOvNotEnoughDataInBuffer);
  EXPECT_THROW(buffer.ExtractToBytes(out, 1, true, 5), EOvNotEnoughDataInBuffer);
  EXPECT_EQ(buffer.AsString(), "12345");
  EXPECT_TRUE(out.empty());
}

TEST(OvBuffer, ExtractToBytesAppendsOrOverwritesTheStart) {
  TOvBuffer buffer;
  buffer.Write(Bytes("abcdefgh"));
  TOvBytes out = Bytes("XY");
  buffer.ExtractToBytes(out, 2, true);
  EXPECT_EQ(out, Bytes("XYab"));
  buffer.ExtractToBytes(out, 3, false);  // a longer array keeps its length and its tail
  EXPECT_EQ(out, Bytes("cdeb"));
  TOvBytes shortOut = Bytes("Q");
  buffer.ExtractToBytes(shortOut, 2, false);
  EXPECT_EQ(shortOut, Bytes("fg"));
  buffer.ExtractToBytes(out, 0);
  EXPECT_EQ(out, Bytes("cdeb"));
  EXPECT_EQ(buffer.AsString(), "h");
}

TEST(OvBuffer, IndexedExtractionsReadWithoutRemoving) {
  TOvBuffer buffer;
  buffer.Write(Bytes("..abcd"));
  buffer.Remove(2);  // positions count from the first stored byte, wherever the head is
  TOvBytes out;
  buffer.ExtractToBytes(out, 2, true, 1);
  EXPECT_EQ(out, Bytes("bc"));
  buffer.ExtractToBytes(out, -1, true, 2);
  EXPECT_EQ(out, Bytes("bccd"));
  EXPECT_EQ(buffer.ExtractToUInt8(3), 'd');
  TMemoryStream stream;
  buffer.ExtractToStream(&stream, 2, 2);
  EXPECT_EQ(stream.Size(), 2);
  TOvBuffer other;
  buffer.ExtractToOvBuffer(&other, 3, 0);
  EXPECT_EQ(other.AsString(), "abc");
  EXPECT_EQ(buffer.AsString(), "abcd");
  buffer.ExtractToOvBuffer(&other);
  EXPECT_EQ(other.AsString(), "abcabcd");
  EXPECT_EQ(buffer.Size(), 0);
}

TEST(OvBuffer, IndexOfCases) {
  struct Case {
    std::string stored;
    std::string pattern;
    int32_t start;
    int32_t expected;
  };
  const Case cases[] = {
      {"", "", 0, -1},         // empty buffer: -1 before any argument is checked
      {"", "a", -5, -1},
      {"abcabc", "c", 0, 2},
      {"abcabc", "c", 3, 5},
      {"abcabc", "bc", 2, 4},
      {"abcabc", "cab", 0, 2},
      {"abcab", "abc", 1, -1},  // would only match by running past the last stored byte
      {"ab", "abc", 0, -1},     // pattern longer than the stored bytes
      {"aab", "ab", 0, 1},
  };
  for (const auto& c : cases) {
    TOvBuffer buffer;
    buffer.Write(Bytes(c.stored));
    EXPECT_EQ(buffer.IndexOf(Bytes(c.pattern), c.start), c.expected) << c.stored << " / " << c.pattern;
    if (c.pattern.size() == 1) {
      EXPECT_EQ(buffer.IndexOf(uint8_t(c.pattern[0]), c.start), c.expected) << c.stored;
    }
  }
  TOvBuffer buffer;
  buffer.Write(Bytes("abc"));
  EXPECT_EQ(buffer.IndexOf(std::string("bc")), 1);
  EXPECT_EQ(MessageOf<EOvException>([&] { buffer.IndexOf(TOvBytes{}); }), "Buffer terminator must be specified.");
  EXPECT_EQ(MessageOf<EOvException>([&] { buffer.IndexOf(Bytes("a"), 3); }), "Buffer start position is invalid.");
  EXPECT_THROW(buffer.IndexOf(uint8_t('a'), -1), EOvException);
}

TEST(OvBuffer, PeekByteAndCapacityChecks) {
  TOvBuffer buffer;
  EXPECT_EQ(MessageOf<EOvException>([&] { buffer.PeekByte(0); }), "No bytes in buffer.");
  buffer.Write(Bytes("abc"));
  EXPECT_EQ(buffer.PeekByte(2), 'c');
  EXPECT_EQ(MessageOf<EOvException>([&] { buffer.PeekByte(3); }), "Index out of bounds.");
  EXPECT_EQ(MessageOf<EOvException>([&] { buffer.SetCapacity(2); }), "Capacity cannot be smaller than Size");
  buffer.SetCapacity(100);
  EXPECT_EQ(buffer.Capacity(), 100);
  EXPECT_EQ(buffer.AsString(), "abc");
}

TEST(OvBuffer, TypedValuesGoInNetworkOrder) {
  TOvBuffer buffer;
  buffer.Write(uint16_t(1));
  EXPECT_EQ(Stored(buffer), (TOvBytes{0x00, 0x01}));
  const uint16_t memoryOrder = std::endian::native == std::endian::little ? 0x0100 : 0x0001;
  EXPECT_EQ(buffer.ExtractToUInt16(0, false), memoryOrder);  // indexed: nothing removed
  EXPECT_EQ(buffer.ExtractToWord(), 1);
  EXPECT_EQ(buffer.Size(), 0);

  buffer.Write(uint8_t(0xAB));
  buffer.Write(uint32_t(0x01020304));
  buffer.Write(uint64_t(0x0102030405060708ULL));
  EXPECT_EQ(Stored(buffer), (TOvBytes{0xAB, 1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(buffer.ExtractToByte(), 0xAB);
  EXPECT_EQ(buffer.ExtractToLongWord(), 0x01020304u);
  EXPECT_EQ(buffer.ExtractToUInt64(), 0x0102030405060708ULL);

  const TOvIPv6Address address{0x2001, 0x0db8, 0, 0, 0, 0, 0, 0x0001};
  buffer.Write(address);
  EXPECT_EQ(Stored(buffer), (TOvBytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}));
  TOvIPv6Address read{};
  buffer.ExtractToIPv6(-1, read);
  EXPECT_EQ(read, address);
}

TEST(OvBuffer, IndexedWritesGrowTheBufferAndZeroFillGaps) {
  struct Case {
    std::string before;  // stored bytes
    int32_t consumed;    // removed from the head first (their storage holds stale bytes)
    int32_t index;
    std::string written;
    TOvBytes after;
  };
  const Case cases[] = {
      {"", 0, 3, "xy", {0, 0, 0, 'x', 'y'}},                    // empty buffer
      {"abc", 0, 3, "xy", Bytes("abcxy")},                      // full buffer, at Size
      {"abcd", 0, 2, "XYZ", Bytes("abXYZ")},                    // inside, reaching past Size
      {"abcd", 0, 1, "X", Bytes("aXcd")},                       // inside
      {"abcdef", 4, 4, "Z", {'e', 'f', 0, 0, 'Z'}},             // gap over consumed bytes
  };
  for (const auto& c : cases) {
    TOvBuffer buffer;
    buffer.Write(Bytes(c.before));
    buffer.Remove(c.consumed);
    buffer.Write(Bytes(c.written), c.index);
    EXPECT_EQ(Stored(buffer), c.after) << c.before << " @" << c.index;
  }
  // Typed writes at an index follow the same rules.
  TOvBuffer buffer;
  buffer.Write(Bytes("ab"));
  buffer.Write(uint32_t(0x01020304), 1);
  EXPECT_EQ(Stored(buffer), (TOvBytes{'a', 1, 2, 3, 4}));
  buffer.Write(uint16_t(0x0506), 6);
  EXPECT_EQ(Stored(buffer), (TOvBytes{'a', 1, 2, 3, 4, 0, 5, 6}));
}

TEST(OvBuffer, WritePartsOfArraysAndText) {
  TOvBuffer buffer;
  buffer.Write(Bytes("0123456789"), 3, 2);
  EXPECT_EQ(buffer.AsString(), "234");
  buffer.Write(Bytes("abc"), 10, 1);  // never more than the array holds
  EXPECT_EQ(buffer.AsString(), "234bc");
  buffer.Write(Bytes("abc"), -1, 3);
  EXPECT_EQ(buffer.Size(), 5);
  buffer.Write(std::string("é"), OvryTextEncoding_UTF16LE());
  EXPECT_EQ(buffer.Size(), 7);
  buffer.SetEncoding(OvryTextEncoding_8Bit());
  buffer.Write(std::string("é"));
  EXPECT_EQ(buffer.Size(), 8);
  EXPECT_EQ(buffer.PeekByte(7), 0xE9);
  EXPECT_EQ(buffer.IndexOf(std::string("é")), 5);  // the first E9 is the UTF-16LE one
}

TEST(OvBuffer, AddingPastTheSizeLimitRaisesBeforeAllocating) {
  TOvBuffer buffer;
  buffer.Write(Bytes("abc"));
  EXPECT_EQ(MessageOf<EOvTooMuchDataInBuffer>([&] { buffer.Write(Bytes("xyz"), INT32_MAX - 4); }),
            "Too much data in buffer.");
  EXPECT_EQ(buffer.AsString(), "abc");
}

TEST(OvBuffer, CreateFromBytes) {
  TOvBuffer whole(Bytes("abcdef"), -1);
  EXPECT_EQ(whole.AsString(), "abcdef");
  TOvBuffer part(Bytes("abcdef"), 3);
  EXPECT_EQ(part.AsString(), "abc");
  EXPECT_EQ(part.Capacity(), 3);
  TOvBuffer longer(Bytes("ab"), 10);  // copies only what the array holds
  EXPECT_EQ(longer.Size(), 2);
  EXPECT_EQ(longer.AsString(), "ab");
}

TEST(OvBuffer, StreamsInAndOut) {
  TMemoryStream stream;
  stream.WriteBuffer("abcdef", 6);  // position now at the end
  TOvBuffer buffer;
  buffer.Write(&stream, 0);  // the whole stream, rewound first
  EXPECT_EQ(buffer.AsString(), "abcdef");
  stream.SetPosition(4);
  buffer.Write(&stream, -1);
  EXPECT_EQ(buffer.AsString(), "abcdefef");
  stream.SetPosition(1);
  buffer.Write(&stream, 2);
  EXPECT_EQ(buffer.AsString(), "abcdefefbc");
  stream.Seek(0, TSeekOrigin::soFromEnd);
  buffer.Write(&stream, -1);  // at the end: nothing
  EXPECT_EQ(buffer.Size(), 10);

  buffer.Remove(2);
  TMemoryStream saved;
  buffer.SaveToStream(&saved);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(saved.Memory()), size_t(saved.Size())), "cdefefbc");
  EXPECT_EQ(buffer.Size(), 8);

  TMemoryStream extracted;
  buffer.ExtractToStream(&extracted, 3);
  buffer.ExtractToStream(&extracted);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(extracted.Memory()), size_t(extracted.Size())), "cdefefbc");
  EXPECT_EQ(buffer.Size(), 0);
}

TEST(OvBuffer, AsStringShowsOnlyTheRemainingBytes) {
  TOvBuffer buffer;
  buffer.Write(std::string("line one\nline two"));
  buffer.ExtractToString(9);
  EXPECT_EQ(buffer.AsString(), "line two");
  EXPECT_EQ(buffer.Size(), 8);
}

}  // namespace
}  // namespace ovry
