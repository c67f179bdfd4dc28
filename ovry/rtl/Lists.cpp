/*
 * Keeps an ordered vector of raw pointers and a locked wrapper around such a list. Indexed calls
 * go through one range check before touching the vector, so a bad index raises EListError and
 * leaves the list unchanged. The wrapper's own operations hold its lock while they run, but
 * LockList returns with it still held, so each call needs a matching UnlockList on the same
 * thread.
 */
#include "ovry/rtl/Lists.h"

#include <algorithm>
#include <mutex>

#include "ovry/rtl/Exception.h"
#include "ovry/rtl/RTLConsts.h"

namespace ovry {

// --- TList

void TList::CheckIndex(int32_t AIndex, int32_t ALimit) const {
  if (AIndex < 0 || AIndex >= ALimit) {
    throw EListError(LoadResFormat(SListIndexError, {AIndex}));
  }
}

void TList::SetCount(int32_t ACount) {
  if (ACount < 0) {
    throw EListError(LoadResFormat(SListCountError, {ACount}));
  }
  FItems.resize(static_cast<size_t>(ACount), nullptr);
}

void TList::SetCapacity(int32_t ACapacity) {
  if (ACapacity < Count()) {
    throw EListError(LoadResFormat(SListCapacityError, {ACapacity}));
  }
  // reserve does not shrink, so a value between Count() and the present capacity changes nothing.
  FItems.reserve(static_cast<size_t>(ACapacity));
}

void* TList::Items(int32_t AIndex) const {
  CheckIndex(AIndex, Count());
  return FItems[static_cast<size_t>(AIndex)];
}

void TList::SetItems(int32_t AIndex, void* AItem) {
  CheckIndex(AIndex, Count());
  FItems[static_cast<size_t>(AIndex)] = AItem;
}

int32_t TList::Add(void* AItem) {
  FItems.push_back(AItem);
  return Count() - 1;
}

void TList::Insert(int32_t AIndex, void* AItem) {
  // The limit is one higher than for existing items, so inserting at Count() appends.
  CheckIndex(AIndex, Count() + 1);
  FItems.insert(FItems.begin() + AIndex, AItem);
}

void TList::Delete(int32_t AIndex) {
  CheckIndex(AIndex, Count());
  FItems.erase(FItems.begin() + AIndex);
}

int32_t TList::Remove(void* AItem) {
  const int32_t index = IndexOf(AItem);
  if (index >= 0) {
    Delete(index);
  }
  return index;
}

void* TList::Extract(void* AItem) { return Remove(AItem) >= 0 ? AItem : nullptr; }

int32_t TList::IndexOf(void* AItem) const {
  const auto it = std::find(FItems.begin(), FItems.end(), AItem);
  return it == FItems.end() ? -1 : static_cast<int32_t>(it - FItems.begin());
}

void TList::Exchange(int32_t AIndex1, int32_t AIndex2) {
  CheckIndex(AIndex1, Count());
  CheckIndex(AIndex2, Count());
  std::swap(FItems[static_cast<size_t>(AIndex1)], FItems[static_cast<size_t>(AIndex2)]);
}

void TList::Move(int32_t ACurIndex, int32_t ANewIndex) {
  CheckIndex(ACurIndex, Count());
  CheckIndex(ANewIndex, Count());
  const auto from = FItems.begin() + ACurIndex;
  const auto to = FItems.begin() + ANewIndex;
  // Rotating shifts only the items between the two places. With A B C D, Move(0, 2) gives B C A D
  // and Move(3, 1) gives A D B C.
  if (ACurIndex < ANewIndex) {
    std::rotate(from, from + 1, to + 1);
  } else {
    std::rotate(to, from, from + 1);
  }
}

void TList::Sort(const TListSortCompare& ACompare) {
  std::stable_sort(FItems.begin(), FItems.end(), [&](void* A, void* B) { return ACompare(A, B) < 0; });
}

// --- TThreadList

void TThreadList::Add(void* AItem) {
  std::lock_guard guard(FLock);
  // The search and the add share one lock, so two threads cannot both find the item absent and add
  // it. dupAccept skips the linear search.
  if (FDuplicates != TDuplicates::dupAccept && FList.IndexOf(AItem) >= 0) {
    if (FDuplicates == TDuplicates::dupError) {
      throw EListError(LoadResString(SDuplicateItem));
    }
    return;
  }
  FList.Add(AItem);
}

void TThreadList::Remove(void* AItem) {
  std::lock_guard guard(FLock);
  FList.Remove(AItem);
}

void TThreadList::Clear() {
  std::lock_guard guard(FLock);
  FList.Clear();
}

TList* TThreadList::LockList() {
  FLock.Enter();
  return &FList;
}

void TThreadList::UnlockList() { FLock.Leave(); }

TDuplicates TThreadList::Duplicates() const {
  std::lock_guard guard(FLock);
  return FDuplicates;
}

void TThreadList::SetDuplicates(TDuplicates ADuplicates) {
  std::lock_guard guard(FLock);
  // Affects later adds only; duplicates already in the list stay.
  FDuplicates = ADuplicates;
}

}  // namespace ovry
