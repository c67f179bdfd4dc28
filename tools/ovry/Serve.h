#pragma once

#include <pthread.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Command.h"
#include "HttpFiles.h"
#include "Intercepts.h"
#include "ovry/platform/OvGlobal.h"

namespace ovry {
class TOvIOHandler;
class TOvTCPServer;
}

namespace ovry::tool {

// What `ovry serve` takes: the protocol (echo, ping, http or smtp), --root DIR for http,
// --maildir DIR and --max-size BYTES for smtp, --bind ADDR[:PORT] (repeatable; "[v6]:PORT" or a
// bare IPv6 address), --port P (the port of bindings given without one, and of the default
// bindings), --pool N, --max-connections N, --idle-timeout MS and --backlog N; --tls-cert F
// --tls-key F serve TLS (smtp offers STARTTLS instead).
struct TServeOptions {
  struct TBind {
    std::string IP;
    TOvIPVersion IPVersion = TOvIPVersion::verIPv4;
    int32_t Port = -1;  // -1: the --port value
  };
  std::string Protocol;
  std::string Root;
  std::string Maildir;
  int64_t MaxMessageSize = -1;  // -1: the SMTP server's default
  std::vector<TBind> Binds;  // empty: every address of both IP versions
  uint16_t Port = 0;         // 0: a free port
  int32_t Pool = 0;          // 0: a thread per connection, else a pool of that many threads
  int32_t MaxConnections = 0;
  // Milliseconds a connection may take for one request head or line (counted from the end of the
  // previous answer, so the wait of an idle connection is included), and the longest a send may
  // make no progress; 0: no limit, -1: the protocol's default (ServeIdleTimeout).
  int32_t IdleTimeout = -1;
  // The listen backlog: --backlog N, else 4096, in both cases at most the system's somaxconn
  // (ServeBacklog), so that a burst of connects is queued instead of waiting for SYN retries.
  int32_t Backlog = -1;
  TInterceptOptions Intercepts;  // --log FILE, --simlog FILE (one file per connection), --throttle
  // PEM certificate chain and private key; both empty: plain TCP.
  std::string TLSCert;
  std::string TLSKey;
};

// Reads one request head into AReader (reset first): the lines buffered in AHandler's input, in
// place and as bytes, then more as they arrive, each receive waiting without a limit (the server
// ends a wait that lasts too long by closing the socket). Complete or Malformed; NeedLine when the
// connection ended first.
THttpRequestReader::TState ReadHttpHead(TOvIOHandler& AHandler, THttpRequestReader& AReader);

// The listen backlog that AOptions ask for, bounded by /proc/sys/net/core/somaxconn.
int32_t ServeBacklog(const TServeOptions& AOptions);

// Raises the soft limit of open files to the hard limit, so that thousands of connections fit.
// Returns a warning for standard error when the limit stays below what AOptions.MaxConnections
// needs (a descriptor a connection and a few more), else empty.
std::string RaiseOpenFileLimit(const TServeOptions& AOptions);

// The idle time-out that AOptions ask for: --idle-timeout, else 60 s (as nginx's), or 300 s for
// smtp (RFC 5321's server time-out).
int32_t ServeIdleTimeout(const TServeOptions& AOptions);

// One --bind value: "ADDR", "ADDR:PORT", "[V6]", "[V6]:PORT", or a bare IPv6 address. Throws
// TUsageError for anything else.
TServeOptions::TBind ParseBind(const std::string& AText);

// SIGINT and SIGTERM blocked in this thread and in every thread started meanwhile, so that they
// wait for Wait.
class TBlockedStopSignals {
public:
  TBlockedStopSignals() {
    sigemptyset(&FSignals);
    sigaddset(&FSignals, SIGINT);
    sigaddset(&FSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &FSignals, &FPrevious);
  }
  ~TBlockedStopSignals() { pthread_sigmask(SIG_SETMASK, &FPrevious, nullptr); }
  TBlockedStopSignals(const TBlockedStopSignals&) = delete;
  TBlockedStopSignals& operator=(const TBlockedStopSignals&) = delete;

  // Blocks until SIGINT or SIGTERM arrives.
  void Wait() const {
    int signal = 0;
    sigwait(&FSignals, &signal);
  }

private:
  sigset_t FSignals{};
  sigset_t FPrevious{};
};

// Throws TUsageError for an unknown protocol or option, a missing or malformed value, http
// without --root or smtp without --maildir.
TServeOptions ParseServeOptions(const TArgs& AArgs);

// An inactive server that speaks AOptions' protocol on AOptions' bindings, owning its scheduler
// (and, for http, the file server). Throws ovry::Exception when the root or the maildir cannot
// be used.
std::unique_ptr<TOvTCPServer> MakeServeServer(const TServeOptions& AOptions);

// "ADDRESS:PORT" of a bound binding, IPv6 addresses in brackets ("[::1]:8080").
std::string ListeningAddress(const std::string& AIP, TOvIPVersion AIPVersion, uint16_t APort);

}  // namespace ovry::tool
