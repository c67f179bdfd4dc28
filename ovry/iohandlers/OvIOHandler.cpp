#include "ovry/iohandlers/OvIOHandler.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ovry/core/OvExceptionCore.h"
#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/platform/OvResourceStrings.h"
#include "ovry/rtl/TryFinally.h"

namespace ovry {

namespace {

constexpr int32_t InputBufferGrowthFactor = 32768;

// The process-wide class registry. Built on first use (thread-safe as a function-local static);
// every access takes its lock, so classes may be registered while handlers are made elsewhere.
struct TIOHandlerRegistry {
  std::mutex Lock;
  std::vector<const TOvIOHandlerClass*> Classes;
  const TOvIOHandlerClass* Default = nullptr;
};

TIOHandlerRegistry& Registry() {
  static TIOHandlerRegistry registry;
  return registry;
}

}  // namespace

TOvIOHandler::TOvIOHandler(TComponent* AOwner)
    : TOvComponent(AOwner),
      FInputBuffer(std::make_unique<TOvBuffer>(
          [this](TObject* ASender, int32_t ABytes) { BufferRemoveNotify(ASender, ABytes); })),
      FDefStringEncoding(OvryTextEncoding_ASCII()) {
  // The head travels a whole receive before the unread bytes are moved to the front: with the
  // buffer's default of 2048, reading a 32 KiB receive line by line would move its bytes about
  // eight times over.
  FInputBuffer->SetGrowthFactor(InputBufferGrowthFactor);
}

TOvIOHandler::~TOvIOHandler() {
  // A descendant that closed its transport in its own destructor has told the intercept chain
  // already: it hears of the end of a connection once.
  if (!FOpened) {
    return;
  }
  try {
    Close();
  } catch (...) {
    // An intercept that fails to disconnect must not stop the handler from going away.
  }
}

// --- Class registry

void TOvIOHandler::SetDefaultClass(const TOvIOHandlerClass* AClass) {
  RegisterIOHandler(AClass);
  std::lock_guard<std::mutex> guard(Registry().Lock);
  Registry().Default = AClass;
}

void TOvIOHandler::RegisterIOHandler(const TOvIOHandlerClass* AClass) {
  std::lock_guard<std::mutex> guard(Registry().Lock);
  auto& classes = Registry().Classes;
  if (std::find(classes.begin(), classes.end(), AClass) == classes.end()) {
    classes.push_back(AClass);
  }
}

const TOvIOHandlerClass* TOvIOHandler::DefaultClass() {
  std::lock_guard<std::mutex> guard(Registry().Lock);
  return Registry().Default;
}

TOvIOHandler* TOvIOHandler::MakeDefaultIOHandler(TComponent* AOwner) {
  const TOvIOHandlerClass* defaultClass = DefaultClass();
  if (defaultClass == nullptr) {
    throw EOvException(LoadResFormat(RSIOHandlerTypeNotInstalled, {"TOvIOHandler"}));
  }
  return defaultClass->Create(AOwner).release();
}

TOvIOHandler* TOvIOHandler::TryMakeIOHandler(const TOvIOHandlerClass* ABaseType, TComponent* AOwner) {
  std::vector<const TOvIOHandlerClass*> classes;
  {
    std::lock_guard<std::mutex> guard(Registry().Lock);
    classes = Registry().Classes;
  }
  // Created outside the lock: a handler's constructor may itself use the registry.
  for (auto it = classes.rbegin(); it != classes.rend(); ++it) {
    if ((*it)->InheritsFrom(ABaseType)) {
      if (auto handler = (*it)->Create(AOwner)) {
        return handler.release();
      }
    }
  }
  return nullptr;
}

TOvIOHandler* TOvIOHandler::MakeIOHandler(const TOvIOHandlerClass* ABaseType, TComponent* AOwner) {
  TOvIOHandler* handler = TryMakeIOHandler(ABaseType, AOwner);
  if (handler == nullptr) {
    throw EOvException(LoadResFormat(RSIOHandlerTypeNotInstalled, {ABaseType->ClassName()}));
  }
  return handler;
}

// --- Lifecycle

void TOvIOHandler::Open() {
  const std::lock_guard guard(FWriteLock);
  FOpened = false;
  FClosedGracefully = false;
  FCloseError = 0;
  FPendingLowSurrogate = 0;
  FInputClosePending = false;
  WriteBufferClear();
  FInputBuffer->Clear();
  FInputBuffer->SetKeepStorage(true);
  FOpened = true;
}

void TOvIOHandler::Close() {
  const std::lock_guard guard(FWriteLock);
  TryFinally(
      [this] {
        if (FIntercept != nullptr) {
          FIntercept->Disconnect();
        }
      },
      [this] { FinishClose(); });
}

void TOvIOHandler::FinishClose() {
  FOpened = false;
  WriteBufferClear();
  const std::lock_guard guard(FReaderLock);
  if (FReader != std::thread::id() && FReader != std::this_thread::get_id()) {
    // The input buffer is the reading thread's, which may be receiving into it right now: it
    // lets go of the storage itself, at its next receive or when it stops reading.
    FInputClosePending = true;
    return;
  }
  ReleaseInputStorage();
}

void TOvIOHandler::ReleaseInputStorage() {
  // No more receives: an idle closed handler holds no storage for them.
  FInputBuffer->SetKeepStorage(false);
  if (InputBufferIsEmpty()) {
    FInputBuffer->Clear();
  }
}

void TOvIOHandler::BeginReading() {
  const std::lock_guard guard(FReaderLock);
  FReader = std::this_thread::get_id();
}

void TOvIOHandler::EndReading() {
  const std::lock_guard guard(FReaderLock);
  FReader = std::thread::id();
  if (FInputClosePending.exchange(false)) {
    ReleaseInputStorage();
  }
}

void TOvIOHandler::CloseGracefully() { FClosedGracefully = true; }

void TOvIOHandler::AfterAccept() {}

bool TOvIOHandler::Connected() {
  CheckForDisconnect(/*ARaiseExceptionIfDisconnected=*/false, /*AIgnoreBuffer=*/false);
  return FOpened && (!FClosedGracefully || !InputBufferIsEmpty());
}

bool TOvIOHandler::Readable(int32_t /*AMSec*/) { return false; }

void TOvIOHandler::Notification(TComponent* AComponent, TOperation AOperation) {
  if (AOperation == TOperation::opRemove && AComponent == FIntercept) {
    FIntercept = nullptr;
  }
  TOvComponent::Notification(AComponent, AOperation);
}

// --- Properties

std::string TOvIOHandler::GetDestination() const { return FDestination; }

void TOvIOHandler::SetDestination(const std::string& AValue) { FDestination = AValue; }

void TOvIOHandler::SetHost(const std::string& AValue) { FHost = AValue; }

void TOvIOHandler::SetPort(int32_t AValue) { FPort = AValue; }

void TOvIOHandler::SetIntercept(TOvConnectionIntercept* AValue) { ReplaceReference(FIntercept, AValue); }

void TOvIOHandler::SetDefStringEncoding(const std::shared_ptr<IOvTextEncoding>& AValue) {
  if (AValue != FDefStringEncoding) {
    FDefStringEncoding = EnsureEncoding(AValue);
  }
}

}  // namespace ovry
