/*
 * Turns work events into a status line and a closing summary. Watch routes a component's events of
 * one mode to Begin, Progress and End, which share the start time, the last count and whether a
 * line was drawn. Begin must come first, since the other two measure from its start time.
 */
#include "Progress.h"

#include "ovry/platform/OvComponent.h"
#include "ovry/platform/OvTime.h"

namespace ovry::tool {

void TProgressDisplay::Watch(TOvComponent& AComponent, TWorkMode AWorkMode) {
  // The handlers hold this, so the display must outlive their last call.
  AComponent.OnWorkBegin = [this, AWorkMode](TObject*, TWorkMode AMode, int64_t) {
    if (AMode == AWorkMode) {
      Begin();
    }
  };
  AComponent.OnWork = [this, AWorkMode](TObject*, TWorkMode AMode, int64_t ACount) {
    if (AMode == AWorkMode) {
      Progress(ACount);
    }
  };
  AComponent.OnWorkEnd = [this, AWorkMode](TObject*, TWorkMode AMode) {
    if (AMode == AWorkMode) {
      End();
    }
  };
}

void TProgressDisplay::Begin() {
  FStart = Ticks64();
  // Counting from the start delays the first draw, so a transfer under 100 ms prints only its
  // summary.
  FLastDraw = FStart;
  FCount = 0;
  FDrawn = false;
}

void TProgressDisplay::Progress(int64_t ACount) {
  // Stored before the throttle, so End reports the latest total even if it was never drawn.
  FCount = ACount;
  const TOvTicks now = Ticks64();
  if (now - FLastDraw < RedrawMS) {
    return;
  }
  FLastDraw = now;
  // "\r" returns to the line's start, "\033[K" clears what a longer line left behind.
  std::fprintf(FOut, "\r%s\033[K", Line(FCount, now - FStart).c_str());
  std::fflush(FOut);
  FDrawn = true;
}

void TProgressDisplay::End() {
  const uint64_t elapsed = Ticks64() - FStart;
  const double seconds = static_cast<double>(elapsed) / 1000.0;
  std::fprintf(FOut, "%sreceived %lld bytes in %.1f s, %s\n", FDrawn ? "\r\033[K" : "", static_cast<long long>(FCount),
               seconds, Rate(elapsed > 0 ? static_cast<double>(FCount) * 1000.0 / static_cast<double>(elapsed) : 0).c_str());
  std::fflush(FOut);
}

std::string TProgressDisplay::Rate(double ABytesPerSecond) {
  static const char* const Units[] = {"B/s", "KiB/s", "MiB/s", "GiB/s"};
  size_t unit = 0;
  // 5242880 is divided twice and gives "5.0 MiB/s"; beyond GiB/s the number just grows.
  while (ABytesPerSecond >= 1024.0 && unit + 1 < std::size(Units)) {
    ABytesPerSecond /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof(text), unit == 0 ? "%.0f %s" : "%.1f %s", ABytesPerSecond, Units[unit]);
  return text;
}

std::string TProgressDisplay::Line(int64_t ACount, uint64_t AElapsedMS) {
  // 3000 bytes in 1500 ms give 2000 B/s; zero elapsed time gives 0, avoiding a division by zero.
  const double rate = AElapsedMS > 0 ? static_cast<double>(ACount) * 1000.0 / static_cast<double>(AElapsedMS) : 0;
  char text[96];
  std::snprintf(text, sizeof(text), "%lld bytes  %s  %.1f s", static_cast<long long>(ACount), Rate(rate).c_str(),
                static_cast<double>(AElapsedMS) / 1000.0);
  return text;
}

}  // namespace ovry::tool
