// Line reading throughput: 1,000,000 lines of 64 bytes (63 characters and LF) read with ReadLn
// from an in-memory transport that delivers 32 KiB per receive, next to a baseline that splits the
// same bytes with memchr into std::strings. Both report lines per second (items_per_second).
// BM_ReadLnThroughArray is BM_ReadLn with a transport that fills only the handler's receive array
// (one more copy per received byte, as for a transport that overrides ReadDataFromSource alone).
//
//   make bench          (or: cmake --preset bench && cmake --build build/bench &&
//                        build/bench/bench/bench_ReadLnBench)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "ovry/iohandlers/OvIOHandler.h"

namespace ovry {
namespace {

constexpr int64_t LineCount = 1000000;
constexpr size_t LineLength = 64;
constexpr size_t ChunkSize = 32768;

const TOvBytes& Lines() {
  static const TOvBytes lines = [] {
    TOvBytes bytes;
    bytes.reserve(LineCount * LineLength);
    for (int64_t i = 0; i < LineCount; ++i) {
      std::string line = "line " + std::to_string(i) + " ";
      line.resize(LineLength - 1, 'x');
      line += '\n';
      bytes.insert(bytes.end(), line.begin(), line.end());
    }
    return bytes;
  }();
  return lines;
}

// A transport over a byte array in memory: each receive delivers the next 32 KiB, and the end of
// the array is an orderly close. It receives as a socket does with recv: into the memory it is
// given (the input buffer), or, with AThroughArray, only into the handler's receive array (the
// way of a transport that overrides ReadDataFromSource alone).
class TMemoryIOHandler : public TOvIOHandler {
public:
  explicit TMemoryIOHandler(bool AThroughArray) : FThroughArray(AThroughArray) {}
  ~TMemoryIOHandler() override { Close(); }

  void Start(const TOvBytes& AData) {
    FData = &AData;
    FPosition = 0;
    Open();
    FSourceOpen = true;
  }

  void Close() override {
    FSourceOpen = false;
    TOvIOHandler::Close();
  }

  void CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) override {
    if (FClosedGracefully && FSourceOpen) {
      Close();
    }
    if (!FSourceOpen && ARaiseExceptionIfDisconnected && (AIgnoreBuffer || InputBufferIsEmpty())) {
      RaiseConnClosedGracefully();
    }
  }

  bool Readable(int32_t /*AMSec*/) override { return FSourceOpen; }

protected:
  int32_t ReadDataFromSource(TOvBytes& VBuffer) override { return Receive(VBuffer.data(), VBuffer.size()); }
  int32_t ReadDataFromSourceInto(uint8_t* VData, int32_t ALength) override {
    if (FThroughArray) {
      return TOvIOHandler::ReadDataFromSourceInto(VData, ALength);
    }
    return Receive(VData, static_cast<size_t>(ALength));
  }
  int32_t WriteDataToTarget(const TOvBytes& /*ABuffer*/, int32_t /*AOffset*/, int32_t ALength) override {
    return ALength;
  }
  bool SourceIsAvailable() override { return FSourceOpen; }
  int32_t CheckForError(int32_t AErrorCode) override { return AErrorCode; }
  void RaiseError(int32_t AError) override { throw EOvException("transport error " + std::to_string(AError)); }

private:
  int32_t Receive(uint8_t* VData, size_t ALength) {
    const size_t count = std::min({ChunkSize, ALength, FData->size() - FPosition});
    std::memcpy(VData, FData->data() + FPosition, count);
    FPosition += count;
    return static_cast<int32_t>(count);
  }

  bool FThroughArray;
  const TOvBytes* FData = nullptr;
  size_t FPosition = 0;
  bool FSourceOpen = false;
};

void ReadLines(benchmark::State& AState, bool AThroughArray) {
  const TOvBytes& lines = Lines();
  TMemoryIOHandler handler(AThroughArray);
  for (auto _ : AState) {
    handler.Start(lines);
    for (int64_t i = 0; i < LineCount; ++i) {
      std::string line = handler.ReadLn();
      benchmark::DoNotOptimize(line);
    }
  }
  AState.SetItemsProcessed(AState.iterations() * LineCount);
  AState.SetBytesProcessed(AState.iterations() * LineCount * int64_t(LineLength));
}

void BM_ReadLn(benchmark::State& AState) { ReadLines(AState, false); }

void BM_ReadLnThroughArray(benchmark::State& AState) { ReadLines(AState, true); }

void BM_MemchrBaseline(benchmark::State& AState) {
  const TOvBytes& lines = Lines();
  for (auto _ : AState) {
    const auto* data = reinterpret_cast<const char*>(lines.data());
    const char* end = data + lines.size();
    while (data < end) {
      const auto* lf = static_cast<const char*>(std::memchr(data, '\n', size_t(end - data)));
      std::string line(data, size_t(lf - data));
      benchmark::DoNotOptimize(line);
      data = lf + 1;
    }
  }
  AState.SetItemsProcessed(AState.iterations() * LineCount);
  AState.SetBytesProcessed(AState.iterations() * LineCount * int64_t(LineLength));
}

BENCHMARK(BM_ReadLn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLnThroughArray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemchrBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ovry

BENCHMARK_MAIN();
