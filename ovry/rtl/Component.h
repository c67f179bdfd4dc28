#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ovry/rtl/Object.h"

namespace ovry {

// An object whose published state can be copied from another object of a compatible class.
class TPersistent : public TObject {
public:
  // Copies ASource's state into this object. The base raises EConvertError ("Cannot assign a
  // X to a Y") when neither side knows how to copy; descendants handle the classes they know and
  // call the base for the rest.
  virtual void Assign(TPersistent* ASource);

protected:
  // Called by Assign when this object does not know ASource's class; lets ADest copy itself into
  // another class. The base raises the same error as Assign.
  virtual void AssignTo(TPersistent* ADest);
};

enum class TOperation { opInsert, opRemove };

// Component states; several may be set at once.
enum TComponentStateFlag : uint32_t {
  csLoading = 1u << 0,     // between BeginLoading and EndLoading (a host's explicit calls)
  csDestroying = 1u << 1,  // the destructor has begun
  csDesigning = 1u << 2,   // never set by this library: there is no design time
};

// A named object in an ownership tree. An owner destroys the components it owns, in its own
// destructor (once each). A component that keeps a pointer to a component it does not own calls
// FreeNotification on it and clears the pointer in Notification(..., opRemove), which every
// component destroyed anywhere sends to all components that asked for it.
//
// Not thread-safe: a tree of components is built and torn down by one thread at a time.
class TComponent : public TPersistent {
public:
  // With AOwner, the owner frees this component in its own destructor: such a component must not
  // also sit in a std::unique_ptr (or on the stack), and a delete before that only takes it out of
  // its owner early. Without owner it belongs to its creator. The same holds for every
  // descendant's constructor that takes an owner.
  explicit TComponent(TComponent* AOwner = nullptr);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return FOwner; }
  const std::string& Name() const { return FName; }
  void SetName(const std::string& AName) { FName = AName; }
  int64_t Tag() const { return FTag; }
  void SetTag(int64_t ATag) { FTag = ATag; }

  // The components this one owns, in insertion order.
  int32_t ComponentCount() const { return static_cast<int32_t>(FComponents.size()); }
  // Raises EListError for an index outside 0..ComponentCount()-1.
  TComponent* Components(int32_t AIndex) const;

  // Takes over ownership of AComponent (removing it from its previous owner).
  void InsertComponent(TComponent* AComponent);
  // Releases ownership of AComponent without destroying it.
  void RemoveComponent(TComponent* AComponent);

  // Asks to be told (Notification with opRemove) when AComponent is destroyed. Symmetric: each
  // side is told of the other's destruction.
  void FreeNotification(TComponent* AComponent);
  void RemoveFreeNotification(TComponent* AComponent);

  uint32_t ComponentState() const { return FComponentState; }
  // A host that sets many properties at once (loading) brackets them with these; EndLoading calls
  // Loaded on this component and on every component it owns.
  void BeginLoading();
  void EndLoading();

protected:
  // Told when AComponent is inserted into or removed from this owner, and when a component this
  // one asked about (FreeNotification) is destroyed. Descendants clear their references here.
  virtual void Notification(TComponent* AComponent, TOperation AOperation);
  // Called once loading has ended; descendants finish setting up from their loaded properties.
  virtual void Loaded();

  // Points AField (a reference this component keeps to one it does not own) at AValue, moving
  // the free notification from the old component to AValue. Either may be null.
  template <class T>
  void ReplaceReference(T*& AField, T* AValue) {
    RemoveFreeNotification(AField);
    AField = AValue;
    FreeNotification(AField);
  }

  // Destroys every owned component now. A descendant whose children still use its own members
  // calls this first in its destructor, before those members go away.
  void DestroyComponents();

private:
  void RemoveNotification(TComponent* AComponent);

  TComponent* FOwner = nullptr;
  std::string FName;
  int64_t FTag = 0;
  uint32_t FComponentState = 0;
  std::vector<TComponent*> FComponents;
  std::vector<TComponent*> FFreeNotifies;
};

}  // namespace ovry
