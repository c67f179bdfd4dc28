// The line relay between standard input and output and a connected peer.
#include "Relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ovry/core/OvExceptionCore.h"
#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/iohandlers/OvIOHandler.h"
#include "ovry/platform/OvException.h"
#include "ovry/platform/OvTextEncoding.h"
#include "ovry/tls/OvIOHandlerTLS.h"

namespace ovry::tool {

namespace {

void PrintRaw(const std::string& AText, bool ANewLine) {
  const TOvBytes bytes = RawBytes()->GetBytes(AText);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  if (ANewLine) {
    std::fputc('\n', stdout);
  }
}

// Prints every complete line the peer has sent so far, without waiting; a line longer than the
// handler's limit in pieces that join up. Returns false once the peer has closed, after printing
// what it sent last (also a final line without line break).
bool PrintReceivedLines(TOvIOHandler& AHandler) {
  try {
    for (;;) {
      bool split = false;
      const std::string line = AHandler.ReadLnSplit(split, "\n", 0);
      if (AHandler.ReadLnTimedout()) {
        return true;
      }
      PrintRaw(line, /*ANewLine=*/!split);
    }
  } catch (const EOvConnClosedGracefully&) {
    if (!AHandler.InputBufferIsEmpty()) {
      PrintRaw(AHandler.InputBufferAsString(), true);
    }
    return false;
  }
}

// Sends each complete line of AInput with WriteLn and keeps the rest; at the end of input also
// the rest.
void SendLines(TOvIOHandler& AHandler, std::string& AInput, bool AEndOfInput) {
  for (auto end = AInput.find('\n'); end != std::string::npos; end = AInput.find('\n')) {
    std::string line = AInput.substr(0, end);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    AHandler.WriteLn(line);
    AInput.erase(0, end + 1);
  }
  if (AEndOfInput && !AInput.empty()) {
    AHandler.WriteLn(AInput);
    AInput.clear();
  }
}

}  // namespace

const std::shared_ptr<IOvTextEncoding>& RawBytes() { return OvryTextEncoding_8Bit(); }

void RelayStandardIO(TOvIOHandler& AHandler, int ASocket, int32_t AReadTimeout) {
  bool inputOpen = true;
  std::string input;
  while (PrintReceivedLines(AHandler)) {
    std::fflush(stdout);
    pollfd waits[2] = {{ASocket, POLLIN, 0}, {inputOpen ? STDIN_FILENO : -1, POLLIN, 0}};
    const int ready = ::poll(waits, 2, AReadTimeout > 0 ? AReadTimeout : -1);
    if (ready == 0) {
      throw EOvReadTimeout(LoadResString(RSReadTimeout));
    }
    if (inputOpen && (waits[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char chunk[4096];
      const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
      inputOpen = count > 0;
      if (inputOpen) {
        input += RawBytes()->GetString(reinterpret_cast<const uint8_t*>(chunk), static_cast<size_t>(count));
      }
      SendLines(AHandler, input, !inputOpen);
      if (!inputOpen) {
        // Our side is done; the peer's close ends the conversation. Over TLS close_notify says
        // so (a TCP half close would read as a truncation).
        if (auto* tls = dynamic_cast<TOvIOHandlerTLS*>(&AHandler)) {
          tls->ShutdownWrite();
        } else {
          ::shutdown(ASocket, SHUT_WR);
        }
      }
    }
  }
  std::fflush(stdout);
}

}  // namespace ovry::tool
