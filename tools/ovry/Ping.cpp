// ovry ping [-6] [-c COUNT] [-i SECONDS] [-W SECONDS] [-t TTL] [-s SIZE] [-q] HOST: ICMP echo
// requests one after another, printed as iputils ping prints them, until COUNT or a stop signal.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Command.h"
#include "Icmp.h"
#include "ovry/raw/OvIcmpClient.h"

namespace ovry::tool {

namespace {

using TClock = std::chrono::steady_clock;

// iputils' precision: more digits for shorter times.
std::string Milliseconds(double AMs) {
  char text[32];
  const int digits = AMs < 1 ? 3 : AMs < 10 ? 2 : AMs < 100 ? 1 : 0;
  std::snprintf(text, sizeof text, "%.*f", digits, AMs);
  return text;
}

struct TPingTally {
  int64_t Transmitted = 0;
  int64_t Received = 0;
  int64_t Errors = 0;
  std::vector<double> Times;  // ms of each echo reply
};

void PrintStatistics(const TPingOptions& AOptions, const TPingTally& ATally, int64_t AElapsedMs) {
  std::printf("\n--- %s ping statistics ---\n", AOptions.Host.c_str());
  std::printf("%lld packets transmitted, %lld received", static_cast<long long>(ATally.Transmitted),
              static_cast<long long>(ATally.Received));
  if (ATally.Errors > 0) {
    std::printf(", +%lld errors", static_cast<long long>(ATally.Errors));
  }
  if (ATally.Transmitted > 0) {
    const double loss = static_cast<double>(ATally.Transmitted - ATally.Received) * 100.0 /
                        static_cast<double>(ATally.Transmitted);
    std::printf(", %g%% packet loss, time %lldms", loss, static_cast<long long>(AElapsedMs));
  }
  std::printf("\n");
  if (!ATally.Times.empty()) {
    double sum = 0;
    double squares = 0;
    for (const double time : ATally.Times) {
      sum += time;
      squares += time * time;
    }
    const auto count = static_cast<double>(ATally.Times.size());
    const double average = sum / count;
    const double mdev = std::sqrt(std::max(0.0, squares / count - average * average));
    std::printf("rtt min/avg/max/mdev = %.3f/%.3f/%.3f/%.3f ms\n",
                *std::min_element(ATally.Times.begin(), ATally.Times.end()), average,
                *std::max_element(ATally.Times.begin(), ATally.Times.end()), mdev);
  }
  std::fflush(stdout);
}

// The requests, on a thread of their own, so that the calling thread can take the stop signal
// and end a wait at once by closing the client's socket.
class TPinger {
public:
  TPinger(const TPingOptions& AOptions, TOvIcmpClient& AClient) : FOptions(AOptions), FClient(AClient) {}

  void Run() {
    std::string data;
    for (int32_t i = 0; i < FOptions.Size - 8; ++i) {
      data += static_cast<char>(0x10 + i % 0x70);
    }
    const auto interval = std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(FOptions.Interval));
    for (int64_t n = 1; !FStop && (FOptions.Count == 0 || n <= FOptions.Count); ++n) {
      const auto start = TClock::now();
      ++FTally.Transmitted;
      try {
        FClient.Ping(data, static_cast<uint16_t>(n));
      } catch (...) {
        if (!FStop) {
          FFailure = std::current_exception();
        }
        break;
      }
      Report(n, FClient.ReplyStatus());
      if (FOptions.Count != 0 && n == FOptions.Count) {
        break;
      }
      std::unique_lock lock(FLock);
      FWake.wait_until(lock, start + interval, [this] { return FStop.load(); });
    }
    FFinished = TClock::now();
    FDone = true;
  }

  void Stop() {
    {
      std::lock_guard lock(FLock);
      FStop = true;
    }
    FWake.notify_all();
  }

  bool Done() const { return FDone; }
  // When the last request ended (read once Done).
  TClock::time_point Finished() const { return FFinished; }
  const TPingTally& Tally() const { return FTally; }
  std::exception_ptr Failure() const { return FFailure; }

private:
  void Report(int64_t ASequence, const TReplyStatus& AStatus) {
    const auto seq = static_cast<unsigned>(ASequence & 0xFFFF);
    switch (AStatus.ReplyStatusType()) {
      case TReplyStatusTypes::rsEcho: {
        const double ms = static_cast<double>(AStatus.NsRoundTripTime()) / 1e6;
        ++FTally.Received;
        FTally.Times.push_back(ms);
        if (!FOptions.Quiet) {
          std::printf("%d bytes from %s: icmp_seq=%u ttl=%u time=%s ms\n", AStatus.BytesReceived() + 16,
                      AStatus.FromIpAddress().c_str(), seq, AStatus.TimeToLive(), Milliseconds(ms).c_str());
        }
        break;
      }
      case TReplyStatusTypes::rsTimeOut:
        break;
      default:
        ++FTally.Errors;
        if (!FOptions.Quiet) {
          std::printf("From %s icmp_seq=%u %s\n", AStatus.FromIpAddress().c_str(), seq,
                      PingErrorText(AStatus, FOptions.IPv6).c_str());
        }
    }
    std::fflush(stdout);
  }

  const TPingOptions& FOptions;
  TOvIcmpClient& FClient;
  TPingTally FTally;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FDone{false};
  TClock::time_point FFinished;
  std::exception_ptr FFailure;
  std::mutex FLock;
  std::condition_variable FWake;
};

}  // namespace

int RunPing(const TArgs& AArgs) {
  const TPingOptions options = ParsePingOptions(AArgs);
  TOvIcmpClient client;
  SetUpIcmpClient(client, options.IPv6, options.Host, options.Wait, options.TTL);
  client.SetPacketSize(options.Size - 8);
  if (options.IPv6) {
    std::printf("PING %s(%s) %d data bytes\n", options.Host.c_str(), client.Host().c_str(), options.Size);
  } else {
    std::printf("PING %s (%s) %d(%d) bytes of data.\n", options.Host.c_str(), client.Host().c_str(), options.Size,
                options.Size + 28);
  }
  std::fflush(stdout);

  // The stop signals wait for this thread; the pinger (started meanwhile) inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  const auto start = TClock::now();
  TPinger pinger(options, client);
  std::thread worker([&] { pinger.Run(); });
  bool stopping = false;
  while (!pinger.Done()) {
    const timespec slice{0, 20'000'000};
    if (sigtimedwait(&signals, nullptr, &slice) > 0 && !stopping) {
      stopping = true;
      pinger.Stop();
    }
    if (stopping) {
      client.CloseSocket();  // ends a wait for a reply at once
    }
  }
  worker.join();
  const timespec none{0, 0};
  while (sigtimedwait(&signals, nullptr, &none) > 0) {
    // a stop signal that came as the last request ended: taken here, not left to end the tool
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pinger.Failure()) {
    std::rethrow_exception(pinger.Failure());
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(pinger.Finished() - start).count();
  PrintStatistics(options, pinger.Tally(), elapsed);
  return pinger.Tally().Received > 0 ? ExitOK : ExitFailure;
}

}  // namespace ovry::tool
