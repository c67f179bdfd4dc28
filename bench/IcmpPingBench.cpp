// ICMP echo round trips: 10,000 requests to 127.0.0.1 one after another through TOvIcmpClient,
// next to iputils `ping -c 10000 -i 0 -q 127.0.0.1` in the same run (as root: both use a raw
// socket). Both measure a round trip as ping programs do, from just before the send to the
// system's receive time of the reply. The goal: a mean at most 1.1 times iputils'.
//
// iputils prints its average in whole microseconds (-q: "rtt min/avg/max/mdev = 0.004/..."), too
// coarse to compare at 10 %, so each round also runs it without -q and averages the per-reply
// times it prints (microseconds each, so their mean is precise). Three rounds alternate the two;
// the best mean of each side is compared, and the program ends with status 1 when the goal is
// missed.
//
//   cmake --preset bench && cmake --build build/bench && build/bench/bench/bench_IcmpPingBench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

#include "ovry/raw/OvIcmpClient.h"

namespace ovry {
namespace {

constexpr int CRequests = 10000;
double GBestOurs = std::numeric_limits<double>::max();
double GBestIputils = std::numeric_limits<double>::max();

void BM_OvIcmpClient(benchmark::State& AState) {
  TOvIcmpClient client;
  client.SetHost("127.0.0.1");
  client.SetReceiveTimeout(1000);
  const std::string data(48, 'x');  // 56 data bytes with the send time, as iputils sends
  client.SetPacketSize(static_cast<int32_t>(data.size()));
  double sum = 0;
  int replies = 0;
  for (auto _ : AState) {
    for (int i = 1; i <= CRequests; ++i) {
      client.Ping(data, static_cast<uint16_t>(i));
      if (client.ReplyStatus().ReplyStatusType() == TReplyStatusTypes::rsEcho) {
        sum += static_cast<double>(client.ReplyStatus().NsRoundTripTime());
        ++replies;
      }
    }
  }
  const double mean = replies > 0 ? sum / replies : 0;
  GBestOurs = std::min(GBestOurs, mean);
  AState.counters["replies"] = replies;
  AState.counters["mean_rtt_ns"] = mean;
}

// Runs ACommand and returns its standard output.
std::string Output(const std::string& ACommand) {
  std::string output;
  if (FILE* pipe = ::popen(ACommand.c_str(), "r")) {
    char buffer[4096];
    for (size_t count = 0; (count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
      output.append(buffer, count);
    }
    ::pclose(pipe);
  }
  return output;
}

void BM_IputilsPing(benchmark::State& AState) {
  double quietAverage = 0;
  double perReplyMean = 0;
  int replies = 0;
  for (auto _ : AState) {
    const std::string quiet = Output("ping -c 10000 -i 0 -q 127.0.0.1");
    const auto at = quiet.find("rtt min/avg/max/mdev = ");
    double min = 0;
    if (at != std::string::npos) {
      std::sscanf(quiet.c_str() + at, "rtt min/avg/max/mdev = %lf/%lf", &min, &quietAverage);
    }
    const std::string verbose = Output("ping -c 10000 -i 0 127.0.0.1");
    double sum = 0;
    for (size_t pos = verbose.find("time="); pos != std::string::npos; pos = verbose.find("time=", pos + 5)) {
      sum += std::stod(verbose.substr(pos + 5));
      ++replies;
    }
    perReplyMean = replies > 0 ? sum / replies * 1e6 : 0;
  }
  GBestIputils = std::min(GBestIputils, perReplyMean);
  AState.counters["q_avg_ns"] = quietAverage * 1e6;
  AState.counters["replies"] = replies;
  AState.counters["mean_rtt_ns"] = perReplyMean;
}

BENCHMARK(BM_OvIcmpClient)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IputilsPing)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OvIcmpClient)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IputilsPing)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OvIcmpClient)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IputilsPing)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ovry

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::printf("bench_IcmpPingBench needs root (raw sockets for both sides); not run\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double ratio = ovry::GBestOurs / ovry::GBestIputils;
  std::printf("mean round trip: TOvIcmpClient %.0f ns, iputils ping %.0f ns, ratio %.3f (goal <= 1.1): %s\n",
              ovry::GBestOurs, ovry::GBestIputils, ratio, ratio <= 1.1 ? "met" : "MISSED");
  return ratio <= 1.1 ? 0 : 1;
}
