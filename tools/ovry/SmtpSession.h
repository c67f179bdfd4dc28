#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ovry/rtl/Object.h"

namespace ovry {
class TOvIOHandler;
class TOvReply;
}  // namespace ovry

namespace ovry::tool {

class TSmtpStore;

// What a receiving SMTP server allows.
struct TSmtpSettings {
  // The name the server gives itself in its greeting and its replies.
  std::string HostName = "localhost";
  // The most bytes of message data accepted (after dot stuffing is undone); 0: no limit. Larger
  // messages are refused with 552.
  int64_t MaxMessageSize = 10 * 1024 * 1024;
  // The most recipients of one message; more are refused with 452.
  int32_t MaxRecipients = 100;
  // The longest command line, in bytes without its CR LF; longer ones are refused with 500.
  int32_t MaxLineLength = 1000;
  // Milliseconds a client may stay silent before the server says 421 and closes; 0: no limit.
  int32_t IdleTimeout = 300000;
  // STARTTLS is offered in the EHLO reply and accepted (the server's connections can upgrade).
  bool OfferStartTLS = false;
};

// How receiving message data ended (ReceiveMessage).
enum class TSmtpDataResult {
  Stored,       // the message is in the store
  TooLarge,     // more than the size limit came; nothing was stored
  StoreFailed,  // the store refused the message; nothing was stored
  TimedOut,     // the client fell silent; nothing was stored, and the caller closes
};

struct TSmtpDataOutcome {
  TSmtpDataResult Result = TSmtpDataResult::Stored;
  std::string StoredName;  // the new message's file name when Stored
  std::string Error;       // why the store failed when StoreFailed
};

// The state of one SMTP conversation and the replies to its commands: HELO or EHLO first, then
// per message MAIL FROM, one or more RCPT TO, and DATA; RSET and a new EHLO or HELO drop the
// message being assembled. Each command fills in the reply to send (code and text lines) and
// changes the state only when it is accepted; commands out of order get 503, bad parameters 501
// (555 for unknown MAIL and RCPT parameters). Addresses are taken between angle brackets, must be
// printable ASCII without blanks, and are never longer than 256 bytes. The session does no I/O.
// Not thread-safe: one session belongs to one connection.
class TSmtpSession : public TObject {
public:
  explicit TSmtpSession(const TSmtpSettings& ASettings);

  void Helo(std::string_view AParams, TOvReply& VReply);
  // The multi-line 250 reply with the extensions: PIPELINING, 8BITMIME, SIZE (with the limit
  // when there is one), STARTTLS (when offered and not yet used) and HELP.
  void Ehlo(std::string_view AParams, TOvReply& VReply);
  // AParams is the text after the command word: "FROM:<path> [SIZE=n] [BODY=7BIT|8BITMIME]".
  void Mail(std::string_view AParams, TOvReply& VReply);
  // AParams: "TO:<path>".
  void Rcpt(std::string_view AParams, TOvReply& VReply);
  // Whether message data may follow: true with 354, false with the refusal.
  bool Data(std::string_view AParams, TOvReply& VReply);
  void Rset(TOvReply& VReply);
  void Noop(TOvReply& VReply);
  // Whether the caller is to start TLS after sending the reply: true with 220, which also forgets
  // the conversation so far (the client greets again over TLS); false with 501 for parameters or
  // 503 once TLS is up.
  bool StartTLS(std::string_view AParams, TOvReply& VReply);
  // 221; the caller closes the connection after sending it.
  void Quit(TOvReply& VReply);

  // The final reply to message data; the message is over in every case.
  void DataDone(const TSmtpDataOutcome& AOutcome, TOvReply& VReply);

  // The greeting, the refusal of a connection beyond the maximum, and the reply before closing
  // an idle connection or after a line that was too long.
  static void Greeting(const TSmtpSettings& ASettings, TOvReply& VReply);
  static void ServiceUnavailable(const TSmtpSettings& ASettings, TOvReply& VReply);
  static void IdleTimedOut(const TSmtpSettings& ASettings, TOvReply& VReply);
  static void LineTooLong(TOvReply& VReply);
  static void NotAscii(TOvReply& VReply);

  bool Greeted() const { return FGreeted; }
  // The message being assembled.
  bool InMessage() const { return FInMessage; }
  const std::string& ReversePath() const { return FReversePath; }
  const std::vector<std::string>& Recipients() const { return FRecipients; }

private:
  void Greet(std::string_view AParams, bool AExtended, TOvReply& VReply);
  void ResetMessage();

  const TSmtpSettings& FSettings;
  bool FGreeted = false;
  bool FInMessage = false;
  bool FTLSStarted = false;
  std::string FReversePath;
  std::vector<std::string> FRecipients;
};

// Reads message data from AIOHandler up to the line holding only "." (only <CRLF>.<CRLF> ends the
// data: a bare LF or CR is kept as data), undoes the dot stuffing (a leading dot followed by more
// is dropped) and stores the data in AStore, exactly as the client meant it, byte for byte. Lines of any length are taken, in pieces
// of bounded size. Data beyond AMaxSize bytes (> 0) or a store that fails is read to its end and
// dropped, so that the connection stays usable. Blocks until the end of the data, a line that does not
// come whole within the handler's read time-out (TimedOut) or a close; a closed connection raises what the handler raises. No
// file remains of a message that is not Stored.
TSmtpDataOutcome ReceiveMessage(TOvIOHandler& AIOHandler, TSmtpStore& AStore, int64_t AMaxSize);

}  // namespace ovry::tool
