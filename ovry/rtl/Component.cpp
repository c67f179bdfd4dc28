/*
 * Copies state between objects by asking the target first and then the source, and ties components
 * together by ownership and by free notification. Both ties are recorded at both ends, which must
 * change together. A dying component tells its notification partners, destroys its children and
 * then leaves its owner, so none of their lists keeps a pointer to it.
 */
#include "ovry/rtl/Component.h"

#include <algorithm>

#include "ovry/rtl/Exception.h"
#include "ovry/rtl/RTLConsts.h"

namespace ovry {

namespace {

[[noreturn]] void RaiseCannotAssign(const TObject* ASource, const TObject* ADest) {
  const std::string source = ASource != nullptr ? ASource->ClassName() : std::string("nil");
  throw EConvertError(LoadResFormat(SAssignError, {source, ADest->ClassName()}));
}

void EraseOne(std::vector<TComponent*>& AList, TComponent* AItem) {
  if (const auto it = std::find(AList.begin(), AList.end(), AItem); it != AList.end()) {
    AList.erase(it);
  }
}

}  // namespace

void TPersistent::Assign(TPersistent* ASource) {
  if (ASource != nullptr) {
    // The base AssignTo raises the error instead of calling Assign again, so two classes that
    // don't know each other cannot loop.
    ASource->AssignTo(this);
    return;
  }
  RaiseCannotAssign(ASource, this);
}

void TPersistent::AssignTo(TPersistent* ADest) { RaiseCannotAssign(this, ADest); }

TComponent::TComponent(TComponent* AOwner) {
  if (AOwner != nullptr) {
    // The owner's Notification runs while only this base part of the new component exists, so a
    // handler must not rely on its descendant class.
    AOwner->InsertComponent(this);
  }
}

TComponent::~TComponent() {
  FComponentState |= csDestroying;
  // Tell everyone who asked, then forget them; each one also forgets us.
  while (!FFreeNotifies.empty()) {
    // Both entries are gone before the call and the list is read afresh each round, so a handler
    // may call RemoveFreeNotification without upsetting the loop.
    TComponent* other = FFreeNotifies.back();
    FFreeNotifies.pop_back();
    EraseOne(other->FFreeNotifies, this);
    other->Notification(this, TOperation::opRemove);
  }
  DestroyComponents();
  if (FOwner != nullptr) {
    FOwner->RemoveComponent(this);
  }
}

TComponent* TComponent::Components(int32_t AIndex) const {
  if (AIndex < 0 || AIndex >= ComponentCount()) {
    throw EListError(LoadResFormat(SListIndexError, {AIndex}));
  }
  return FComponents[static_cast<size_t>(AIndex)];
}

void TComponent::InsertComponent(TComponent* AComponent) {
  if (AComponent == nullptr || AComponent->FOwner == this) {
    return;
  }
  if (AComponent->FOwner != nullptr) {
    AComponent->FOwner->RemoveComponent(AComponent);
  }
  FComponents.push_back(AComponent);
  AComponent->FOwner = this;
  Notification(AComponent, TOperation::opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
  if (AComponent == nullptr || AComponent->FOwner != this) {
    return;
  }
  // Sent before unlinking, so the handler still finds AComponent in the list with its owner set.
  Notification(AComponent, TOperation::opRemove);
  EraseOne(FComponents, AComponent);
  AComponent->FOwner = nullptr;
}

void TComponent::FreeNotification(TComponent* AComponent) {
  if (AComponent == nullptr || AComponent == this) {
    return;
  }
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end()) {
    FFreeNotifies.push_back(AComponent);
    AComponent->FFreeNotifies.push_back(this);
  }
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
  if (AComponent == nullptr) {
    return;
  }
  RemoveNotification(AComponent);
  AComponent->RemoveNotification(this);
}

void TComponent::RemoveNotification(TComponent* AComponent) { EraseOne(FFreeNotifies, AComponent); }

void TComponent::BeginLoading() {
  FComponentState |= csLoading;
  for (TComponent* child : FComponents) {
    child->BeginLoading();
  }
}

void TComponent::EndLoading() {
  FComponentState &= ~static_cast<uint32_t>(csLoading);
  for (TComponent* child : FComponents) {
    child->EndLoading();
  }
  // Comes after the children's EndLoading, so an owner's Loaded runs when theirs have finished.
  Loaded();
}

void TComponent::Notification(TComponent* /*AComponent*/, TOperation /*AOperation*/) {}

void TComponent::Loaded() {}

void TComponent::DestroyComponents() {
  // Each child removes itself from FComponents as it goes.
  while (!FComponents.empty()) {
    TComponent* child = FComponents.back();
    delete child;
  }
}

}  // namespace ovry
