/*
 * Converts numbered replies to wire lines and back, and tells a reader when a reply is complete.
 * Both directions hang on the first three characters of the first line: EndsReply waits for that
 * code to return with a blank, and the parser strips it from the lines that carry it. Default
 * texts are looked up from the exact code to its hundred and then to a fixed list.
 */
#include "ovry/tcp/OvReplyRFC.h"

#include <array>
#include <string_view>

#include "ovry/platform/OvGlobal.h"
#include "ovry/tcp/OvReplyErrors.h"

namespace ovry {

namespace {

constexpr size_t CodeLength = 3;

// True when ALine starts with the three-character ACode followed by a separator or nothing.
bool StartsWithCode(std::string_view ALine, std::string_view ACode) {
  if (ACode.size() != CodeLength || ALine.substr(0, CodeLength) != ACode) {
    return false;
  }
  // The length test comes first, so the character at index 3 is read only when it exists.
  return ALine.size() == CodeLength || ALine[CodeLength] == '-' || ALine[CodeLength] == ' ';
}

// "250 Ok" gives "Ok"; "250" and "250 " both give an empty text.
std::string TextAfterCode(const std::string& ALine) { return ALine.size() > 4 ? ALine.substr(4) : std::string(); }

std::string CodeOf(const std::string& AFirstLine) { return std::string(OvryTrim(std::string_view(AFirstLine).substr(0, CodeLength))); }

}  // namespace

bool TOvReplyRFC::CheckIfCodeIsValid(const std::string& ACode) const {
  // Text that is no number becomes 0 and falls outside the range, while a blank code passes
  // through the second test.
  const int32_t code = OvryStrToInt(ACode, 0);
  return (code >= 100 && code <= 999) || OvryTrim(ACode).empty();
}

bool TOvReplyRFC::IsEndMarker(const std::string& ALine) const { return ALine.size() < 4 || ALine[3] == ' '; }

bool TOvReplyRFC::EndsReply(const TStrings& ALines) const {
  if (ALines.Count() == 0) {
    return false;
  }
  const std::string first = ALines.Strings(0);
  if (ALines.Count() == 1) {
    // With "abcdef" the fourth character is no blank, but "abc" is no valid code, so the reply
    // ends here instead of waiting for a closing line that cannot be recognised.
    return IsEndMarker(first) || !CheckIfCodeIsValid(CodeOf(first));
  }
  const std::string line = ALines.Strings(ALines.Count() - 1);
  const std::string code = first.substr(0, CodeLength);
  // After "250-a", the line "250-b" continues the reply and "250 c" ends it; " 250 c" does not,
  // because the comparison starts at the first character.
  return line == code || (line.size() > CodeLength && line.compare(0, CodeLength, code) == 0 && line[CodeLength] == ' ');
}

void TOvReplyRFC::RaiseReplyError() const { throw EOvReplyRFCError(NumericCode(), ErrorMessage()); }

bool TOvReplyRFC::ReplyExists() const { return NumericCode() > 0 || Text()->Count() > 0; }

TStrings* TOvReplyRFC::GetFormattedReply() {
  TStrings* lines = GetFormattedReplyStrings();
  const int32_t code = NumericCode();
  const int32_t count = Text()->Count();
  if (code < 1) {
    lines->AddStrings(*Text());
    return lines;
  }
  const std::string prefix = std::to_string(code);
  if (count == 0) {
    lines->Add(prefix);
    return lines;
  }
  for (int32_t i = 0; i < count; ++i) {
    lines->Add(prefix + (i < count - 1 ? "-" : " ") + Text()->Strings(i));
  }
  return lines;
}

void TOvReplyRFC::DoSetFormattedReply(const TStrings* AValue) {
  Clear();
  if (AValue == nullptr || AValue->Count() == 0) {
    return;
  }
  const std::string first = AValue->Strings(0);
  // Must precede the adding of text, since setting a new code clears the text.
  SetCode(CodeOf(first));
  const std::string code = first.substr(0, CodeLength);
  Text()->BeginUpdate();
  Text()->Add(TextAfterCode(first));
  for (int32_t i = 1; i < AValue->Count(); ++i) {
    const std::string line = AValue->Strings(i);
    Text()->Add(StartsWithCode(line, code) ? TextAfterCode(line) : line);
  }
  Text()->EndUpdate();
}

void TOvReplyRFC::AssignTo(TPersistent* ADest) {
  auto* dest = dynamic_cast<TOvReplyRFC*>(ADest);
  if (dest == nullptr) {
    TOvReply::AssignTo(ADest);
    return;
  }
  if (dest == this) {
    return;
  }
  // SetNumericCode would turn an empty code into "0", which the validity check rejects.
  if (Code().empty()) {
    dest->SetCode("");
  } else {
    dest->SetNumericCode(NumericCode());
  }
  dest->SetText(Text());
}

TOvRepliesRFC::TOvRepliesRFC(TPersistent* AOwner) : TOvReplies(AOwner, TOvReplyClass::Of<TOvReplyRFC>()) {}

void TOvRepliesRFC::UpdateText(TOvReply* AReply) const {
  TOvReplies::UpdateText(AReply);
  if (AReply->Text()->Count() != 0) {
    return;
  }
  // Integer division drops the last two digits: 354 becomes 300, which selects index 2, "Temporary
  // Error". A code of 600 or above, or none, gets no fixed text.
  const int32_t hundred = AReply->NumericCode() / 100 * 100;
  if (const TOvReply* known = Find(std::to_string(hundred), AReply); known != nullptr) {
    AReply->SetText(known->Text());
    return;
  }
  static constexpr std::array<const char*, 5> Defaults = {"Information", "Ok", "Temporary Error", "Permanent Error",
                                                          "Unknown Internal Error"};
  if (hundred >= 100 && hundred <= 500) {
    AReply->Text()->Add(Defaults[static_cast<size_t>(hundred / 100 - 1)]);
  }
}

}  // namespace ovry
