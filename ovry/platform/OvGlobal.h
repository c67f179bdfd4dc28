#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ovry/rtl/Format.h"

namespace ovry {

class TStrings;

// The unit of all raw data: a plain byte array, copied by value. Where two holders must share one
// array, the array is moved, never aliased.
using TOvBytes = std::vector<uint8_t>;

enum class TOvIPVersion { verIPv4 = 0, verIPv6 = 1 };

// Address reuse on a socket; only rusTrue switches it on.
enum class TOvReuseSocket { rusOSDefault = 0, rusTrue = 1, rusFalse = 2 };

// What a line read does when a line is longer than its limit.
enum class TOvMaxLineAction { mlaRaise = 0, mlaSplit = 1 };

// The direction of a work-progress notification.
enum class TWorkMode { wkRead = 0, wkWrite = 1 };

// Connection states reported through TOvComponent::DoStatus.
enum class TOvStatus { ostResolving = 0, ostConnecting = 1, ostConnected = 2, ostDisconnecting = 3, ostDisconnected = 4 };

// An IPv6 address as eight 16-bit groups, first group first, each group in host byte order.
using TOvIPv6Address = std::array<uint16_t, 8>;

// A millisecond tick count (Ticks64).
using TOvTicks = uint64_t;

// --- Small generic helpers

// ATrue when ATest holds, else AFalse. Both are evaluated (it is a function, not an operator).
template <class T, class U>
std::common_type_t<T, U> iif(bool ATest, T ATrue, U AFalse) {
  return ATest ? std::common_type_t<T, U>(ATrue) : std::common_type_t<T, U>(AFalse);
}

// The smaller / larger of two numbers of the same signedness (mixed signedness does not compile,
// so that -1 never turns into a huge unsigned value).
template <class T, class U>
  requires(std::is_arithmetic_v<T> && std::is_arithmetic_v<U> && std::is_signed_v<T> == std::is_signed_v<U>)
std::common_type_t<T, U> OvryMin(T AValue1, U AValue2) {
  using R = std::common_type_t<T, U>;
  return R(AValue1) < R(AValue2) ? R(AValue1) : R(AValue2);
}
template <class T, class U>
  requires(std::is_arithmetic_v<T> && std::is_arithmetic_v<U> && std::is_signed_v<T> == std::is_signed_v<U>)
std::common_type_t<T, U> OvryMax(T AValue1, U AValue2) {
  using R = std::common_type_t<T, U>;
  return R(AValue1) > R(AValue2) ? R(AValue1) : R(AValue2);
}

// Frees what AObject owns and leaves it empty (null). Safe on an empty holder.
template <class T>
void OvDisposeAndNil(std::unique_ptr<T>& AObject) {
  AObject.reset();
}
template <class T>
void OvDisposeAndNil(T*& AObject) {
  T* object = AObject;
  AObject = nullptr;
  delete object;
}

// Marks an object that is deliberately never freed (a process-wide singleton). Objects of this
// kind stay reachable through their static pointer, so leak checkers do not report them; the call
// records nothing and always returns true.
bool OvryRegisterExpectedMemoryLeak(const void* AAddress);

// Writes AText to the process's debug channel (standard error) when debug output is enabled;
// otherwise does nothing. Off by default. Thread-safe: each call's text is written in one piece,
// never mixed with the text of another call.
void DebugOutput(std::string_view AText);
void SetDebugOutputEnabled(bool AEnabled);
bool DebugOutputEnabled();

// --- Text helpers. Strings hold UTF-8; case-insensitive comparisons fold ASCII letters only.

// Cuts AInput at the first ADelim: returns the part before it and, when ADelete, removes that part
// and the delimiter from AInput. Without a match (or with an empty delimiter) returns all of
// AInput and, when ADelete, empties it. ACaseSensitive false matches the delimiter ignoring ASCII
// case.
std::string Fetch(std::string& AInput, std::string_view ADelim = " ", bool ADelete = true,
                  bool ACaseSensitive = true);

// Equal ignoring ASCII case.
bool TextIsSame(std::string_view AText1, std::string_view AText2);
// AText begins with APrefix, ignoring ASCII case. Every text begins with the empty prefix.
bool TextStartsWith(std::string_view AText, std::string_view APrefix);

// True when the byte at ACharPos (0-based) of AString is one of the bytes of ASet; false for a
// position outside AString.
bool CharIsInSet(std::string_view AString, int32_t ACharPos, std::string_view ASet);

// AText as a decimal number (surrounding blanks allowed, optional sign), or ADefault when the text
// is empty, not a number, or outside the range of the result.
int32_t OvryStrToInt(std::string_view AText, int32_t ADefault = 0);
int64_t OvryStrToInt64(std::string_view AText, int64_t ADefault = 0);

// The library's string formatting (ovry::Format): type-checked, raises EConvertError on a
// template that does not fit its arguments.
inline std::string OvryFormat(std::string_view ATemplate, std::initializer_list<TFormatArg> AArgs = {}) {
  return Format(ATemplate, AArgs);
}

// AText without leading and trailing blanks and control characters (bytes up to 0x20).
std::string_view OvryTrim(std::string_view AText);

// Splits AData at every ADelim and appends the pieces to AStrings (which is not cleared). With
// ATrim each piece is trimmed of blanks; empty pieces (after trimming) are dropped unless
// AIncludeEmpty. An empty delimiter gives AData as a single piece; empty AData gives no pieces.
void SplitDelimitedString(std::string_view AData, std::vector<std::string>& AStrings, bool ATrim,
                          std::string_view ADelim = " ", bool AIncludeEmpty = false);
// The same into a string list, as one update (BeginUpdate/EndUpdate).
void SplitDelimitedString(std::string_view AData, TStrings& AStrings, bool ATrim, std::string_view ADelim = " ",
                          bool AIncludeEmpty = false);

// AText with the first occurrence of AOld replaced by ANew (unchanged when AOld is empty or absent).
std::string ReplaceOnlyFirst(std::string_view AText, std::string_view AOld, std::string_view ANew);

// AText with every occurrence of AOld[i] replaced by ANew[i], pattern by pattern in order (later
// patterns also see the replacements of earlier ones). Empty patterns are skipped. Raises
// EAssertionFailed when the two lists differ in length.
std::string StringsReplace(std::string_view AText, const std::vector<std::string>& AOld,
                           const std::vector<std::string>& ANew);

// Index of ASearch in AContents (ASCII case ignored unless ACaseSensitive), or -1.
int32_t PosInStrArray(std::string_view ASearch, const std::vector<std::string>& AContents, bool ACaseSensitive = true);
// Index of ASearch in AArray, or -1.
int32_t PosInSmallIntArray(int16_t ASearch, const std::vector<int16_t>& AArray);

}  // namespace ovry
