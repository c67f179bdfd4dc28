#include "SmtpSession.h"

#include <exception>
#include <memory>
#include <optional>

#include "SmtpStore.h"
#include "ovry/iohandlers/OvIOHandler.h"
#include "ovry/platform/OvGlobal.h"
#include "ovry/platform/OvTextEncoding.h"
#include "ovry/tcp/OvReply.h"

namespace ovry::tool {

namespace {

// The longest reverse or forward path, angle brackets included.
constexpr size_t MaxPathLength = 256;
// Message data is read in pieces of at most this many bytes, whatever the length of its lines.
constexpr int32_t DataPieceLength = 16384;

constexpr std::string_view TextOK = "OK";
constexpr std::string_view TextBadSyntax = "Syntax error in parameters or arguments";

bool IsBlank(char AChar) { return AChar == ' ' || AChar == '\t'; }

std::string_view SkipBlanks(std::string_view AText) {
  while (!AText.empty() && IsBlank(AText.front())) {
    AText.remove_prefix(1);
  }
  return AText;
}

// The next blank-separated word of VText, which loses it.
std::string_view NextWord(std::string_view& VText) {
  // From " SIZE=10 BODY=7BIT" this returns "SIZE=10" and leaves " BODY=7BIT". An empty word means
  // that nothing is left, which ends the loop in Mail.
  VText = SkipBlanks(VText);
  size_t length = 0;
  while (length < VText.size() && !IsBlank(VText[length])) {
    ++length;
  }
  const std::string_view word = VText.substr(0, length);
  VText.remove_prefix(length);
  return word;
}

// Printable ASCII without blanks and without the brackets that delimit a path.
bool IsPathText(std::string_view AText) {
  for (const char c : AText) {
    // Bytes above 127 fail whichever way char is signed: as negative values they are below the
    // blank, as positive ones above '~'.
    if (c <= ' ' || c > '~' || c == '<' || c == '>') {
      return false;
    }
  }
  return true;
}

// local@domain with both parts present.
bool IsMailbox(std::string_view AText) {
  // The last '@' separates the domain, so a quoted local part may contain one itself. "a@" and
  // "@b" are refused.
  const size_t at = AText.rfind('@');
  return at != std::string_view::npos && at > 0 && at + 1 < AText.size();
}

// A path after its keyword ("FROM:", "TO:"): "<...>", blanks before it allowed, the source route
// of "<@a,@b:user@c>" dropped. Empty optional when it is malformed; VRest gets what follows.
std::optional<std::string> ParsePath(std::string_view AParams, std::string_view AKeyword, std::string_view& VRest) {
  // For "FROM:<@a,@b:user@c> SIZE=10" the path is first "@a,@b:user@c" and VRest " SIZE=10"; the
  // colon at index 5 then cuts the path to "user@c".
  std::string_view text = SkipBlanks(AParams);
  if (!TextStartsWith(text, AKeyword)) {
    return std::nullopt;
  }
  text = SkipBlanks(text.substr(AKeyword.size()));
  const size_t close = text.find('>');
  // close + 1 is the length with both brackets, so a path of exactly 256 bytes still passes.
  if (text.empty() || text.front() != '<' || close == std::string_view::npos || close + 1 > MaxPathLength) {
    return std::nullopt;
  }
  std::string_view path = text.substr(1, close - 1);
  VRest = text.substr(close + 1);
  // Parameters need a blank before them: "<a@b>SIZE=1" is malformed.
  if (!VRest.empty() && !IsBlank(VRest.front())) {
    return std::nullopt;
  }
  if (!IsPathText(path)) {
    return std::nullopt;
  }
  if (!path.empty() && path.front() == '@') {
    const size_t colon = path.find(':');
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    path.remove_prefix(colon + 1);
  }
  // "<>" gives an empty string, not an empty optional, so that callers can tell it from a
  // malformed path.
  return std::string(path);
}

void SetReply(TOvReply& VReply, int32_t ACode, std::string_view AText) { VReply.SetReply(ACode, std::string(AText)); }

}  // namespace

// Only a reference is kept, so the settings must outlive the session.
TSmtpSession::TSmtpSession(const TSmtpSettings& ASettings) : FSettings(ASettings) {}

void TSmtpSession::ResetMessage() {
  // FGreeted and FTLSStarted stay as they are: dropping a message does not undo the greeting or
  // TLS.
  FInMessage = false;
  FReversePath.clear();
  FRecipients.clear();
}

void TSmtpSession::Greet(std::string_view AParams, bool AExtended, TOvReply& VReply) {
  std::string_view rest = AParams;
  const std::string_view client = NextWord(rest);
  // Exactly one word is allowed. A refused greeting returns before the reset, so a message in
  // progress survives it.
  if (client.empty() || !SkipBlanks(rest).empty() || !IsPathText(client)) {
    SetReply(VReply, 501, TextBadSyntax);
    return;
  }
  ResetMessage();
  FGreeted = true;
  std::string text = FSettings.HostName + " greets " + std::string(client);
  // Each line feed starts a new line of the reply, one extension per line.
  if (AExtended) {
    text += "\nPIPELINING\n8BITMIME\n";
    // The default limit is announced as "SIZE 10485760"; a bare SIZE states no limit.
    text += FSettings.MaxMessageSize > 0 ? "SIZE " + std::to_string(FSettings.MaxMessageSize) : "SIZE";
    if (FSettings.OfferStartTLS && !FTLSStarted) {
      text += "\nSTARTTLS";
    }
    text += "\nHELP";
  }
  SetReply(VReply, 250, text);
}

void TSmtpSession::Helo(std::string_view AParams, TOvReply& VReply) { Greet(AParams, false, VReply); }

void TSmtpSession::Ehlo(std::string_view AParams, TOvReply& VReply) { Greet(AParams, true, VReply); }

void TSmtpSession::Mail(std::string_view AParams, TOvReply& VReply) {
  if (!FGreeted || FInMessage) {
    // FInMessage is set only after a greeting, so it alone can choose between the two texts.
    SetReply(VReply, 503, FInMessage ? "Sender already given" : "Send HELO or EHLO first");
    return;
  }
  std::string_view rest;
  const std::optional<std::string> path = ParsePath(AParams, "FROM:", rest);
  // An empty path is the null sender of delivery reports and needs no mailbox form.
  if (!path || (!path->empty() && !IsMailbox(*path))) {
    SetReply(VReply, 501, TextBadSyntax);
    return;
  }
  for (std::string_view word = NextWord(rest); !word.empty(); word = NextWord(rest)) {
    if (TextStartsWith(word, "SIZE=")) {
      const std::string_view digits = word.substr(5);
      // Eighteen digits always fit into 64 bits, so std::stoll below cannot overflow.
      if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        SetReply(VReply, 501, TextBadSyntax);
        return;
      }
      // This checks only the size the client declares; TDataSink counts the bytes that really
      // come.
      if (FSettings.MaxMessageSize > 0 && std::stoll(std::string(digits)) > FSettings.MaxMessageSize) {
        SetReply(VReply, 552, "Message size exceeds fixed maximum message size");
        return;
      }
    } else if (!TextIsSame(word, "BODY=7BIT") && !TextIsSame(word, "BODY=8BITMIME")) {
      SetReply(VReply, 555, "MAIL FROM parameters not recognized or not implemented");
      return;
    }
  }
  // Set only after all parameters have passed, so a client may repeat MAIL after a refusal.
  FInMessage = true;
  FReversePath = *path;
  SetReply(VReply, 250, TextOK);
}

void TSmtpSession::Rcpt(std::string_view AParams, TOvReply& VReply) {
  if (!FInMessage) {
    SetReply(VReply, 503, "Need MAIL before RCPT");
    return;
  }
  std::string_view rest;
  const std::optional<std::string> path = ParsePath(AParams, "TO:", rest);
  // "postmaster" is the one recipient accepted without a domain; the empty path, fine for a
  // sender, is refused here.
  if (!path || !(IsMailbox(*path) || TextIsSame(*path, "postmaster"))) {
    SetReply(VReply, 501, TextBadSyntax);
    return;
  }
  if (!SkipBlanks(rest).empty()) {
    SetReply(VReply, 555, "RCPT TO parameters not recognized or not implemented");
    return;
  }
  // With the default of 100 the 101st recipient gets 452, while those already accepted stay.
  // Duplicates count too.
  if (static_cast<int64_t>(FRecipients.size()) >= FSettings.MaxRecipients) {
    SetReply(VReply, 452, "Too many recipients");
    return;
  }
  FRecipients.push_back(*path);
  SetReply(VReply, 250, TextOK);
}

bool TSmtpSession::Data(std::string_view AParams, TOvReply& VReply) {
  if (!SkipBlanks(AParams).empty()) {
    SetReply(VReply, 501, TextBadSyntax);
    return false;
  }
  // Recipients exist only inside a message, as Rcpt demands one and ResetMessage clears both; this
  // one test therefore covers a missing MAIL as well.
  if (FRecipients.empty()) {
    SetReply(VReply, 503, FInMessage ? "Need RCPT before DATA" : "Need MAIL before DATA");
    return false;
  }
  SetReply(VReply, 354, "Start mail input; end with <CRLF>.<CRLF>");
  return true;
}

void TSmtpSession::DataDone(const TSmtpDataOutcome& AOutcome, TOvReply& VReply) {
  // Comes first, so that the next MAIL is accepted whatever the outcome.
  ResetMessage();
  switch (AOutcome.Result) {
    case TSmtpDataResult::Stored:
      SetReply(VReply, 250, "OK: stored as " + AOutcome.StoredName);
      return;
    case TSmtpDataResult::TooLarge:
      SetReply(VReply, 552, "Message size exceeds fixed maximum message size");
      return;
    case TSmtpDataResult::StoreFailed:
      SetReply(VReply, 451, "Requested action aborted: local error in processing");
      return;
    case TSmtpDataResult::TimedOut:
      IdleTimedOut(FSettings, VReply);
      return;
  }
}

void TSmtpSession::Rset(TOvReply& VReply) {
  ResetMessage();
  SetReply(VReply, 250, TextOK);
}

void TSmtpSession::Noop(TOvReply& VReply) { SetReply(VReply, 250, TextOK); }

bool TSmtpSession::StartTLS(std::string_view AParams, TOvReply& VReply) {
  if (!SkipBlanks(AParams).empty()) {
    SetReply(VReply, 501, TextBadSyntax);
    return false;
  }
  if (FTLSStarted) {
    SetReply(VReply, 503, "TLS already active");
    return false;
  }
  // RFC 3207: everything learnt before the upgrade is forgotten.
  ResetMessage();
  FGreeted = false;
  // Set before the handshake has taken place, so the caller must go on to start TLS after a true
  // result. Later EHLO replies no longer list STARTTLS.
  FTLSStarted = true;
  SetReply(VReply, 220, "Ready to start TLS");
  return true;
}

void TSmtpSession::Quit(TOvReply& VReply) {
  ResetMessage();
  SetReply(VReply, 221, FSettings.HostName + " Service closing transmission channel");
}

void TSmtpSession::Greeting(const TSmtpSettings& ASettings, TOvReply& VReply) {
  SetReply(VReply, 220, ASettings.HostName + " ESMTP ovry ready");
}

void TSmtpSession::ServiceUnavailable(const TSmtpSettings& ASettings, TOvReply& VReply) {
  SetReply(VReply, 421, ASettings.HostName + " Service not available, closing transmission channel");
}

void TSmtpSession::IdleTimedOut(const TSmtpSettings& ASettings, TOvReply& VReply) {
  SetReply(VReply, 421, ASettings.HostName + " Timeout, closing transmission channel");
}

void TSmtpSession::LineTooLong(TOvReply& VReply) { SetReply(VReply, 500, "Line too long"); }

void TSmtpSession::NotAscii(TOvReply& VReply) { SetReply(VReply, 500, "Command contains bytes that are not ASCII"); }

// --- Message data

namespace {

// Collects the data into a message file until the limit; a refused or failed message keeps
// being read (so that the end of the data is found) but no longer kept.
class TDataSink {
public:
  // A store that cannot begin a file becomes an outcome instead of an exception, as the client's
  // data must be read in any case.
  TDataSink(TSmtpStore& AStore, int64_t AMaxSize) : FMaxSize(AMaxSize) {
    try {
      FFile = AStore.Begin();
    } catch (const std::exception& E) {
      Fail(E);
    }
  }

  void Append(std::string_view ABytes) {
    // No file means that the message was already refused or has failed; the first such outcome
    // stands.
    if (!FFile) {
      return;
    }
    // Tested before writing: with a limit of 10 and 8 bytes kept, 2 more fit and 3 are refused.
    // The CR LF of each line counts.
    if (FMaxSize > 0 && FFile->Size() + static_cast<int64_t>(ABytes.size()) > FMaxSize) {
      // Destroying the message file also removes its temporary file from the store.
      FFile.reset();
      FOutcome.Result = TSmtpDataResult::TooLarge;
      return;
    }
    try {
      FFile->Append(ABytes);
    } catch (const std::exception& E) {
      Fail(E);
    }
  }

  TSmtpDataOutcome Finish() {
    if (FFile) {
      try {
        FOutcome.StoredName = FFile->Commit();
      } catch (const std::exception& E) {
        Fail(E);
      }
    }
    // The result starts out as Stored, so only refusals and failures have to set it.
    return FOutcome;
  }

private:
  void Fail(const std::exception& E) {
    FFile.reset();
    FOutcome.Result = TSmtpDataResult::StoreFailed;
    FOutcome.Error = E.what();
  }

  std::unique_ptr<TSmtpMessageFile> FFile;
  int64_t FMaxSize;
  TSmtpDataOutcome FOutcome;
};

}  // namespace

TSmtpDataOutcome ReceiveMessage(TOvIOHandler& AIOHandler, TSmtpStore& AStore, int64_t AMaxSize) {
  // 8-bit text gives back every received byte unchanged.
  const auto& latin1 = OvryTextEncoding_8Bit();
  TDataSink sink(AStore, AMaxSize);
  // Each line (or piece) must come whole within the read time-out: a byte now and then must not
  // renew the wait, as it would for every single receive.
  const int32_t lineWait = AIOHandler.ReadTimeout() > 0 ? AIOHandler.ReadTimeout() : Ov_TimeoutDefault;
  bool atLineStart = true;
  for (;;) {
    // Only CR LF ends a line: a bare LF (or CR) is data, so that "<LF>.<LF>" and its mixtures with
    // CR LF cannot end the data early and smuggle the rest in as commands. A piece is only split
    // off before a line's CR LF, never between its CR and LF.
    bool wasSplit = false;
    const std::string piece = AIOHandler.ReadLnSplit(wasSplit, "\r\n", lineWait, DataPieceLength, latin1);
    if (AIOHandler.ReadLnTimedout()) {
      return {TSmtpDataResult::TimedOut, {}, {}};
    }
    const TOvBytes bytes = latin1->GetBytes(piece);
    std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (atLineStart && !wasSplit && data == ".") {
      return sink.Finish();
    }
    if (atLineStart && !data.empty() && data.front() == '.' && (data.size() > 1 || wasSplit)) {
      data.remove_prefix(1);
    }
    sink.Append(data);
    if (!wasSplit) {
      sink.Append("\r\n");
    }
    atLineStart = !wasSplit;
  }
}

}  // namespace ovry::tool
