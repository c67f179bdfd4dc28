#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "ovry/platform/OvGlobal.h"
#include "ovry/rtl/Component.h"
#include "ovry/rtl/Format.h"

namespace ovry {

// The base of every component of the library. Each class sets its run-time defaults in its own
// constructor (base first), so there is no separate initialisation call to override.
class TOvBaseComponent : public TComponent {
public:
  explicit TOvBaseComponent(TComponent* AOwner = nullptr) : TComponent(AOwner) {}

  // There is no design time in this library: always false.
  bool GetIsDesignTime() const { return false; }
  // True between the host's BeginLoading and EndLoading calls.
  bool GetIsLoading() const { return (ComponentState() & csLoading) != 0; }
};

class TOvComponent;

using TWorkBeginEvent = std::function<void(TObject* ASender, TWorkMode AWorkMode, int64_t AWorkCountMax)>;
using TWorkEvent = std::function<void(TObject* ASender, TWorkMode AWorkMode, int64_t AWorkCount)>;
using TWorkEndEvent = std::function<void(TObject* ASender, TWorkMode AWorkMode)>;
using TOvStatusEvent = std::function<void(TObject* ASender, TOvStatus AStatus, const std::string& AStatusText)>;

// A component that reports work progress and connection status.
//
// Work: a transfer calls BeginWork(mode, expected count; 0 when unknown), DoWork(mode, count) for
// every piece and EndWork(mode). Brackets of one mode may nest; only the outermost one fires
// OnWorkBegin and OnWorkEnd, and OnWork reports the running total since that OnWorkBegin. DoWork
// outside a bracket fires nothing. The two modes are counted separately.
// With a work target set, all three calls go to the target instead (its events fire, with the
// target as sender); the target is referenced, not owned, and cleared when it is destroyed.
//
// Status: DoStatus fires OnStatus with the status and its text from the message table
// (RSStatusResolving and RSStatusConnecting take one %s argument, the host or address).
//
// Events run on the thread that makes the call. Not thread-safe: one thread at a time.
class TOvComponent : public TOvBaseComponent {
public:
  explicit TOvComponent(TComponent* AOwner = nullptr) : TOvBaseComponent(AOwner) {}

  virtual void BeginWork(TWorkMode AWorkMode, int64_t ASize = 0);
  virtual void DoWork(TWorkMode AWorkMode, int64_t ACount);
  virtual void EndWork(TWorkMode AWorkMode);

  // Reports AStatus with its text filled from AArgs. Formats only when OnStatus is assigned;
  // raises EConvertError when AArgs do not fit the built-in text.
  void DoStatus(TOvStatus AStatus);
  void DoStatus(TOvStatus AStatus, std::initializer_list<TFormatArg> AArgs);

  TOvComponent* WorkTarget() const { return FWorkTarget; }
  // Sends the work notifications to AValue (null: handle them here). AValue must not lead back to
  // this component through its own work targets.
  void SetWorkTarget(TOvComponent* AValue);

  TWorkBeginEvent OnWorkBegin;
  TWorkEvent OnWork;
  TWorkEndEvent OnWorkEnd;
  TOvStatusEvent OnStatus;

protected:
  void Notification(TComponent* AComponent, TOperation AOperation) override;

private:
  struct TWorkInfo {
    int64_t Count = 0;
    int64_t CountMax = 0;
    int32_t Level = 0;
  };

  TWorkInfo& Info(TWorkMode AWorkMode) { return FWorkInfos[AWorkMode == TWorkMode::wkRead ? 0 : 1]; }

  std::array<TWorkInfo, 2> FWorkInfos{};
  TOvComponent* FWorkTarget = nullptr;
};

// The text of AStatus as the message table holds it now (a template for resolving/connecting).
std::string StatusText(TOvStatus AStatus);

}  // namespace ovry
