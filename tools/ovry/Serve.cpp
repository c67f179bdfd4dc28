// ovry serve: the TCP server at work, speaking a line echo, the inline PING protocol, HTTP/1.1
// file serving or SMTP mail storage (each also over TLS), until SIGINT or SIGTERM.
#include "Serve.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>

#include "HttpFiles.h"
#include "IdleWatch.h"
#include "Intercepts.h"
#include "SmtpServer.h"
#include "ovry/core/OvBuffer.h"
#include "ovry/core/OvExceptionCore.h"
#include "ovry/iohandlers/OvIOHandler.h"
#include "ovry/iohandlers/OvIOHandlerSocket.h"
#include "ovry/platform/OvException.h"
#include "ovry/platform/OvIPAddressText.h"
#include "ovry/servers/OvTCPServer.h"
#include "ovry/sockets/OvSocketHandle.h"
#include "ovry/tcp/OvTCPConnection.h"
#include "ovry/threads/OvSchedulerOfThreadPool.h"
#include "ovry/tls/OvIOHandlerTLS.h"
#include "ovry/tls/OvServerIOHandlerTLS.h"

namespace ovry::tool {

namespace {

// Replies of line protocols are gathered and leave together once no complete line is left to
// answer; this many gathered bytes leave at once.
constexpr size_t LineReplyThreshold = 32 * 1024;

// The most a connection keeps of its gathered answers, or of its last HTTP reply, while it waits
// for the next request: small replies are sent again without allocating (an HTTP reply that comes
// again unchanged is not even built again), and an idle connection holds no copy of a large one.
constexpr size_t KeptReplyStorage = 4096;

// Empties gathered answers for the next, keeping their room up to KeptReplyStorage.
void EmptyForTheNext(TOvBytes& VStorage) {
  if (VStorage.capacity() > KeptReplyStorage) {
    TOvBytes().swap(VStorage);
  } else {
    VStorage.clear();
  }
}

// Lets go of an HTTP reply that was sent, but for a small one: an idle connection holds neither a
// copy of a large file nor a hold on one that the cache has dropped.
void KeepOnlyASmallReply(THttpReply& VReply, TOvBytes& VOut) {
  if (VOut.capacity() > KeptReplyStorage) {
    TOvBytes().swap(VOut);
    VReply.Body = {};
    VReply.BodyOwner.reset();
  }
}

// Ends a connection whose peer has closed: what it left unanswered is dropped, so that the
// context sees the connection closed and ends.
void CloseFinished(TOvTCPConnection& AConnection) {
  AConnection.IOHandler()->InputBuffer()->Clear();
  AConnection.Disconnect(false);
}

// Passes the whole lines buffered in AInput to AOnLine, in place and without their LF, until it
// returns false, and removes the lines it was given: a request that arrived whole is read without
// a copy. Returns how many lines it gave; what is left in AInput is a line still arriving.
template <typename TOnLine>
size_t TakeBufferedLines(TOvBuffer& AInput, TOnLine&& AOnLine) {
  const char* data = reinterpret_cast<const char*>(AInput.Data());
  const auto size = static_cast<size_t>(AInput.Size());
  size_t taken = 0;
  size_t lines = 0;
  while (taken < size) {
    const auto* end = static_cast<const char*>(std::memchr(data + taken, '\n', size - taken));
    if (end == nullptr) {
      break;
    }
    const auto length = static_cast<size_t>(end - (data + taken));
    const bool more = AOnLine(std::string_view(data + taken, length));
    taken += length + 1;
    ++lines;
    if (!more) {
      break;
    }
  }
  if (taken > 0) {
    AInput.Remove(static_cast<int32_t>(taken));
  }
  return lines;
}

// Appends the answer to a line to VOut.
using TLineAnswer = void (*)(std::string_view ALine, TOvBytes& VOut);

// A line protocol: the answer to a line, and the error line sent before closing a connection
// whose line is longer than the handler's MaxLineLength.
struct TLineProtocol {
  TLineAnswer Answer;
  std::string LineTooLong;
};

// A line protocol: answer every whole line buffered, send the answers, and wait for more, so that
// requests that arrived together are answered with one send. A line ends at LF, a CR before it
// dropped, and is taken as bytes: echo sends back what came. Serves the connection until the
// peer closes it (a step per line would ask the connection whether it is still there, one more
// system call per request), a line does not come whole within AWatch's time-out of the wait for
// it, or a line is longer than the handler's MaxLineLength.
void ServeLines(TOvContext* AContext, const TLineProtocol& AProtocol, TIdleWatch* AWatch) {
  TOvTCPConnection& connection = *AContext->Connection();
  TOvIOHandler& handler = *connection.IOHandler();
  TOvBuffer& input = *handler.InputBuffer();
  TIdleWatch::TWatched watched(AWatch, *AContext->Binding());
  const auto maxLength = static_cast<size_t>(std::max(handler.MaxLineLength(), 0));
  const auto tooLong = [maxLength](size_t ALength) { return maxLength > 0 && ALength > maxLength; };
  std::chrono::steady_clock::time_point lineWaitStart;
  TOvBytes answers;
  try {
    for (;;) {
      bool overlong = false;
      const size_t answered = TakeBufferedLines(input, [&](std::string_view ALine) {
        if (tooLong(ALine.size())) {
          overlong = true;
          return false;
        }
        if (!ALine.empty() && ALine.back() == '\r') {
          ALine.remove_suffix(1);
        }
        AProtocol.Answer(ALine, answers);
        if (answers.size() >= LineReplyThreshold) {
          handler.Write(answers);
          EmptyForTheNext(answers);
        }
        return true;
      });
      handler.Write(answers);  // every answer leaves before the wait
      EmptyForTheNext(answers);
      if (overlong || tooLong(static_cast<size_t>(input.Size()))) {
        handler.WriteLn(AProtocol.LineTooLong);
        break;
      }
      // The wait for a line starts once the line before it was answered; bytes of it that trickle
      // in do not start it again.
      if (watched.Active() && (answered > 0 || input.Size() == 0)) {
        lineWaitStart = std::chrono::steady_clock::now();
      }
      watched.WaitingSince(lineWaitStart);
      const int32_t received = handler.ReceiveOrClose(Ov_TimeoutInfinite);
      if (!watched.Working() || received <= 0) {
        break;  // every answer has left: they are sent before any wait
      }
    }
  } catch (const EOvConnClosedGracefully&) {
  }
  CloseFinished(connection);
}

// Inserted as bytes, not chars: the insert is then one copy instead of a loop that converts each.
void AppendBytes(TOvBytes& VOut, std::string_view ABytes) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(ABytes.data());
  VOut.insert(VOut.end(), bytes, bytes + ABytes.size());
}

void AnswerPing(std::string_view ALine, TOvBytes& VOut) {
  AppendBytes(VOut, ALine == "PING" ? "+PONG\r\n" : "-ERR unknown command\r\n");
}

// The line's own bytes, with no text encoding in between: every byte goes back as it came.
void AnswerEcho(std::string_view ALine, TOvBytes& VOut) {
  AppendBytes(VOut, ALine);
  AppendBytes(VOut, "\r\n");
}

// Gives AReader the bytes buffered in AInput and removes the lines it took.
THttpRequestReader::TState AddBufferedBytes(TOvBuffer& AInput, THttpRequestReader& AReader) {
  size_t taken = 0;
  const THttpRequestReader::TState state = AReader.Add(
      std::string_view(reinterpret_cast<const char*>(AInput.Data()), static_cast<size_t>(AInput.Size())), taken);
  if (taken > 0) {
    AInput.Remove(static_cast<int32_t>(taken));
  }
  return state;
}

// The longest a connection ended after its last reply waits for the client to stop sending.
constexpr int32_t LingerTimeout = 5000;

// Ends a connection after its last reply. While the client may still be sending (a body that is
// never read, the rest of a refused head, requests behind the last one), a close would reset the
// connection with input unread, and the reset throws away what of the reply the kernel has still
// to send. So the sending side is shut instead, and what comes is read and dropped until the
// client closes too, for at most LingerTimeout ms or the idle time-out (nginx's lingering close).
void CloseAfterLastReply(TOvTCPConnection& AConnection, bool AClientMaySend, int32_t AIdleTimeout) {
  TOvIOHandler& handler = *AConnection.IOHandler();
  if (AClientMaySend || !handler.InputBufferIsEmpty() || handler.Readable(Ov_TimeoutPoll)) {
    if (auto* tls = dynamic_cast<TOvIOHandlerTLS*>(&handler)) {
      tls->ShutdownWrite();  // close_notify: a TCP half close would read as a truncation
    } else {
      AConnection.Socket()->Binding()->ShutdownSend();
    }
    const auto linger = std::chrono::milliseconds(AIdleTimeout > 0 ? std::min(AIdleTimeout, LingerTimeout) : LingerTimeout);
    const auto end = std::chrono::steady_clock::now() + linger;
    try {
      for (auto left = linger; left.count() > 0;
           left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())) {
        handler.InputBuffer()->Clear();
        if (handler.ReceiveOrClose(static_cast<int32_t>(left.count())) <= 0) {
          break;
        }
      }
    } catch (const EOvException&) {
      // bytes that are no TLS record: the connection ends all the same
    }
  }
  CloseFinished(AConnection);
}

// One request of a keep-alive HTTP connection: read its head, answer it; false once the
// connection is over (closed by the peer, timed out, or a reply that does not keep it). A head
// that does not come whole in time closes the connection without a word, as nginx does.
bool ServeHttpRequest(TOvTCPConnection& AConnection, const THttpFiles& AFiles, int32_t AIdleTimeout,
                      TIdleWatch::TWatched& AWatched, THttpRequestReader& AReader, THttpReply& VReply,
                      TOvBytes& VOut) {
  TOvIOHandler& handler = *AConnection.IOHandler();
  // The whole head must come within the time-out, counted from the end of the previous reply.
  if (AWatched.Active()) {
    AWatched.WaitingSince(std::chrono::steady_clock::now());
  }
  const THttpRequestReader::TState state = ReadHttpHead(handler, AReader);
  if (!AWatched.Working() || state == THttpRequestReader::TState::NeedLine) {
    CloseFinished(AConnection);
    return false;
  }
  if (state == THttpRequestReader::TState::Complete) {
    AFiles.Respond(AReader.Request(), VReply);
  } else {
    VReply = THttpFiles::ErrorReply(400, false);
  }
  // Head and body leave with one send; the bytes of a reply that comes again unchanged are kept.
  if (!VReply.Unchanged || VOut.empty()) {
    const auto* head = reinterpret_cast<const uint8_t*>(VReply.Head.data());
    const auto* body = reinterpret_cast<const uint8_t*>(VReply.Body.data());
    VOut.assign(head, head + VReply.Head.size());
    VOut.insert(VOut.end(), body, body + VReply.Body.size());
  }
  handler.Write(VOut);
  bool complete = true;
  if (VReply.File.Valid() && VReply.FileSize > 0) {
    // The file is sent by the operating system from the descriptor that was checked, never
    // reopened by its name, and no further than the length the head announced: a file that grew
    // meanwhile would otherwise run into what the client reads as the next reply.
    const std::string path = "/proc/self/fd/" + std::to_string(VReply.File.Handle());
    complete = handler.WriteFile(path, true, VReply.FileSize) == VReply.FileSize;
  }
  VReply.File.Close();  // not held open while the connection waits for its next request
  KeepOnlyASmallReply(VReply, VOut);
  if (!complete) {
    AConnection.Disconnect(false);
    return false;
  }
  if (!VReply.KeepAlive) {
    const bool maySend = state != THttpRequestReader::TState::Complete || AReader.Request().HasBody;
    CloseAfterLastReply(AConnection, maySend, AIdleTimeout);
    return false;
  }
  return true;
}

// A keep-alive HTTP connection, request after request, until it is over (a step per request
// would ask the connection whether it is still there, one more system call per request).
void ServeHttp(TOvContext* AContext, const THttpFiles& AFiles, int32_t AIdleTimeout, TIdleWatch* AWatch) {
  TOvTCPConnection& connection = *AContext->Connection();
  TIdleWatch::TWatched watched(AWatch, *AContext->Binding());
  THttpRequestReader reader;
  THttpReply reply;
  TOvBytes out;
  while (ServeHttpRequest(connection, AFiles, AIdleTimeout, watched, reader, reply, out)) {
  }
}

}  // namespace

THttpRequestReader::TState ReadHttpHead(TOvIOHandler& AHandler, THttpRequestReader& AReader) {
  using TState = THttpRequestReader::TState;
  AReader.Reset();
  // A pipelined request may be buffered already.
  TState state = AHandler.InputBufferIsEmpty() ? TState::NeedLine : AddBufferedBytes(*AHandler.InputBuffer(), AReader);
  while (state == TState::NeedLine && AHandler.ReceiveOrClose(Ov_TimeoutInfinite) > 0) {
    state = AddBufferedBytes(*AHandler.InputBuffer(), AReader);
  }
  return state;
}

TServeOptions::TBind ParseBind(const std::string& AText) {
  TServeOptions::TBind bind;
  std::string address = AText;
  std::string port;
  bool hasPort = false;
  if (!AText.empty() && AText.front() == '[') {
    const size_t close = AText.find(']');
    if (close == std::string::npos || (close + 1 < AText.size() && AText[close + 1] != ':')) {
      throw TUsageError{"--bind: '" + AText + "' is no [ADDRESS]:PORT"};
    }
    address = AText.substr(1, close - 1);
    hasPort = close + 1 < AText.size();
    port = hasPort ? AText.substr(close + 2) : "";
  } else if (std::count(AText.begin(), AText.end(), ':') == 1) {
    const size_t colon = AText.find(':');
    address = AText.substr(0, colon);
    port = AText.substr(colon + 1);
    hasPort = true;
  }
  if (IsValidIPv4(address)) {
    bind.IPVersion = TOvIPVersion::verIPv4;
  } else if (IsValidIPv6(address)) {
    bind.IPVersion = TOvIPVersion::verIPv6;
  } else {
    throw TUsageError{"--bind: '" + address + "' is no IP address"};
  }
  bind.IP = address;
  if (hasPort) {
    bind.Port = static_cast<int32_t>(Number(port, 0, 65535, "the port of --bind"));
  }
  return bind;
}

TServeOptions ParseServeOptions(const TArgs& AArgs) {
  TServeOptions options;
  if (AArgs.empty() || (AArgs[0] != "echo" && AArgs[0] != "ping" && AArgs[0] != "http" && AArgs[0] != "smtp")) {
    throw TUsageError{"the protocol must be echo, ping, http or smtp"};
  }
  options.Protocol = AArgs[0];
  for (size_t i = 1; i < AArgs.size(); i += 2) {
    const std::string& option = AArgs[i];
    if (i + 1 >= AArgs.size()) {
      throw TUsageError{option + " needs a value"};
    }
    const std::string& value = AArgs[i + 1];
    if (option == "--root" && options.Protocol == "http") {
      options.Root = value;
    } else if (option == "--maildir" && options.Protocol == "smtp") {
      options.Maildir = value;
    } else if (option == "--max-size" && options.Protocol == "smtp") {
      options.MaxMessageSize = Number(value, 0, INT64_MAX, "--max-size");
    } else if (IsInterceptOption(option)) {
      ParseInterceptOption(option, value, options.Intercepts);
    } else if (option == "--bind") {
      options.Binds.push_back(ParseBind(value));
    } else if (option == "--port") {
      options.Port = static_cast<uint16_t>(Number(value, 0, 65535, "--port"));
    } else if (option == "--pool") {
      options.Pool = static_cast<int32_t>(Number(value, 1, 100000, "--pool"));
    } else if (option == "--backlog") {
      options.Backlog = static_cast<int32_t>(Number(value, 1, 1000000, "--backlog"));
    } else if (option == "--idle-timeout") {
      options.IdleTimeout = static_cast<int32_t>(Number(value, 0, INT32_MAX, "--idle-timeout"));
    } else if (option == "--tls-cert") {
      options.TLSCert = value;
    } else if (option == "--tls-key") {
      options.TLSKey = value;
    } else if (option == "--max-connections") {
      options.MaxConnections = static_cast<int32_t>(Number(value, 1, 1000000, "--max-connections"));
    } else {
      throw TUsageError{"unknown option '" + option + "'"};
    }
  }
  if (options.Protocol == "http" && options.Root.empty()) {
    throw TUsageError{"http needs --root DIR"};
  }
  if (options.Protocol == "smtp" && options.Maildir.empty()) {
    throw TUsageError{"smtp needs --maildir DIR"};
  }
  if (options.TLSCert.empty() != options.TLSKey.empty()) {
    throw TUsageError{"--tls-cert and --tls-key go together"};
  }
  return options;
}

std::unique_ptr<TOvTCPServer> MakeServeServer(const TServeOptions& AOptions) {
  std::unique_ptr<TOvTCPServer> server =
      AOptions.Protocol == "smtp" ? MakeSmtpServer(AOptions) : std::make_unique<TOvTCPServer>();
  server->SetUseNagle(false);  // replies leave as whole batches; nothing waits to be joined
  server->SetDefaultPort(AOptions.Port);
  for (const auto& bind : AOptions.Binds) {
    TOvSocketHandle* binding = server->Bindings()->Add();
    binding->SetIP(bind.IP);
    binding->SetIPVersion(bind.IPVersion);
    binding->SetPort(bind.Port < 0 ? AOptions.Port : static_cast<uint16_t>(bind.Port));
  }
  if (AOptions.Pool > 0) {
    auto* pool = new TOvSchedulerOfThreadPool(server.get());
    pool->SetPoolSize(AOptions.Pool);
    server->SetScheduler(pool);
  }
  server->SetMaxConnections(AOptions.MaxConnections);
  // A burst of connections must wait in the kernel's queue, not overflow it: past the queue the
  // kernel answers with SYN cookies and drops the connection it cannot queue, which the client,
  // already connected, learns as a reset (the library's default of 15 is that of a small server).
  server->SetListenQueue(ServeBacklog(AOptions));
  AttachServerIntercepts(AOptions.Intercepts, *server);
  if (!AOptions.TLSCert.empty()) {
    auto* tls = new TOvServerIOHandlerTLS(server.get());  // owned by the server as its component owner
    TOvTLSOptions settings = tls->Options();
    settings.CertFile = AOptions.TLSCert;
    settings.KeyFile = AOptions.TLSKey;
    tls->SetOptions(settings);
    tls->SetPassThrough(AOptions.Protocol == "smtp");  // SMTP upgrades with STARTTLS
    server->SetIOHandler(tls);
  }
  const int32_t idleTimeout = ServeIdleTimeout(AOptions);
  // The waits for requests are ended by one watch, not by a receive time-out on every socket.
  const std::shared_ptr<TIdleWatch> watch =
      idleTimeout > 0 ? std::make_shared<TIdleWatch>(std::chrono::milliseconds(idleTimeout)) : nullptr;
  server->OnConnect = [idleTimeout](TOvContext* AContext) {
    // A peer that stops reading cannot hold a thread with a reply that never leaves.
    AContext->Connection()->Socket()->Binding()->SetSendTimeout(idleTimeout);
  };
  if (AOptions.Protocol == "smtp") {
    return server;
  }
  if (AOptions.Protocol == "http") {
    auto files = std::make_shared<THttpFiles>(AOptions.Root);
    server->OnExecute = [files, idleTimeout, watch](TOvContext* AContext) {
      ServeHttp(AContext, *files, idleTimeout, watch.get());
    };
    return server;
  }
  const TLineProtocol protocol = AOptions.Protocol == "ping"
                                     ? TLineProtocol{&AnswerPing, "-ERR Protocol error: too big inline request"}
                                     : TLineProtocol{&AnswerEcho, "ERROR line too long"};
  server->OnExecute = [protocol, watch](TOvContext* AContext) { ServeLines(AContext, protocol, watch.get()); };
  return server;
}

int32_t ServeBacklog(const TServeOptions& AOptions) {
  const int32_t wanted = AOptions.Backlog > 0 ? AOptions.Backlog : 4096;
  std::ifstream file("/proc/sys/net/core/somaxconn");
  int64_t limit = 0;
  if (file >> limit && limit > 0 && limit < wanted) {
    return static_cast<int32_t>(limit);
  }
  return wanted;
}

std::string RaiseOpenFileLimit(const TServeOptions& AOptions) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return {};
  }
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    }
  }
  // Each connection holds one descriptor; the listeners, the maildir or root and the standard
  // streams need a few more.
  constexpr rlim_t Reserve = 64;
  const auto needed = static_cast<rlim_t>(AOptions.MaxConnections) + Reserve;
  if (AOptions.MaxConnections > 0 && limit.rlim_cur < needed) {
    return "ovry serve: the open-file limit is " + std::to_string(limit.rlim_cur) + ", below the " +
           std::to_string(needed) + " that --max-connections " + std::to_string(AOptions.MaxConnections) +
           " needs; connections beyond it are refused\n";
  }
  return {};
}

int32_t ServeIdleTimeout(const TServeOptions& AOptions) {
  if (AOptions.IdleTimeout >= 0) {
    return AOptions.IdleTimeout;
  }
  return AOptions.Protocol == "smtp" ? 300000 : 60000;
}

std::string ListeningAddress(const std::string& AIP, TOvIPVersion AIPVersion, uint16_t APort) {
  const std::string address = AIPVersion == TOvIPVersion::verIPv6 ? "[" + AIP + "]" : AIP;
  return address + ":" + std::to_string(APort);
}

int RunServe(const TArgs& AArgs) {
  const TServeOptions options = ParseServeOptions(AArgs);
  const std::string warning = RaiseOpenFileLimit(options);
  if (!warning.empty()) {
    std::fputs(warning.c_str(), stderr);
  }
  const TBlockedStopSignals signals;  // before the server starts any thread
  std::unique_ptr<TOvTCPServer> server = MakeServeServer(options);
  server->SetActive(true);
  for (int32_t i = 0; i < server->Bindings()->Count(); ++i) {
    const TOvSocketHandle* binding = server->Bindings()->Items(i);
    std::printf("listening on %s\n", ListeningAddress(binding->IP(), binding->IPVersion(), binding->Port()).c_str());
  }
  std::fflush(stdout);
  signals.Wait();
  server->SetActive(false);
  return ExitOK;
}

}  // namespace ovry::tool
