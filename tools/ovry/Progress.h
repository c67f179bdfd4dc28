#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "ovry/platform/OvGlobal.h"

namespace ovry {
class TOvComponent;
}

namespace ovry::tool {

// A one-line progress display of a transfer, fed by a component's work events: bytes so far, rate
// and elapsed time, redrawn in place at most ten times a second, and a summary line at the end
// ("received 1000000 bytes in 10.0 s, 97.7 KiB/s"). Writes to AOut (standard error).
// Threads: the thread that fires the component's work events.
class TProgressDisplay {
public:
  explicit TProgressDisplay(std::FILE* AOut = stderr) : FOut(AOut) {}
  // Takes over AComponent's three work events for the mode AWorkMode.
  void Watch(TOvComponent& AComponent, TWorkMode AWorkMode);

  void Begin();
  void Progress(int64_t ACount);
  void End();

  // "1.5 KiB/s" and the like; "12.3 s".
  static std::string Rate(double ABytesPerSecond);
  // The display's line for ACount bytes after AElapsedMS.
  static std::string Line(int64_t ACount, uint64_t AElapsedMS);

  static constexpr uint64_t RedrawMS = 100;

private:
  std::FILE* FOut;
  TOvTicks FStart = 0;
  TOvTicks FLastDraw = 0;
  int64_t FCount = 0;
  bool FDrawn = false;
};

}  // namespace ovry::tool
