#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ovry/platform/OvGlobal.h"

namespace ovry {

// Converts between text and bytes in one character encoding. Text is a UTF-8 std::string (or,
// for single characters, UTF-16 code units, char16_t); bytes are whatever the encoding puts on the
// wire. Encodings are stateless and immutable: one object serves every thread at once, and it is
// always held by std::shared_ptr (a null pointer means the library default, see EnsureEncoding).
//
// Bad input never raises: text that is not valid UTF-8 is read as U+FFFD (one per maximal
// subpart of an ill-formed sequence, as the Unicode standard recommends), bytes that do not decode
// become U+FFFD, and characters the encoding cannot represent become '?'.
class IOvTextEncoding {
public:
  virtual ~IOvTextEncoding() = default;

  // A short name ("UTF-8", "ASCII", "8-bit", "UTF-16LE").
  virtual std::string_view EncodingName() const = 0;
  // True when every character is exactly one byte (ASCII, 8-bit).
  virtual bool IsSingleByte() const = 0;

  // AText encoded.
  virtual TOvBytes GetBytes(std::string_view AText) const = 0;
  // UTF-16 code units encoded (an unpaired surrogate counts as U+FFFD).
  virtual TOvBytes GetBytes(std::u16string_view AChars) const = 0;
  // The number of bytes GetBytes(AText) produces.
  virtual int32_t GetByteCount(std::string_view AText) const = 0;

  // ACount bytes at AData decoded into UTF-8 text.
  virtual std::string GetString(const uint8_t* AData, size_t ACount) const = 0;
  // ACount bytes at AData decoded into UTF-16 code units.
  virtual std::u16string GetChars(const uint8_t* AData, size_t ACount) const = 0;

  // The bytes of one code unit (2 for UTF-16, else 1): characters and line terminators start
  // only at multiples of it.
  virtual size_t CodeUnitSize() const = 0;
  // The length in bytes of the character that starts the ACount bytes at AData, decided by its
  // lead byte (or unit) and the bytes after it: a well-formed sequence gives its length, an
  // ill-formed one the length of its maximal subpart (which decodes to one U+FFFD, so an invalid
  // byte takes only itself), and 0 when the bytes end before the length is decided.
  virtual size_t CharByteCount(const uint8_t* AData, size_t ACount) const = 0;

  // The most bytes that ACharCount UTF-16 code units can take in this encoding.
  virtual int32_t GetMaxByteCount(int32_t ACharCount) const = 0;
  // The most UTF-16 code units that AByteCount bytes can decode into.
  virtual int32_t GetMaxCharCount(int32_t AByteCount) const = 0;

  std::string GetString(const TOvBytes& ABytes) const { return GetString(ABytes.data(), ABytes.size()); }
  std::u16string GetChars(const TOvBytes& ABytes) const { return GetChars(ABytes.data(), ABytes.size()); }
};

// The shared encodings. Each returns the same object on every call.
// ASCII: bytes 0..127; any other character is sent as '?', and bytes above 127 read as '?'.
const std::shared_ptr<IOvTextEncoding>& OvryTextEncoding_ASCII();
// 8-bit (Latin-1): byte N is character U+00NN, both ways; characters above U+00FF are sent as '?'.
// Any byte array survives a round trip through text unchanged.
const std::shared_ptr<IOvTextEncoding>& OvryTextEncoding_8Bit();
// UTF-8, the library default.
const std::shared_ptr<IOvTextEncoding>& OvryTextEncoding_UTF8();
// UTF-16, little-endian, without a byte-order mark; characters above U+FFFF as surrogate pairs.
const std::shared_ptr<IOvTextEncoding>& OvryTextEncoding_UTF16LE();
// The library default (UTF-8).
const std::shared_ptr<IOvTextEncoding>& OvryTextEncoding_Default();

// AEncoding, or the library default when it is null. Never returns null.
std::shared_ptr<IOvTextEncoding> EnsureEncoding(const std::shared_ptr<IOvTextEncoding>& AEncoding);

}  // namespace ovry
