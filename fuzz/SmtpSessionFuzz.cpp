// An SMTP conversation from a client that sends anything: command lines read from a scripted
// connection and answered by the tool's SMTP session, and message data after an accepted DATA
// received into a real store (dot stuffing, size limit, the end line split across receives).
// Input: [chunk seed] [limits] then the client's bytes.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "SmtpSession.h"
#include "SmtpStore.h"
#include "fuzz/support/FuzzInput.h"
#include "ovry/core/OvExceptionCore.h"
#include "ovry/tcp/OvReplyRFC.h"

using namespace ovry;
using namespace ovry::tool;

namespace {

const std::string& StoreDirectory() {
  static const std::string* directory = [] {
    char pattern[] = "/tmp/ovry-smtp-fuzz-XXXXXX";
    auto* made = new std::string(::mkdtemp(pattern));
    std::atexit([] { std::filesystem::remove_all(StoreDirectory()); });
    return made;
  }();
  return *directory;
}

// Answers one command line as the SMTP server's command table does; true when it was an
// accepted DATA, so that message data follows.
bool Answer(TSmtpSession& ASession, const std::string& ALine, TOvReplyRFC& VReply) {
  const size_t blank = ALine.find(' ');
  std::string word = ALine.substr(0, blank);
  for (char& c : word) {
    c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  }
  const std::string params = blank == std::string::npos ? "" : ALine.substr(blank + 1);
  if (word == "HELO") {
    ASession.Helo(params, VReply);
  } else if (word == "EHLO") {
    ASession.Ehlo(params, VReply);
  } else if (word == "MAIL") {
    ASession.Mail(params, VReply);
  } else if (word == "RCPT") {
    ASession.Rcpt(params, VReply);
  } else if (word == "DATA") {
    return ASession.Data(params, VReply);
  } else if (word == "RSET") {
    ASession.Rset(VReply);
  } else if (word == "NOOP") {
    ASession.Noop(VReply);
  } else if (word == "QUIT") {
    ASession.Quit(VReply);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  static TSmtpStore store(StoreDirectory());
  fuzz::TFuzzInput input(AData, ASize);
  const uint8_t seed = input.Byte();
  const uint8_t limits = input.Byte();
  TSmtpSettings settings;
  settings.MaxMessageSize = (limits & 1) != 0 ? 64 : 0;
  settings.MaxRecipients = (limits & 2) != 0 ? 2 : 100;
  settings.MaxLineLength = 512;
  test::TScriptedIOHandler handler;
  handler.SetMaxLineLength(settings.MaxLineLength);
  handler.Open();
  fuzz::ScriptChunks(handler, input.Rest(), seed);
  TSmtpSession session(settings);
  for (int commands = 0; commands < 1000; ++commands) {
    TOvReplyRFC reply;
    try {
      const std::string line = handler.ReadLn();
      if (!Answer(session, line, reply)) {
        (void)reply.FormattedReply();
        continue;
      }
      const TSmtpDataOutcome outcome = ReceiveMessage(handler, store, settings.MaxMessageSize);
      session.DataDone(outcome, reply);
      if (outcome.Result == TSmtpDataResult::Stored) {
        std::filesystem::remove(StoreDirectory() + "/" + outcome.StoredName);
      }
    } catch (const EOvReadLnMaxLineLengthExceeded&) {
      TSmtpSession::LineTooLong(reply);
    } catch (const Exception&) {
      break;  // the client went away
    }
  }
  return 0;
}
