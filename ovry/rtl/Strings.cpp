#include "ovry/rtl/Strings.h"

#include <algorithm>

#include "ovry/rtl/Exception.h"
#include "ovry/rtl/RTLConsts.h"
#include "ovry/rtl/Streams.h"
#include "ovry/rtl/TryFinally.h"

namespace ovry {

namespace {

// Works on unsigned values so that bytes from 0x80 up order after ASCII whether or not char is
// signed. For example 'Q' (81) becomes 81 - 65 + 97 = 113, which is 'q'.
unsigned char FoldAscii(char AChar) {
  const auto c = static_cast<unsigned char>(AChar);
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Reduces a comparison result of whatever size to -1, 0 or 1.
int32_t Sign(int AValue) { return (AValue > 0) - (AValue < 0); }

// A byte that separates unquoted items of delimited text (blank and control characters).
bool IsBlank(char AChar) {
  // NUL is left out of the range, so DelimitedTextWith tests for it separately.
  const auto c = static_cast<unsigned char>(AChar);
  return c >= 1 && c <= ' ';
}

// Doubles inner quotes so that ExtractQuoted can tell them from the closing one: a"b becomes
// "a""b".
std::string Quoted(std::string_view AText, char AQuoteChar) {
  std::string out(1, AQuoteChar);
  for (char c : AText) {
    out.push_back(c);
    if (c == AQuoteChar) {
      out.push_back(c);
    }
  }
  out.push_back(AQuoteChar);
  return out;
}

// Reads a quoted item starting at APos (on the opening quote); a doubled quote stands for one.
// Leaves APos behind the closing quote, or at the end when there is none.
std::string ExtractQuoted(std::string_view AText, size_t& APos, char AQuoteChar) {
  std::string item;
  ++APos;
  while (APos < AText.size()) {
    // APos already stands behind c here, so the look-ahead below examines the byte after a quote.
    // For "a""b",c starting at 0 the item is a"b and APos ends at 6, on the comma.
    const char c = AText[APos++];
    if (c != AQuoteChar) {
      item.push_back(c);
      continue;
    }
    if (APos < AText.size() && AText[APos] == AQuoteChar) {
      item.push_back(c);
      ++APos;
      continue;
    }
    break;
  }
  return item;
}

}  // namespace

int32_t CompareStr(std::string_view AText1, std::string_view AText2) { return Sign(AText1.compare(AText2)); }

int32_t CompareText(std::string_view AText1, std::string_view AText2) {
  const size_t common = std::min(AText1.size(), AText2.size());
  for (size_t i = 0; i < common; ++i) {
    const unsigned char c1 = FoldAscii(AText1[i]);
    const unsigned char c2 = FoldAscii(AText2[i]);
    if (c1 != c2) {
      return c1 < c2 ? -1 : 1;
    }
  }
  // With equal common parts the shorter text comes first: "ab" against "ABC" gives -1. Comparing
  // the sizes, instead of subtracting them, avoids unsigned wrap-around.
  return Sign(static_cast<int>(AText1.size() > AText2.size()) - static_cast<int>(AText1.size() < AText2.size()));
}

bool SameText(std::string_view AText1, std::string_view AText2) {
  if (AText1.size() != AText2.size()) {
    return false;
  }
  for (size_t i = 0; i < AText1.size(); ++i) {
    if (FoldAscii(AText1[i]) != FoldAscii(AText2[i])) {
      return false;
    }
  }
  return true;
}

// --- TStrings

void TStrings::CheckIndex(int32_t AIndex, int32_t ALimit) {
  if (AIndex < 0 || AIndex >= ALimit) {
    throw EListError(LoadResFormat(SListIndexError, {AIndex}));
  }
}

// Appends by inserting at Count(), which is read first because it is also the new line's index. A
// descendant that refuses InsertObject while sorted has to override this, as TStringList does.
int32_t TStrings::AddObject(const std::string& AValue, TObject* AObject) {
  const int32_t index = Count();
  InsertObject(index, AValue, AObject);
  return index;
}

void TStrings::AddStrings(const TStrings& AStrings) {
  BeginUpdate();
  // The update is ended through TryFinally so that an exception from an add does not leave the
  // update count raised and the events silenced.
  TryFinally([&] {
    const int32_t count = AStrings.Count();  // fixed up front: AStrings may be this list
    for (int32_t i = 0; i < count; ++i) {
      AddObject(AStrings.Strings(i), AStrings.Objects(i));
    }
  }, [this] { EndUpdate(); });
}

void TStrings::AddStrings(const std::vector<std::string>& ALines) {
  BeginUpdate();
  TryFinally([&] {
    for (const auto& line : ALines) {
      Add(line);
    }
  }, [this] { EndUpdate(); });
}

int32_t TStrings::IndexOf(const std::string& AValue) const {
  const int32_t count = Count();
  for (int32_t i = 0; i < count; ++i) {
    if (CompareStrings(Get(i), AValue) == 0) {
      return i;
    }
  }
  return -1;
}

// Only the first separator splits a line, so "a=b=c" has the name "a". Lines without a separator
// are passed over, even when AName is empty.
int32_t TStrings::IndexOfName(const std::string& AName) const {
  const int32_t count = Count();
  for (int32_t i = 0; i < count; ++i) {
    const std::string line = Get(i);
    const size_t separator = line.find(FNameValueSeparator);
    if (separator != std::string::npos && CompareStrings(std::string_view(line).substr(0, separator), AName) == 0) {
      return i;
    }
  }
  return -1;
}

int32_t TStrings::IndexOfObject(const TObject* AObject) const {
  const int32_t count = Count();
  for (int32_t i = 0; i < count; ++i) {
    if (GetObject(i) == AObject) {
      return i;
    }
  }
  return -1;
}

std::vector<std::string> TStrings::ToVector() const {
  std::vector<std::string> lines;
  const int32_t count = Count();
  lines.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    lines.push_back(Get(i));
  }
  return lines;
}

std::string TStrings::Names(int32_t AIndex) const {
  const std::string line = Get(AIndex);
  const size_t separator = line.find(FNameValueSeparator);
  return separator == std::string::npos ? std::string() : line.substr(0, separator);
}

std::string TStrings::ValueFromIndex(int32_t AIndex) const {
  const std::string line = Get(AIndex);
  const size_t separator = line.find(FNameValueSeparator);
  // Everything behind the first separator belongs to the value, further separators included:
  // "a=b=c" gives "b=c".
  return separator == std::string::npos ? std::string() : line.substr(separator + 1);
}

void TStrings::SetValueFromIndex(int32_t AIndex, const std::string& AValue) {
  if (AValue.empty()) {
    Delete(AIndex);
    return;
  }
  Put(AIndex, Names(AIndex) + FNameValueSeparator + AValue);
}

// An empty result can mean a missing name or a line such as "name="; IndexOfName tells the two
// apart.
std::string TStrings::Values(const std::string& AName) const {
  const int32_t index = IndexOfName(AName);
  return index >= 0 ? ValueFromIndex(index) : std::string();
}

void TStrings::SetValues(const std::string& AName, const std::string& AValue) {
  const int32_t index = IndexOfName(AName);
  if (AValue.empty()) {
    if (index >= 0) {
      Delete(index);
    }
    return;
  }
  // The whole line is rebuilt, so the name takes the spelling of AName: setting "host" to "b"
  // turns "Host=a" into "host=b" when case is ignored. Replacing goes through Put, which a sorted
  // TStringList refuses.
  const std::string line = AName + FNameValueSeparator + AValue;
  if (index < 0) {
    Add(line);
  } else {
    Put(index, line);
  }
}

std::string TStrings::Text() const {
  std::string text;
  const int32_t count = Count();
  for (int32_t i = 0; i < count; ++i) {
    text += Get(i);
    // The last line gets a break too, so a final empty line survives a round trip: "a" and "" give
    // "a\n\n", which SetText reads as two lines.
    text += FLineBreak;
  }
  return text;
}

// Splits at CR, LF or CR LF whatever FLineBreak holds. "a\r\n\nb\n" gives "a", "" and "b": the
// loop stops once the last break is consumed, so no line follows it.
void TStrings::SetText(std::string_view AText) {
  BeginUpdate();
  TryFinally([&] {
    Clear();
    size_t pos = 0;
    while (pos < AText.size()) {
      // Without a further break the search returns npos, and the minimum turns that into the end
      // of the text.
      const size_t lineEnd = std::min(AText.find_first_of("\r\n", pos), AText.size());
      Add(std::string(AText.substr(pos, lineEnd - pos)));
      pos = lineEnd;
      // CR is tested before LF so that a CR LF pair counts as one break; LF followed by CR counts
      // as two.
      if (pos < AText.size() && AText[pos] == '\r') {
        ++pos;
      }
      if (pos < AText.size() && AText[pos] == '\n') {
        ++pos;
      }
    }
  }, [this] { EndUpdate(); });
}

std::string TStrings::DelimitedTextWith(char ADelimiter, char AQuoteChar, bool AStrict) const {
  const int32_t count = Count();
  // A single empty line is written as a pair of quotes, because an empty text would read back as
  // no lines at all.
  if (count == 1 && Get(0).empty()) {
    return std::string(2, AQuoteChar);
  }
  const auto needsQuotes = [&](char c) {
    return c == '\0' || c == AQuoteChar || c == ADelimiter || (!AStrict && IsBlank(c));
  };
  std::string text;
  for (int32_t i = 0; i < count; ++i) {
    const std::string item = Get(i);
    if (i > 0) {
      text.push_back(ADelimiter);
    }
    text += std::any_of(item.begin(), item.end(), needsQuotes) ? Quoted(item, AQuoteChar) : item;
  }
  return text;
}

// Each pass takes one item, then at most one delimiter. With a comma and no strict mode, the text
// a, "b c", gives "a", "b c" and an empty item. Two adjacent delimiters also enclose an empty
// item, and "a b" gives two items, or one in strict mode.
void TStrings::SetDelimitedTextWith(std::string_view AText, char ADelimiter, char AQuoteChar, bool AStrict) {
  // A NUL ends the text, as it ends a C string: nothing after it is read.
  AText = AText.substr(0, AText.find('\0'));
  const auto skipBlanks = [&](size_t& APos) {
    while (!AStrict && APos < AText.size() && IsBlank(AText[APos])) {
      ++APos;
    }
  };
  BeginUpdate();
  TryFinally([&] {
    Clear();
    size_t pos = 0;
    skipBlanks(pos);
    while (pos < AText.size()) {
      if (AText[pos] == AQuoteChar) {
        Add(ExtractQuoted(AText, pos, AQuoteChar));
      } else {
        const size_t start = pos;
        // When pos already stands on a delimiter this loop does not move and an empty item is
        // added; the delimiter step below then advances pos, so the outer loop still progresses.
        while (pos < AText.size() && AText[pos] != ADelimiter && (AStrict || !IsBlank(AText[pos]))) {
          ++pos;
        }
        Add(std::string(AText.substr(start, pos - start)));
      }
      skipBlanks(pos);
      if (pos < AText.size() && AText[pos] == ADelimiter) {
        if (pos + 1 == AText.size()) {
          Add(std::string());  // a delimiter at the very end stands before an empty item
        }
        ++pos;
        skipBlanks(pos);
      }
    }
  }, [this] { EndUpdate(); });
}

std::string TStrings::DelimitedText() const { return DelimitedTextWith(FDelimiter, FQuoteChar, FStrictDelimiter); }

void TStrings::SetDelimitedText(std::string_view AText) {
  SetDelimitedTextWith(AText, FDelimiter, FQuoteChar, FStrictDelimiter);
}

std::string TStrings::CommaText() const { return DelimitedTextWith(',', '"', false); }

void TStrings::SetCommaText(std::string_view AText) { SetDelimitedTextWith(AText, ',', '"', /*AStrict=*/false); }

void TStrings::BeginUpdate() {
  // The notification comes before the count is raised, because TStringList::Changing stays silent
  // while the count is above zero.
  if (FUpdateCount == 0) {
    SetUpdateState(true);
  }
  ++FUpdateCount;
}

void TStrings::EndUpdate() {
  // A call without a matching BeginUpdate is ignored, so the count cannot go negative.
  if (FUpdateCount == 0) {
    return;
  }
  // The count is lowered first, the mirror image of BeginUpdate, so that Changed sees zero and
  // fires.
  if (--FUpdateCount == 0) {
    SetUpdateState(false);
  }
}

void TStrings::Assign(TPersistent* ASource) {
  auto* source = dynamic_cast<TStrings*>(ASource);
  if (source == nullptr) {
    TPersistent::Assign(ASource);
    return;
  }
  // Must come before Clear, which would otherwise empty the very list that is to be copied.
  if (source == this) {
    return;
  }
  BeginUpdate();
  TryFinally([&] {
    Clear();
    FDelimiter = source->FDelimiter;
    FQuoteChar = source->FQuoteChar;
    FStrictDelimiter = source->FStrictDelimiter;
    FNameValueSeparator = source->FNameValueSeparator;
    FLineBreak = source->FLineBreak;
    AddStrings(*source);
  }, [this] { EndUpdate(); });
}

void TStrings::SaveToStream(TStream& AStream) const {
  const std::string text = Text();
  AStream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

void TStrings::LoadFromStream(TStream& AStream) {
  std::string text;
  char chunk[16 * 1024];
  // A short read does not end the loop, since a connection may deliver less than asked; only a
  // count of zero or below does. The lines are replaced after reading finishes, so a read that
  // raises leaves them as they were.
  for (int64_t count = AStream.Read(chunk, sizeof chunk); count > 0; count = AStream.Read(chunk, sizeof chunk)) {
    text.append(chunk, static_cast<size_t>(count));
  }
  SetText(text);
}

void TStrings::SaveToFile(const std::string& AFileName) const {
  TFileStream file(AFileName, fmCreate);
  SaveToStream(file);
}

void TStrings::LoadFromFile(const std::string& AFileName) {
  // The file is opened before any line is touched, so a failed open leaves the list unchanged.
  TFileStream file(AFileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(file);
}

int32_t TStrings::CompareStrings(std::string_view AText1, std::string_view AText2) const {
  return CompareText(AText1, AText2);
}

void TStrings::SetUpdateState(bool /*AUpdating*/) {}

// --- TStringList

TStringList::~TStringList() {
  // Deletes the objects directly instead of calling Clear, so no change events fire during
  // destruction.
  if (FOwnsObjects) {
    for (const auto& item : FList) {
      delete item.FObject;
    }
  }
}

void TStringList::CheckNotSorted() const {
  if (FSorted) {
    throw EListError(LoadResString(SSortedListError));
  }
}

// The shared insertion step: it checks neither range nor sorting, so callers must pass an index
// from 0 to Count() that suits the order.
void TStringList::InsertItem(int32_t AIndex, const std::string& AValue, TObject* AObject) {
  Changing();
  FList.insert(FList.begin() + AIndex, TItem{AValue, AObject});
  Changed();
}

int32_t TStringList::AddObject(const std::string& AValue, TObject* AObject) {
  int32_t index = Count();
  // Find overwrites index with the sorted place even when it returns false, so an unsorted list
  // appends and a sorted one inserts in order. With dupIgnore an equal line's index is returned
  // and AObject is not stored, so it stays with the caller. Accepted duplicates go in front of the
  // equal lines.
  if (FSorted && Find(AValue, index)) {
    if (FDuplicates == TDuplicates::dupIgnore) {
      return index;
    }
    if (FDuplicates == TDuplicates::dupError) {
      throw EListError(LoadResString(SDuplicateString));
    }
  }
  InsertItem(index, AValue, AObject);
  return index;
}

void TStringList::InsertObject(int32_t AIndex, const std::string& AValue, TObject* AObject) {
  CheckNotSorted();
  // The limit is one above the count because inserting at Count() appends.
  CheckIndex(AIndex, Count() + 1);
  InsertItem(AIndex, AValue, AObject);
}

void TStringList::Delete(int32_t AIndex) {
  CheckIndex(AIndex, Count());
  Changing();
  // The pointer is saved before the erase, and the object is deleted after it, so a destructor
  // that looks at the list no longer finds the line.
  TObject* object = FList[static_cast<size_t>(AIndex)].FObject;
  FList.erase(FList.begin() + AIndex);
  if (FOwnsObjects) {
    delete object;
  }
  Changed();
}

void TStringList::Clear() {
  if (FList.empty()) {
    return;
  }
  Changing();
  // The items are moved out first, so the list is already empty while the owned objects are
  // destroyed. An empty list returned earlier, without events.
  const std::vector<TItem> items = std::move(FList);
  FList.clear();
  if (FOwnsObjects) {
    for (const auto& item : items) {
      delete item.FObject;
    }
  }
  Changed();
}

void TStringList::Move(int32_t ACurIndex, int32_t ANewIndex) {
  CheckIndex(ACurIndex, Count());
  CheckIndex(ANewIndex, Count());
  CheckNotSorted();
  if (ACurIndex == ANewIndex) {
    return;
  }
  Changing();
  const auto from = FList.begin() + ACurIndex;
  const auto to = FList.begin() + ANewIndex;
  if (ACurIndex < ANewIndex) {
    // Rotating by one shifts the lines in between and keeps their order. Moving 1 to 3 in A B C D
    // E rotates B C D into C D B, giving A C D B E; moving 3 to 1 takes the other branch and gives
    // A D B C E.
    std::rotate(from, from + 1, to + 1);
  } else {
    std::rotate(to, from, from + 1);
  }
  Changed();
}

void TStringList::Exchange(int32_t AIndex1, int32_t AIndex2) {
  CheckIndex(AIndex1, Count());
  CheckIndex(AIndex2, Count());
  Changing();
  std::swap(FList[static_cast<size_t>(AIndex1)], FList[static_cast<size_t>(AIndex2)]);
  Changed();
}

int32_t TStringList::IndexOf(const std::string& AValue) const {
  if (!FSorted) {
    return TStrings::IndexOf(AValue);
  }
  int32_t index = -1;
  // Find sets index even on a miss, so its result decides whether the index or -1 is returned.
  return Find(AValue, index) ? index : -1;
}

bool TStringList::Find(const std::string& AValue, int32_t& AIndex) const {
  // Finds the first line not less than AValue, which needs the list ordered by the same
  // CompareStrings. In a, c, c, e the key "c" gives index 1 and true, while "d" gives 3 and false.
  const auto it = std::lower_bound(FList.begin(), FList.end(), AValue, [this](const TItem& AItem, const std::string& AKey) {
    return CompareStrings(AItem.FString, AKey) < 0;
  });
  AIndex = static_cast<int32_t>(it - FList.begin());
  return it != FList.end() && CompareStrings(it->FString, AValue) == 0;
}

// Sorts without checks or events; callers wrap it in Changing and Changed.
void TStringList::SortItems() {
  std::stable_sort(FList.begin(), FList.end(),
                   [this](const TItem& A, const TItem& B) { return CompareStrings(A.FString, B.FString) < 0; });
}

void TStringList::Sort() {
  if (FSorted || FList.size() < 2) {
    return;
  }
  Changing();
  SortItems();
  Changed();
}

void TStringList::SetSorted(bool ASorted) {
  if (ASorted == FSorted) {
    return;
  }
  if (ASorted) {
    // Sort has to run while FSorted is still false, as it returns at once on a list marked sorted.
    Sort();
  }
  FSorted = ASorted;
}

void TStringList::SetCaseSensitive(bool ACaseSensitive) {
  if (ACaseSensitive == FCaseSensitive) {
    return;
  }
  FCaseSensitive = ACaseSensitive;
  // The old order may not hold under the new comparison, and Find depends on it. SortItems is
  // called directly because Sort would skip a list already marked sorted.
  if (FSorted && FList.size() > 1) {
    Changing();
    SortItems();
    Changed();
  }
}

void TStringList::Assign(TPersistent* ASource) {
  auto* source = dynamic_cast<TStringList*>(ASource);
  if (source == nullptr || source == this) {
    TStrings::Assign(ASource);
    return;
  }
  // This outer bracket makes the nested one in TStrings::Assign silent, so observers hear once,
  // after FSorted has been set again. OwnsObjects is not taken over from the source.
  BeginUpdate();
  TryFinally([&] {
    // Copy the lines unsorted, in the source's order, then take over its sorting: the source's
    // order is already sorted by the same rules.
    FSorted = false;
    FCaseSensitive = source->FCaseSensitive;
    FDuplicates = source->FDuplicates;
    TStrings::Assign(ASource);
    FSorted = source->FSorted;
  }, [this] { EndUpdate(); });
}

std::string TStringList::Get(int32_t AIndex) const {
  CheckIndex(AIndex, Count());
  return FList[static_cast<size_t>(AIndex)].FString;
}

TObject* TStringList::GetObject(int32_t AIndex) const {
  CheckIndex(AIndex, Count());
  return FList[static_cast<size_t>(AIndex)].FObject;
}

void TStringList::Put(int32_t AIndex, const std::string& AValue) {
  // A changed text could break the sorted order, so it is refused; PutObject has no such check
  // because objects play no part in the order.
  CheckNotSorted();
  CheckIndex(AIndex, Count());
  Changing();
  FList[static_cast<size_t>(AIndex)].FString = AValue;
  Changed();
}

void TStringList::PutObject(int32_t AIndex, TObject* AObject) {
  CheckIndex(AIndex, Count());
  Changing();
  FList[static_cast<size_t>(AIndex)].FObject = AObject;
  Changed();
}

// Used by Find, SortItems and the inherited searches, so a change of FCaseSensitive affects all of
// them at once.
int32_t TStringList::CompareStrings(std::string_view AText1, std::string_view AText2) const {
  return FCaseSensitive ? CompareStr(AText1, AText2) : CompareText(AText1, AText2);
}

// Called by BeginUpdate and EndUpdate while the count is zero, which lets the bracket's single
// pair of events through.
void TStringList::SetUpdateState(bool AUpdating) {
  if (AUpdating) {
    Changing();
  } else {
    Changed();
  }
}

void TStringList::Changing() {
  if (UpdateCount() == 0 && OnChanging) {
    OnChanging(this);
  }
}

void TStringList::Changed() {
  if (UpdateCount() == 0 && OnChange) {
    OnChange(this);
  }
}

}  // namespace ovry
