#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ovry/rtl/Collection.h"
#include "ovry/rtl/Strings.h"

namespace ovry {

class TOvReplies;

// The answer of a request/reply protocol: a code (text; empty means none) and text lines without
// codes. A reply turns itself into the lines that are sent (FormattedReply), parses received lines
// back (SetFormattedReply), fills in a default text for a bare code from a table of replies
// (UpdateText) and raises itself as an error (RaiseReplyError). This base knows no wire form; the
// three-digit form is TOvReplyRFC.
//
// A reply lives stand-alone or as an item of a TOvReplies collection, where codes are unique.
// A plain value object: one thread at a time.
class TOvReply : public TCollectionItem {
public:
  // Joins ACollection when given (which then owns the reply); AReplyTexts is a table of default
  // texts, referenced, never owned.
  explicit TOvReply(TCollection* ACollection = nullptr);
  TOvReply(TCollection* ACollection, TOvReplies* AReplyTexts);

  const std::string& Code() const { return FCode; }
  // Changes the code and clears the text; the same code again changes nothing. Raises
  // EOvException "Reply Code is not valid: %s" for a code the class rejects and "Reply Code
  // already exists: %s" for a code another reply of the same collection has.
  void SetCode(const std::string& AValue);
  // The code as a number; 0 for an empty or non-numeric code.
  int32_t NumericCode() const;
  void SetNumericCode(int32_t AValue) { SetCode(std::to_string(AValue)); }

  // The text lines (owned by the reply).
  TStrings* Text() const { return FText.get(); }
  // Copies the lines of AValue.
  void SetText(const TStrings* AValue);
  // The text lines, each followed by CR LF: the message of an error raised for this reply.
  std::string ErrorMessage() const;

  // The wire lines, rebuilt into the reply's own buffer on every call (the next call overwrites
  // what an earlier one returned). Empty here.
  TStrings* FormattedReply() { return GetFormattedReply(); }
  // Parses received wire lines into code and text.
  void SetFormattedReply(const TStrings* AValue) { DoSetFormattedReply(AValue); }

  // Empties text and code.
  virtual void Clear();
  // Whether a code is acceptable; any code here.
  virtual bool CheckIfCodeIsValid(const std::string& ACode) const;
  // Whether ALine, taken alone, is the last line of a reply; never here.
  virtual bool IsEndMarker(const std::string& ALine) const;
  // Whether the last of ALines, the lines of one reply read so far, ends that reply. Readers ask
  // after each line. Here: IsEndMarker of that line.
  virtual bool EndsReply(const TStrings& ALines) const;
  // Raises the reply as an exception of the protocol's family.
  [[noreturn]] virtual void RaiseReplyError() const = 0;
  // Whether the reply holds anything: here a non-empty code.
  virtual bool ReplyExists() const;

  // Sets the code (which clears the text), then the text split at line breaks.
  virtual void SetReply(int32_t ACode, const std::string& AText);
  virtual void SetReply(const std::string& ACode, const std::string& AText);

  // Fills in a default text from the reply-text table, when one is set and this reply has none.
  void UpdateText();
  TOvReplies* ReplyTexts() const { return FReplyTexts; }
  void SetReplyTexts(TOvReplies* AReplyTexts) { FReplyTexts = AReplyTexts; }

protected:
  // Clears the formatted-reply buffer and returns it.
  TStrings* GetFormattedReplyStrings();
  virtual TStrings* GetFormattedReply();
  virtual void DoSetFormattedReply(const TStrings* AValue) = 0;

  // Into another reply: its code (clearing its text), then the text lines.
  void AssignTo(TPersistent* ADest) override;
  // The code, and a blank and the first text line when there is text.
  std::string GetDisplayName() const override;

  // Stores the code without checks or clearing.
  void StoreCode(const std::string& AValue) { FCode = AValue; }

private:
  std::string FCode;
  std::unique_ptr<TStringList> FFormattedReply = std::make_unique<TStringList>();
  TOvReplies* FReplyTexts = nullptr;
  std::unique_ptr<TStringList> FText = std::make_unique<TStringList>();
};

// Class reference over the reply classes: collections and connections create replies through it.
// Replies are collection items, so this is the collection item class reference; a class given here
// must be TOvReply or a descendant.
using TOvReplyClass = TCollectionItemClass;

// A new stand-alone reply of AReplyClass (owned by the caller) with the reply-text table
// AReplyTexts (may be null). Raises EOvException (SItemClassNotCreatable) when AReplyClass is not a
// concrete reply class.
std::unique_ptr<TOvReply> CreateReply(const TOvReplyClass* AReplyClass, TOvReplies* AReplyTexts = nullptr);

// A collection of replies, one per code: a table of default texts per code.
class TOvReplies : public TOwnedCollection {
public:
  // AReplyClass must be TOvReply or a descendant; raises EOvException (SItemClassNotCreatable)
  // otherwise.
  TOvReplies(TPersistent* AOwner, const TOvReplyClass* AReplyClass);

  // A new empty reply at the end.
  TOvReply* Add();
  // A new reply with the code and text; when the code is invalid or taken, the new item is
  // destroyed and the error passes on.
  TOvReply* Add(int32_t ACode, const std::string& AText);
  TOvReply* Add(const std::string& ACode, const std::string& AText);

  TOvReply* Items(int32_t AIndex) const;

  // The first reply, in order, whose code equals ACode exactly and which is not AIgnore; null for
  // an empty ACode or when there is none.
  virtual TOvReply* Find(const std::string& ACode, const TOvReply* AIgnore = nullptr) const;
  // Gives AReply, when it has no text, the text of another reply with the same code.
  virtual void UpdateText(TOvReply* AReply) const;
};

}  // namespace ovry
