/*
 * Provides text searching, splitting, replacing and number parsing, plus a switchable debug
 * channel on standard error. Case-insensitive work rests on SameText, and both trimming and number
 * parsing use OvryTrim, so they agree on what a blank is. The text helpers work on bytes and keep
 * nothing between calls. The state shared by threads is the debug switch, an atomic, and the mutex
 * inside DebugOutput that keeps writes apart.
 */
#include "ovry/platform/OvGlobal.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <mutex>

#include "ovry/rtl/Exception.h"
#include "ovry/rtl/Strings.h"

namespace ovry {

namespace {

// Relaxed access is enough, as the flag guards no other data. A thread may notice a change
// slightly late.
std::atomic<bool> GDebugOutputEnabled{false};

size_t FindText(std::string_view AText, std::string_view APattern, bool ACaseSensitive) {
  if (ACaseSensitive) {
    return AText.find(APattern);
  }
  if (APattern.size() > AText.size()) {
    return std::string_view::npos;
  }
  // Compares a window of the pattern's length at each offset. The bound is written as a sum
  // because a subtraction of unsigned sizes could wrap.
  for (size_t i = 0; i + APattern.size() <= AText.size(); ++i) {
    if (SameText(AText.substr(i, APattern.size()), APattern)) {
      return i;
    }
  }
  return std::string_view::npos;
}

template <class T>
T StrToIntegral(std::string_view AText, T ADefault) {
  std::string_view text = OvryTrim(AText);
  // from_chars does not accept a leading plus, so it is removed here. The check for a following
  // minus keeps "+-5" from being read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') {
      return ADefault;
    }
  }
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // The end test demands that the whole text was used: "12x" stops at the x and gives ADefault. An
  // out-of-range number is reported through error, so it is never cut to fit.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return ADefault;
  }
  return value;
}

}  // namespace

bool OvryRegisterExpectedMemoryLeak(const void* /*AAddress*/) { return true; }

void DebugOutput(std::string_view AText) {
  if (!GDebugOutputEnabled.load(std::memory_order_relaxed) || AText.empty()) {
    return;
  }
  // One call's text leaves whole, also when it takes several write() calls.
  static std::mutex lock;
  const std::lock_guard guard(lock);
  size_t done = 0;
  while (done < AText.size()) {
    // write() may take only part of the text, so the loop goes on from where it stopped. On an
    // error or a zero result the rest is dropped without telling the caller.
    const ssize_t written = ::write(STDERR_FILENO, AText.data() + done, AText.size() - done);
    if (written <= 0) {
      return;
    }
    done += static_cast<size_t>(written);
  }
}

void SetDebugOutputEnabled(bool AEnabled) { GDebugOutputEnabled.store(AEnabled, std::memory_order_relaxed); }

bool DebugOutputEnabled() { return GDebugOutputEnabled.load(std::memory_order_relaxed); }

std::string Fetch(std::string& AInput, std::string_view ADelim, bool ADelete, bool ACaseSensitive) {
  // An empty delimiter would match at position 0, so it is treated as no match.
  const size_t pos = ADelim.empty() ? std::string::npos : FindText(AInput, ADelim, ACaseSensitive);
  if (pos == std::string::npos) {
    std::string result = AInput;
    if (ADelete) {
      AInput.clear();
    }
    return result;
  }
  // The part is copied out before AInput is shortened. "a::b" with "::" matches at 1, returns "a",
  // erases 3 bytes and leaves "b".
  std::string result = AInput.substr(0, pos);
  if (ADelete) {
    AInput.erase(0, pos + ADelim.size());
  }
  return result;
}

bool TextIsSame(std::string_view AText1, std::string_view AText2) { return SameText(AText1, AText2); }

bool TextStartsWith(std::string_view AText, std::string_view APrefix) {
  return AText.size() >= APrefix.size() && SameText(AText.substr(0, APrefix.size()), APrefix);
}

bool CharIsInSet(std::string_view AString, int32_t ACharPos, std::string_view ASet) {
  // The negative test comes before the cast, which would otherwise make the position huge.
  if (ACharPos < 0 || static_cast<size_t>(ACharPos) >= AString.size()) {
    return false;
  }
  return ASet.find(AString[static_cast<size_t>(ACharPos)]) != std::string_view::npos;
}

int32_t OvryStrToInt(std::string_view AText, int32_t ADefault) { return StrToIntegral<int32_t>(AText, ADefault); }

int64_t OvryStrToInt64(std::string_view AText, int64_t ADefault) { return StrToIntegral<int64_t>(AText, ADefault); }

// Returns a view into AText, so the caller must keep that text alive.
std::string_view OvryTrim(std::string_view AText) {
  size_t first = 0;
  // The cast to unsigned char protects UTF-8 text: where char is signed, bytes from 0x80 up are
  // negative and would be trimmed as blanks.
  while (first < AText.size() && static_cast<unsigned char>(AText[first]) <= 0x20) {
    ++first;
  }
  size_t last = AText.size();
  while (last > first && static_cast<unsigned char>(AText[last - 1]) <= 0x20) {
    --last;
  }
  return AText.substr(first, last - first);
}

void SplitDelimitedString(std::string_view AData, std::vector<std::string>& AStrings, bool ATrim,
                          std::string_view ADelim, bool AIncludeEmpty) {
  if (AData.empty()) {
    return;
  }
  size_t start = 0;
  while (true) {
    // After a delimiter at the very end, start equals the size, which find and substr both accept.
    // "a," thus gives "a" and an empty last piece, kept only with AIncludeEmpty.
    const size_t delimPos = ADelim.empty() ? std::string_view::npos : AData.find(ADelim, start);
    const size_t end = delimPos == std::string_view::npos ? AData.size() : delimPos;
    std::string_view piece = AData.substr(start, end - start);
    if (ATrim) {
      piece = OvryTrim(piece);
    }
    if (!piece.empty() || AIncludeEmpty) {
      AStrings.emplace_back(piece);
    }
    if (delimPos == std::string_view::npos) {
      return;
    }
    start = delimPos + ADelim.size();
  }
}

void SplitDelimitedString(std::string_view AData, TStrings& AStrings, bool ATrim, std::string_view ADelim,
                          bool AIncludeEmpty) {
  std::vector<std::string> pieces;
  SplitDelimitedString(AData, pieces, ATrim, ADelim, AIncludeEmpty);
  // The pieces are collected first so that the list receives them in a single AddStrings call.
  AStrings.AddStrings(pieces);
}

std::string ReplaceOnlyFirst(std::string_view AText, std::string_view AOld, std::string_view ANew) {
  std::string result(AText);
  const size_t pos = AOld.empty() ? std::string::npos : result.find(AOld);
  if (pos != std::string::npos) {
    result.replace(pos, AOld.size(), ANew);
  }
  return result;
}

std::string StringsReplace(std::string_view AText, const std::vector<std::string>& AOld,
                           const std::vector<std::string>& ANew) {
  Assert(AOld.size() == ANew.size(), "StringsReplace needs as many replacements as patterns");
  std::string result(AText);
  // Each pass works on the previous result: "ab" with a to b, then b to c, becomes "bb" and then
  // "cc".
  for (size_t i = 0; i < AOld.size(); ++i) {
    const std::string& pattern = AOld[i];
    if (pattern.empty()) {
      continue;
    }
    std::string next;
    next.reserve(result.size());
    size_t pos = 0;
    for (size_t hit = result.find(pattern); hit != std::string::npos; hit = result.find(pattern, pos)) {
      next.append(result, pos, hit - pos).append(ANew[i]);
      // The search resumes behind the match in the old text, so a replacement containing its own
      // pattern cannot loop. "aaa" with aa to b gives "ba".
      pos = hit + pattern.size();
    }
    next.append(result, pos, std::string::npos);
    result = std::move(next);
  }
  return result;
}

int32_t PosInStrArray(std::string_view ASearch, const std::vector<std::string>& AContents, bool ACaseSensitive) {
  for (size_t i = 0; i < AContents.size(); ++i) {
    // The first match wins when AContents holds duplicates.
    if (ACaseSensitive ? AContents[i] == ASearch : SameText(AContents[i], ASearch)) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

int32_t PosInSmallIntArray(int16_t ASearch, const std::vector<int16_t>& AArray) {
  for (size_t i = 0; i < AArray.size(); ++i) {
    if (AArray[i] == ASearch) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

}  // namespace ovry
