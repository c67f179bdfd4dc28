#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ovry/rtl/Object.h"
#include "ovry/rtl/SyncObjs.h"

namespace ovry {

// What a list does when asked to add an item it already holds.
enum class TDuplicates {
  dupIgnore,  // keep the one it has; the add does nothing
  dupAccept,  // add it again
  dupError,   // raise EListError
};

// Orders two items: negative when AItem1 comes first, 0 when they are equal, positive otherwise.
using TListSortCompare = std::function<int(void* AItem1, void* AItem2)>;

// An ordered list of untyped pointers. The list never owns what its items point to. Indexes run
// from 0 to Count()-1; an index outside raises EListError ("List index out of bounds (n)").
// Not thread-safe: TThreadList puts one behind a lock.
class TList : public TObject {
public:
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  // Grows the list with null items or cuts it. Raises EListError for a negative count.
  void SetCount(int32_t ACount);
  // Room reserved for items; SetCapacity raises EListError below Count().
  int32_t Capacity() const { return static_cast<int32_t>(FItems.capacity()); }
  void SetCapacity(int32_t ACapacity);

  void* Items(int32_t AIndex) const;
  void SetItems(int32_t AIndex, void* AItem);
  // Raise EListError on an empty list.
  void* First() const { return Items(0); }
  void* Last() const { return Items(Count() - 1); }

  // Appends AItem; returns its index.
  int32_t Add(void* AItem);
  // Inserts AItem before AIndex (0..Count()).
  void Insert(int32_t AIndex, void* AItem);
  void Delete(int32_t AIndex);
  // Removes the first occurrence of AItem; returns the index it had, or -1 when absent.
  int32_t Remove(void* AItem);
  // Removes the first occurrence of AItem and returns it; null when absent.
  void* Extract(void* AItem);
  // The index of the first occurrence of AItem, or -1.
  int32_t IndexOf(void* AItem) const;
  void Clear() { FItems.clear(); }
  void Exchange(int32_t AIndex1, int32_t AIndex2);
  // Moves the item at ACurIndex so that it ends up at ANewIndex.
  void Move(int32_t ACurIndex, int32_t ANewIndex);
  // Sorts with ACompare; items that compare equal keep their order.
  void Sort(const TListSortCompare& ACompare);

private:
  void CheckIndex(int32_t AIndex, int32_t ALimit) const;

  std::vector<void*> FItems;
};

// A TList behind a re-entrant lock, shared by threads. LockList enters the lock and returns the
// inner list, which the caller may use until UnlockList; Add, Remove and Clear lock by themselves.
// LockList and UnlockList nest on one thread. Add ignores an item already present unless
// Duplicates says otherwise.
class TThreadList : public TObject {
public:
  // Blocks until the lock is free. Duplicates dupError raises EListError ("List does not allow
  // duplicates").
  void Add(void* AItem);
  void Remove(void* AItem);
  void Clear();

  // Enters the lock (blocking until it is free) and returns the inner list.
  TList* LockList();
  void UnlockList();

  TDuplicates Duplicates() const;
  void SetDuplicates(TDuplicates ADuplicates);

private:
  mutable TCriticalSection FLock;
  TList FList;
  TDuplicates FDuplicates = TDuplicates::dupIgnore;
};

// Holds a TThreadList's lock for the lifetime of this object and gives access to the inner list:
//   TLockedList locked(threads); for (int32_t i = 0; i < locked->Count(); ++i) ...
class TLockedList {
public:
  explicit TLockedList(TThreadList& AList) : FOwner(AList), FList(AList.LockList()) {}
  ~TLockedList() { FOwner.UnlockList(); }
  TLockedList(const TLockedList&) = delete;
  TLockedList& operator=(const TLockedList&) = delete;

  TList* operator->() const { return FList; }
  TList& operator*() const { return *FList; }

private:
  TThreadList& FOwner;
  TList* FList;
};

}  // namespace ovry
