#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ovry/rtl/Component.h"
#include "ovry/rtl/Lists.h"

namespace ovry {

class TStream;

// Compare texts byte by byte, negative / 0 / positive like strcmp. CompareText folds the ASCII
// letters A-Z to a-z first; every other byte (UTF-8 sequences included) compares as it is.
int32_t CompareStr(std::string_view AText1, std::string_view AText2);
int32_t CompareText(std::string_view AText1, std::string_view AText2);
// CompareText(...) == 0.
bool SameText(std::string_view AText1, std::string_view AText2);

// An ordered list of text lines, each with an associated object pointer, and the operations that
// read and write the list as text: name=value lines (Values), one text with line breaks (Text),
// and delimited, optionally quoted items (CommaText, DelimitedText). The storage belongs to a
// descendant (TStringList). Indexes run from 0 to Count()-1; an index outside raises EListError.
// Lines are compared without regard to ASCII case unless a descendant says otherwise.
class TStrings : public TPersistent {
public:
  TStrings() = default;
  TStrings(const TStrings&) = delete;
  TStrings& operator=(const TStrings&) = delete;

  int32_t Count() const { return GetCount(); }
  std::string Strings(int32_t AIndex) const { return Get(AIndex); }
  void SetStrings(int32_t AIndex, const std::string& AValue) { Put(AIndex, AValue); }
  TObject* Objects(int32_t AIndex) const { return GetObject(AIndex); }
  void SetObjects(int32_t AIndex, TObject* AObject) { PutObject(AIndex, AObject); }

  // Adds a line (at the end, or at its sorted place); returns its index.
  int32_t Add(const std::string& AValue) { return AddObject(AValue, nullptr); }
  virtual int32_t AddObject(const std::string& AValue, TObject* AObject);
  // Adds every line of AStrings with its object, in one update.
  void AddStrings(const TStrings& AStrings);
  void AddStrings(const std::vector<std::string>& ALines);
  // Inserts before AIndex (0..Count()).
  void Insert(int32_t AIndex, const std::string& AValue) { InsertObject(AIndex, AValue, nullptr); }
  virtual void InsertObject(int32_t AIndex, const std::string& AValue, TObject* AObject) = 0;
  virtual void Delete(int32_t AIndex) = 0;
  virtual void Clear() = 0;
  // Moves the line at ACurIndex (with its object) so that it ends up at ANewIndex.
  virtual void Move(int32_t ACurIndex, int32_t ANewIndex) = 0;
  virtual void Exchange(int32_t AIndex1, int32_t AIndex2) = 0;

  // The index of the first line equal to AValue, or -1.
  virtual int32_t IndexOf(const std::string& AValue) const;
  // The index of the first line whose name (the part before NameValueSeparator) equals AName.
  int32_t IndexOfName(const std::string& AName) const;
  int32_t IndexOfObject(const TObject* AObject) const;
  // The lines as a vector, for callers that iterate.
  std::vector<std::string> ToVector() const;

  // Name=value lines. Names(i) is empty for a line without a separator; Values(name) is empty
  // when no line has that name. SetValues with an empty value deletes the line; otherwise it
  // replaces the line's value or adds name=value.
  std::string Names(int32_t AIndex) const;
  std::string ValueFromIndex(int32_t AIndex) const;
  void SetValueFromIndex(int32_t AIndex, const std::string& AValue);
  std::string Values(const std::string& AName) const;
  void SetValues(const std::string& AName, const std::string& AValue);

  // Every line followed by LineBreak(). Setting splits at CR LF, LF or CR; a break at the very
  // end adds no empty line.
  std::string Text() const;
  void SetText(std::string_view AText);
  // Lines joined with Delimiter(); a line holding the delimiter, the quote character or (unless
  // StrictDelimiter) a blank or control character is quoted, doubling inner quotes. Setting parses
  // that form; without StrictDelimiter blanks also separate unquoted items.
  std::string DelimitedText() const;
  void SetDelimitedText(std::string_view AText);
  // DelimitedText with ',' and '"' whatever Delimiter() and QuoteChar() are.
  std::string CommaText() const;
  void SetCommaText(std::string_view AText);

  char Delimiter() const { return FDelimiter; }
  void SetDelimiter(char ADelimiter) { FDelimiter = ADelimiter; }
  char QuoteChar() const { return FQuoteChar; }
  void SetQuoteChar(char AQuoteChar) { FQuoteChar = AQuoteChar; }
  bool StrictDelimiter() const { return FStrictDelimiter; }
  void SetStrictDelimiter(bool AStrict) { FStrictDelimiter = AStrict; }
  char NameValueSeparator() const { return FNameValueSeparator; }
  void SetNameValueSeparator(char ASeparator) { FNameValueSeparator = ASeparator; }
  // "\n" unless set otherwise (for example "\r\n" for a wire format).
  const std::string& LineBreak() const { return FLineBreak; }
  void SetLineBreak(std::string ALineBreak) { FLineBreak = std::move(ALineBreak); }

  // Bracket many changes so that observers hear of them once (see TStringList's events).
  // Calls nest; the last EndUpdate ends the update.
  void BeginUpdate();
  void EndUpdate();
  int32_t UpdateCount() const { return FUpdateCount; }

  // From another TStrings: copies the lines, their object pointers and the text settings
  // (separators, quote, line break). The objects are shared, not copied: a list that owns its
  // objects must not receive them from another owning list.
  void Assign(TPersistent* ASource) override;

  // Writes Text() to AStream at its position.
  void SaveToStream(TStream& AStream) const;
  // Replaces the lines with the text read from AStream's position to its end.
  void LoadFromStream(TStream& AStream);
  // As above with a file; raise EFOpenError when it cannot be opened or created.
  void SaveToFile(const std::string& AFileName) const;
  void LoadFromFile(const std::string& AFileName);

protected:
  virtual std::string Get(int32_t AIndex) const = 0;
  virtual TObject* GetObject(int32_t AIndex) const = 0;
  virtual void Put(int32_t AIndex, const std::string& AValue) = 0;
  virtual void PutObject(int32_t AIndex, TObject* AObject) = 0;
  virtual int32_t GetCount() const = 0;
  // How two lines compare; here without regard to ASCII case.
  virtual int32_t CompareStrings(std::string_view AText1, std::string_view AText2) const;
  // Told when an update begins (true) and ends (false); does nothing here.
  virtual void SetUpdateState(bool AUpdating);

  // Raises EListError ("List index out of bounds (n)") unless 0 <= AIndex < ALimit.
  static void CheckIndex(int32_t AIndex, int32_t ALimit);

private:
  std::string DelimitedTextWith(char ADelimiter, char AQuoteChar, bool AStrict) const;
  void SetDelimitedTextWith(std::string_view AText, char ADelimiter, char AQuoteChar, bool AStrict);

  int32_t FUpdateCount = 0;
  char FDelimiter = ',';
  char FQuoteChar = '"';
  char FNameValueSeparator = '=';
  bool FStrictDelimiter = false;
  std::string FLineBreak = "\n";
};

// The string list: lines and objects in memory, optionally kept sorted, with change events.
// Sorted lists insert at the sorted place (Duplicates decides about equal lines) and refuse
// Insert, SetStrings and Move (EListError "Operation not allowed on sorted list"). With
// OwnsObjects the list deletes the object of every line it deletes, and all of them when it is
// cleared or destroyed. Not thread-safe.
class TStringList : public TStrings {
public:
  explicit TStringList(bool AOwnsObjects = false) : FOwnsObjects(AOwnsObjects) {}
  ~TStringList() override;

  int32_t AddObject(const std::string& AValue, TObject* AObject) override;
  void InsertObject(int32_t AIndex, const std::string& AValue, TObject* AObject) override;
  void Delete(int32_t AIndex) override;
  void Clear() override;
  void Move(int32_t ACurIndex, int32_t ANewIndex) override;
  void Exchange(int32_t AIndex1, int32_t AIndex2) override;
  int32_t IndexOf(const std::string& AValue) const override;

  // Binary search of a sorted list: true when a line equal to AValue exists; AIndex receives the
  // index of the first such line, or the index where AValue would be inserted. Meaningful on
  // sorted lists only.
  bool Find(const std::string& AValue, int32_t& AIndex) const;
  // Sorts the lines (equal lines keep their order).
  void Sort();

  bool Sorted() const { return FSorted; }
  void SetSorted(bool ASorted);
  TDuplicates Duplicates() const { return FDuplicates; }
  void SetDuplicates(TDuplicates ADuplicates) { FDuplicates = ADuplicates; }
  // False by default: comparisons fold ASCII case. Changing it re-sorts a sorted list.
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool ACaseSensitive);
  bool OwnsObjects() const { return FOwnsObjects; }
  void SetOwnsObjects(bool AOwnsObjects) { FOwnsObjects = AOwnsObjects; }

  // From another TStringList also copies CaseSensitive, Duplicates and Sorted (the copy has the
  // same lines in the same order); from any other TStrings as TStrings::Assign.
  void Assign(TPersistent* ASource) override;

  // Fired before and after every change, or once around a whole BeginUpdate/EndUpdate bracket.
  TNotifyEvent OnChanging;
  TNotifyEvent OnChange;

protected:
  std::string Get(int32_t AIndex) const override;
  TObject* GetObject(int32_t AIndex) const override;
  void Put(int32_t AIndex, const std::string& AValue) override;
  void PutObject(int32_t AIndex, TObject* AObject) override;
  int32_t GetCount() const override { return static_cast<int32_t>(FList.size()); }
  int32_t CompareStrings(std::string_view AText1, std::string_view AText2) const override;
  void SetUpdateState(bool AUpdating) override;

  // Fire OnChanging / OnChange unless an update is running.
  virtual void Changing();
  virtual void Changed();

private:
  struct TItem {
    std::string FString;
    TObject* FObject = nullptr;
  };

  void InsertItem(int32_t AIndex, const std::string& AValue, TObject* AObject);
  void CheckNotSorted() const;
  void SortItems();

  std::vector<TItem> FList;
  TDuplicates FDuplicates = TDuplicates::dupIgnore;
  bool FSorted = false;
  bool FCaseSensitive = false;
  bool FOwnsObjects = false;
};

}  // namespace ovry
