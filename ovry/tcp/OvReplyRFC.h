#pragma once

#include <cstdint>
#include <string>

#include "ovry/tcp/OvReply.h"

namespace ovry {

// The reply form of FTP, SMTP, POP3 and their kin: a three-digit code (100 to 999) before the
// text of every line, a hyphen after the code on every line but the last, a blank on the last
// ("250-a", "250-b", "250 c"). Continuation lines may also carry no code at all, as FTP allows
// (" EPRT", "The list:"): such a line keeps its whole text, a leading blank included (Text gets
// " EPRT", not "EPRT"), and only a line that starts with the first line's code and a blank (or is
// that code alone) ends a multi-line reply.
class TOvReplyRFC : public TOvReply {
public:
  using TOvReply::TOvReply;

  // 100 to 999, or empty after trimming.
  bool CheckIfCodeIsValid(const std::string& ACode) const override;
  // True for a line shorter than four characters or with a blank as its fourth character.
  bool IsEndMarker(const std::string& ALine) const override;
  // A first line ends the reply when IsEndMarker says so, or when it carries no valid code (there
  // is then no code to find the end by, and the parse reports the bad code). A later line ends it
  // when it is the first line's code alone or that code followed by a blank.
  bool EndsReply(const TStrings& ALines) const override;
  // Raises EOvReplyRFCError with ErrorCode() = NumericCode() and the text lines, each followed by
  // CR LF, as its message.
  [[noreturn]] void RaiseReplyError() const override;
  // A code of at least 1, or some text.
  bool ReplyExists() const override;

protected:
  // The wire lines: the text alone without a code, the code alone without text, else the decimal
  // NumericCode before every line with "-" on all but the last and " " on the last.
  TStrings* GetFormattedReply() override;
  // Clears, takes the code from the first three characters of the first line (raising the
  // invalid-code error, with the reply left cleared, when they are no valid code) and the text of
  // every line: from the fifth character on for the first line and for lines that start with the
  // code and a separator, the whole line for lines that do not.
  void DoSetFormattedReply(const TStrings* AValue) override;
  // Into another RFC reply: NumericCode (an empty code stays empty), then the text lines; into
  // any other reply as the base does.
  void AssignTo(TPersistent* ADest) override;
};

// A table of default texts for RFC replies, with fixed defaults per hundred.
class TOvRepliesRFC : public TOvReplies {
public:
  explicit TOvRepliesRFC(TPersistent* AOwner);
  TOvRepliesRFC(TPersistent* AOwner, const TOvReplyClass* AReplyClass) : TOvReplies(AOwner, AReplyClass) {}

  // As the base; then, when AReply still has no text, the text of the table's entry for the
  // code's hundred (250 looks for 200), or else the fixed text of that hundred ("Information",
  // "Ok", "Temporary Error", "Permanent Error", "Unknown Internal Error" for 100 to 500).
  void UpdateText(TOvReply* AReply) const override;
};

}  // namespace ovry
