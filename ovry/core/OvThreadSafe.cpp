/*
 * Gives the out-of-line operations of the lock-guarded holders and lists. The value holders and
 * the string list take a guard from Locked for the length of one call, while the pointer lists
 * reach their items through a TLockedList that holds the lock for its scope. The lock is
 * re-entrant, so one operation may call another of the same object. Two separate calls are not one
 * step: a result can be out of date as soon as the lock is released.
 */
#include "ovry/core/OvThreadSafe.h"

#include <vector>

namespace ovry {

bool TOvThreadSafeBoolean::Toggle() {
  auto guard = Locked();
  FValue = !FValue;
  // The result is copied while the guard still holds, so the caller sees the outcome of its own
  // flip.
  return FValue;
}

void TOvThreadSafeString::Append(const std::string& AValue) {
  auto guard = Locked();
  FValue += AValue;
}

void TOvThreadSafeString::Prepend(const std::string& AValue) {
  auto guard = Locked();
  FValue.insert(0, AValue);
}

// --- TOvThreadSafeStringList

TOvThreadSafeStringList::~TOvThreadSafeStringList() {
  // Another thread may still be leaving an operation; the lines go once it has.
  auto guard = Locked();
  FValue.Clear();
}

void TOvThreadSafeStringList::Add(const std::string& AItem) {
  auto guard = Locked();
  FValue.Add(AItem);
}

void TOvThreadSafeStringList::AddObject(const std::string& AItem, TObject* AObject) {
  auto guard = Locked();
  FValue.AddObject(AItem, AObject);
}

void TOvThreadSafeStringList::Clear() {
  auto guard = Locked();
  FValue.Clear();
}

bool TOvThreadSafeStringList::Empty() const {
  auto guard = Locked();
  return FValue.Count() == 0;
}

std::string TOvThreadSafeStringList::GetValue(const std::string& AName) const {
  auto guard = Locked();
  return FValue.Values(AName);
}

void TOvThreadSafeStringList::SetValue(const std::string& AName, const std::string& AValue) {
  auto guard = Locked();
  FValue.SetValues(AName, AValue);
}

TObject* TOvThreadSafeStringList::ObjectByItem(const std::string& AItem) const {
  auto guard = Locked();
  const int32_t index = FValue.IndexOf(AItem);
  // Only the lookup is guarded. The list does not own the object, so the caller must see that it
  // outlives the use of the returned pointer.
  return index < 0 ? nullptr : FValue.Objects(index);
}

void TOvThreadSafeStringList::Remove(const std::string& AItem) {
  auto guard = Locked();
  // The search and the deletion share one guard, so the index cannot go stale between them.
  const int32_t index = FValue.IndexOf(AItem);
  if (index >= 0) {
    FValue.Delete(index);
  }
}

TStringList* TOvThreadSafeStringList::Lock() {
  // The qualified name is needed: a plain Lock() would call this method again without end.
  TOvThreadSafe::Lock();
  return &FValue;
}

void TOvThreadSafeStringList::Unlock() { TOvThreadSafe::Unlock(); }

// --- TOvThreadSafeList

int32_t TOvThreadSafeList::Count() {
  TLockedList list(*this);
  return list->Count();
}

// With AValue 1 this tests for an empty list; with 0 it is false for every list.
bool TOvThreadSafeList::IsCountLessThan(uint32_t AValue) { return static_cast<uint32_t>(Count()) < AValue; }

void* TOvThreadSafeList::Pop() {
  TLockedList list(*this);
  if (list->Count() == 0) {
    return nullptr;
  }
  // Null also comes back for a stored null item, so callers that store nulls cannot tell it from
  // an empty list.
  void* item = list->Last();
  list->Delete(list->Count() - 1);
  return item;
}

void* TOvThreadSafeList::Pull() {
  TLockedList list(*this);
  if (list->Count() == 0) {
    return nullptr;
  }
  void* item = list->First();
  list->Delete(0);
  return item;
}

void TOvThreadSafeList::Assign(const TList& AList) {
  TLockedList list(*this);
  // Without this check Clear would empty the source before the loop reads it. The overload for a
  // TThreadList gets here too when given this same list.
  if (&AList == &*list) {
    return;  // assigning the list to itself leaves it as it is
  }
  list->Clear();
  list->SetCapacity(AList.Capacity());
  for (int32_t i = 0; i < AList.Count(); ++i) {
    list->Add(AList.Items(i));
  }
}

void TOvThreadSafeList::Assign(TThreadList& AThreadList) {
  TLockedList source(AThreadList);
  Assign(*source);
}

bool IsCountLessThan(TOvThreadSafeList* AList, uint32_t AValue) {
  // An absent list passes even for AValue 0, which no existing list does.
  return AList == nullptr || AList->IsCountLessThan(AValue);
}

bool IsEmpty(TOvThreadSafeList* AList) { return IsCountLessThan(AList, 1); }

// --- TOvThreadSafeObjectList

TOvThreadSafeObjectList::~TOvThreadSafeObjectList() {
  // Done here because the base list still exists at this point, so the destructors of the items
  // can still call into it.
  if (FOwnsObjects) {
    ClearAndFree();
  }
}

void TOvThreadSafeObjectList::ClearAndFree() {
  TLockedList list(*this);
  // The items leave the list before the first is freed, so that a destructor that removes its
  // object from this list (re-entering the lock) finds nothing to remove.
  std::vector<TObject*> items;
  items.reserve(static_cast<size_t>(list->Count()));
  for (int32_t i = 0; i < list->Count(); ++i) {
    items.push_back(static_cast<TObject*>(list->Items(i)));
  }
  list->Clear();
  // The lock stays held while the items are freed, so other threads wait until the last destructor
  // has returned.
  for (TObject* item : items) {
    delete item;
  }
}

}  // namespace ovry
