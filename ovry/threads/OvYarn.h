#pragma once

#include "ovry/rtl/Object.h"

namespace ovry {

// A share of execution capacity handed out by a scheduler: the token under which one task runs.
// The base carries nothing; the thread schedulers bind each yarn to one thread
// (TOvYarnOfThread). Whoever holds a yarn owns it; destroying it gives the capacity back.
//
// Threads: a yarn is handed from the listener thread that acquired it to the task thread that
// runs under it (StartYarn); from then on only that thread, or the scheduler's TerminateAllYarns
// under the active-yarn lock, may free it.
class TOvYarn : public TObject {
public:
  TOvYarn() = default;
  TOvYarn(const TOvYarn&) = delete;
  TOvYarn& operator=(const TOvYarn&) = delete;
};

}  // namespace ovry
