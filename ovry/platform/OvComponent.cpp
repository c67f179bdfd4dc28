#include "ovry/platform/OvComponent.h"

#include "ovry/platform/OvResourceStrings.h"

namespace ovry {

namespace {

const TResourceString* StatusEntry(TOvStatus AStatus) {
  switch (AStatus) {
    case TOvStatus::ostResolving:
      return &RSStatusResolving;
    case TOvStatus::ostConnecting:
      return &RSStatusConnecting;
    case TOvStatus::ostConnected:
      return &RSStatusConnected;
    case TOvStatus::ostDisconnecting:
      return &RSStatusDisconnecting;
    case TOvStatus::ostDisconnected:
      return &RSStatusDisconnected;
  }
  return nullptr;
}

}  // namespace

std::string StatusText(TOvStatus AStatus) {
  const TResourceString* entry = StatusEntry(AStatus);
  return entry != nullptr ? LoadResString(*entry) : std::string();
}

void TOvComponent::BeginWork(TWorkMode AWorkMode, int64_t ASize) {
  if (FWorkTarget != nullptr) {
    FWorkTarget->BeginWork(AWorkMode, ASize);
    return;
  }
  TWorkInfo& info = Info(AWorkMode);
  ++info.Level;
  if (info.Level != 1) {
    return;
  }
  info.CountMax = ASize;
  info.Count = 0;
  if (OnWorkBegin) {
    OnWorkBegin(this, AWorkMode, ASize);
  }
}

void TOvComponent::DoWork(TWorkMode AWorkMode, int64_t ACount) {
  if (FWorkTarget != nullptr) {
    FWorkTarget->DoWork(AWorkMode, ACount);
    return;
  }
  TWorkInfo& info = Info(AWorkMode);
  if (info.Level <= 0) {
    return;
  }
  info.Count += ACount;
  if (OnWork) {
    OnWork(this, AWorkMode, info.Count);
  }
}

void TOvComponent::EndWork(TWorkMode AWorkMode) {
  if (FWorkTarget != nullptr) {
    FWorkTarget->EndWork(AWorkMode);
    return;
  }
  TWorkInfo& info = Info(AWorkMode);
  if (info.Level <= 0) {
    return;  // an EndWork without its BeginWork
  }
  if (info.Level == 1 && OnWorkEnd) {
    OnWorkEnd(this, AWorkMode);
  }
  --info.Level;
}

void TOvComponent::DoStatus(TOvStatus AStatus) { DoStatus(AStatus, {}); }

void TOvComponent::DoStatus(TOvStatus AStatus, std::initializer_list<TFormatArg> AArgs) {
  if (!OnStatus) {
    return;
  }
  const TResourceString* entry = StatusEntry(AStatus);
  OnStatus(this, AStatus, entry != nullptr ? LoadResFormat(*entry, AArgs) : std::string());
}

void TOvComponent::SetWorkTarget(TOvComponent* AValue) {
  // The old target's free-notification stays registered: the pair may also reference each
  // other in other ways (a connection and its I/O handler), and removing it would remove theirs
  // too. A notification for a component that is no longer the target changes nothing.
  FWorkTarget = AValue;
  if (FWorkTarget != nullptr) {
    FreeNotification(FWorkTarget);
  }
}

void TOvComponent::Notification(TComponent* AComponent, TOperation AOperation) {
  if (AOperation == TOperation::opRemove && AComponent == FWorkTarget) {
    FWorkTarget = nullptr;
  }
  TOvBaseComponent::Notification(AComponent, AOperation);
}

}  // namespace ovry
