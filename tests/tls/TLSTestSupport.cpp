#include "tests/tls/TLSTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/ThreadsTestSupport.h"

namespace ovry::test {

bool StartSServer(TPeerProcess& APeer, const std::string& ACert, const std::vector<std::string>& AArguments,
                  const std::string& AAddress, bool AReverse) {
  const auto& certificates = TTLSCertificates::Get();
  std::vector<std::string> argv{KOpenssl, "s_server", "-accept",
                                (AAddress == "::1" ? "[::1]" : AAddress) + ":{port}",
                                "-cert", ACert, "-key", certificates.Key()};
  if (AReverse) {
    argv.push_back("-rev");
  }
  argv.insert(argv.end(), AArguments.begin(), AArguments.end());
  return APeer.Start(argv, AAddress);
}

std::unique_ptr<TOvIOHandlerTLS> MakeTLSClient(const std::string& AHost, uint16_t APort) {
  auto handler = std::make_unique<TOvIOHandlerTLS>();
  handler->SetHost(AHost);
  handler->SetPort(APort);
  handler->SetReadTimeout(KWaitMS);
  handler->SetConnectTimeout(KWaitMS);
  TOvTLSOptions options;
  options.CAFile = TTLSCertificates::Get().CA();
  options.HandshakeTimeout = KWaitMS;
  handler->SetOptions(options);
  return handler;
}

namespace {

// Waits up to KWaitMS for AHandle to be readable; false on time-out or when AStop was set.
bool WaitReadable(int AHandle, const std::atomic<bool>& AStop) {
  for (int waited = 0; waited < KWaitMS && !AStop; waited += 50) {
    pollfd fd{AHandle, POLLIN, 0};
    if (::poll(&fd, 1, 50) > 0) {
      return true;
    }
  }
  return false;
}

bool SendAll(int AHandle, const uint8_t* AData, size_t ALength) {
  while (ALength > 0) {
    const ssize_t sent = ::send(AHandle, AData, ALength, MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    AData += sent;
    ALength -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

TRecordRelay::TRecordRelay(uint16_t ATargetPort, TDamage ADamage) : FTargetPort(ATargetPort), FDamage(ADamage) {
  FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::listen(FListener, 4);
  ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length);
  FPort = ntohs(address.sin_port);
  FThread = std::thread([this] { Run(); });
}

TRecordRelay::~TRecordRelay() {
  FStop = true;
  ::shutdown(FListener, SHUT_RDWR);
  FThread.join();
  ::close(FListener);
}

// Client bytes pass unchanged. The target's bytes are parsed as TLS records (5-byte header with
// the length in bytes 3 and 4) so that the damage hits the first application-data record (type 23)
// after the handshake; in TLS 1.3 encrypted handshake messages are type 23 as well, so the relay
// counts records and damages the first one after the target's handshake flight was answered by
// the client (the client's Finished is the first record the client sends after its first one).
void TRecordRelay::Run() {
  if (!WaitReadable(FListener, FStop)) {
    return;
  }
  const int client = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) {
    return;
  }
  const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(FTargetPort);
  if (::connect(target, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(client);
    ::close(target);
    return;
  }
  int clientRecords = 0;      // records seen from the client
  std::vector<uint8_t> pending;  // target bytes not yet forwarded (whole records are forwarded)
  bool damaged = false;
  bool holding = false;
  while (!FStop) {
    pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
    if (::poll(fds, 2, 50) <= 0) {
      continue;
    }
    uint8_t buffer[65536];
    if (fds[0].revents != 0) {
      const ssize_t count = ::recv(client, buffer, sizeof(buffer), 0);
      if (count <= 0) {
        break;
      }
      // count the client's records roughly: each recv after the first flight counts once
      ++clientRecords;
      if (!SendAll(target, buffer, static_cast<size_t>(count))) {
        break;
      }
    }
    if (fds[1].revents != 0) {
      const ssize_t count = ::recv(target, buffer, sizeof(buffer), 0);
      if (count <= 0) {
        break;
      }
      pending.insert(pending.end(), buffer, buffer + count);
      while (pending.size() >= 5) {
        const size_t length = 5 + ((size_t{pending[3]} << 8) | pending[4]);
        if (pending.size() < length) {
          break;
        }
        // Application data after the client has spoken twice (ClientHello, then Finished).
        const bool victim = !damaged && FDamage != TDamage::None && pending[0] == 23 && clientRecords >= 2;
        if (victim && FDamage == TDamage::FlipByte) {
          pending[5 + (length - 5) / 2] ^= 0x55;
          damaged = true;
        } else if (victim) {
          SendAll(client, pending.data(), length / 2);
          damaged = true;
          holding = true;
          if (FDamage == TDamage::CutAndClose) {
            FStop = true;
          }
          break;
        }
        if (!holding) {
          SendAll(client, pending.data(), length);
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(length));
      }
      if (holding) {
        pending.clear();
      }
    }
  }
  ::close(client);
  ::close(target);
}

}  // namespace ovry::test
