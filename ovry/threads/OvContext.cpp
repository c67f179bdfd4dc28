#include "ovry/threads/OvContext.h"

#include "ovry/iohandlers/OvIOHandlerSocket.h"
#include "ovry/platform/OvGlobal.h"
#include "ovry/rtl/TryFinally.h"
#include "ovry/tcp/OvTCPConnection.h"

namespace ovry {

TOvContext::TOvContext(TOvTCPConnection* AConnection, TOvYarn* AYarn, TOvThreadSafeObjectList* AList)
    : TOvTask(AYarn), FContextList(AList), FConnection(AConnection) {}

TOvContext::~TOvContext() {
  LeaveList();
  if (FOwnsConnection) {
    OvDisposeAndNil(FConnection);
  }
}

TOvSocketHandle* TOvContext::Binding() const {
  if (FConnection == nullptr || FConnection->Socket() == nullptr) {
    return nullptr;
  }
  return FConnection->Socket()->Binding();
}

void TOvContext::BeforeRun() {
  if (FContextList != nullptr) {
    FContextList->Add(this);
  }
  if (OnBeforeRun) {
    OnBeforeRun(this);
  }
}

bool TOvContext::Run() { return OnRun ? OnRun(this) : true; }

void TOvContext::AfterRun() {
  // The context leaves the list even when OnAfterRun raises: a finished context may stay alive
  // on its (pooled) thread for a long time, and must not be found in the list meanwhile.
  TryFinally(
      [this] {
        if (OnAfterRun) {
          OnAfterRun(this);
        }
      },
      [this] { LeaveList(); });
}

void TOvContext::LeaveList() {
  if (FContextList != nullptr) {
    FContextList->Remove(this);
  }
}

void TOvContext::HandleException(const std::exception& AException) {
  if (OnException) {
    OnException(this, AException);
  }
}

}  // namespace ovry
