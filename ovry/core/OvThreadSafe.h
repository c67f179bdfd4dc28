#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>

#include "ovry/platform/OvThreadSupport.h"
#include "ovry/rtl/Lists.h"
#include "ovry/rtl/Object.h"
#include "ovry/rtl/Strings.h"

namespace ovry {

// The base of the value holders: one re-entrant lock. Every operation of a holder runs inside it;
// callers that need several operations as one step bracket them with Lock and Unlock, which nest
// on the thread that holds the lock. Lock blocks until the lock is free.
class TOvThreadSafe : public TObject {
public:
  TOvThreadSafe() = default;
  TOvThreadSafe(const TOvThreadSafe&) = delete;
  TOvThreadSafe& operator=(const TOvThreadSafe&) = delete;

  void Lock() { FCriticalSection.Enter(); }
  void Unlock() { FCriticalSection.Leave(); }

protected:
  // Holds the lock until the returned guard goes.
  std::unique_lock<TOvCriticalSection> Locked() const { return std::unique_lock<TOvCriticalSection>(FCriticalSection); }

private:
  mutable TOvCriticalSection FCriticalSection;
};

// A value of type T behind the holder's lock. Value returns a copy; SetValue replaces it.
template <class T>
class TOvThreadSafeValue : public TOvThreadSafe {
public:
  T Value() const {
    auto guard = Locked();
    return FValue;
  }
  void SetValue(const T& AValue) {
    auto guard = Locked();
    FValue = AValue;
  }

protected:
  T FValue{};
};

// A counter. Increment and Decrement return the value before the change. Arithmetic wraps around
// on overflow without an error (a cardinal decremented from 0 becomes 4294967295), computed in the
// unsigned type so that a signed counter never overflows.
template <class T>
class TOvThreadSafeCounter : public TOvThreadSafeValue<T> {
  static_assert(std::is_integral_v<T>, "a counter holds an integer");
  using TUnsigned = std::make_unsigned_t<T>;

public:
  T Increment() { return Increment(1); }
  T Increment(T AValue) { return Change(static_cast<TUnsigned>(AValue)); }
  T Decrement() { return Decrement(1); }
  T Decrement(T AValue) { return Change(static_cast<TUnsigned>(0) - static_cast<TUnsigned>(AValue)); }

private:
  T Change(TUnsigned ADelta) {
    auto guard = this->Locked();
    const T before = this->FValue;
    this->FValue = static_cast<T>(static_cast<TUnsigned>(before) + ADelta);
    return before;
  }
};

class TOvThreadSafeInteger : public TOvThreadSafeCounter<int32_t> {};
class TOvThreadSafeCardinal : public TOvThreadSafeCounter<uint32_t> {};
class TOvThreadSafeInt64 : public TOvThreadSafeCounter<int64_t> {};

// A flag. Toggle inverts it and returns the value after the change.
class TOvThreadSafeBoolean : public TOvThreadSafeValue<bool> {
public:
  bool Toggle();
};

// A text. Append sets value + AValue, Prepend sets AValue + value.
class TOvThreadSafeString : public TOvThreadSafeValue<std::string> {
public:
  void Append(const std::string& AValue);
  void Prepend(const std::string& AValue);
};

// A floating-point value with Add and Subtract.
template <class T>
class TOvThreadSafeReal : public TOvThreadSafeValue<T> {
public:
  void Add(T AValue) {
    auto guard = this->Locked();
    this->FValue += AValue;
  }
  void Subtract(T AValue) {
    auto guard = this->Locked();
    this->FValue -= AValue;
  }
};

// A date-time in days (the whole part) and fractions of a day.
class TOvThreadSafeDateTime : public TOvThreadSafeReal<double> {};
class TOvThreadSafeDouble : public TOvThreadSafeReal<double> {};

// A string list (default settings: unsorted, case-insensitive lookups, not owning its objects)
// behind the holder's lock. Every operation runs inside the lock; Lock hands out the inner list
// for several operations in one step, until Unlock.
class TOvThreadSafeStringList : public TOvThreadSafe {
public:
  TOvThreadSafeStringList() = default;
  ~TOvThreadSafeStringList() override;

  void Add(const std::string& AItem);
  void AddObject(const std::string& AItem, TObject* AObject);
  void Clear();
  // True when the list has no lines.
  bool Empty() const;
  // The value of the line AName=value (empty when there is none), and its replacement, with the
  // string list's Values semantics (an empty value deletes the line).
  std::string GetValue(const std::string& AName) const;
  void SetValue(const std::string& AName, const std::string& AValue);
  // The object stored with the first line equal to AItem, or null when there is no such line.
  TObject* ObjectByItem(const std::string& AItem) const;
  // Deletes the first line equal to AItem; nothing when there is none.
  void Remove(const std::string& AItem);

  // Enters the lock (blocking until it is free) and returns the inner list, for the caller's use
  // until Unlock.
  TStringList* Lock();
  void Unlock();

private:
  TStringList FValue;
};

// A pointer list behind a re-entrant lock (TThreadList) with counting, stack and queue access and
// copying. The list never owns what its items point to.
class TOvThreadSafeList : public TThreadList {
public:
  TOvThreadSafeList() = default;
  TOvThreadSafeList(const TOvThreadSafeList&) = delete;
  TOvThreadSafeList& operator=(const TOvThreadSafeList&) = delete;

  int32_t Count();
  // Count() < AValue, compared unsigned. For a list that may be absent use the free function
  // IsCountLessThan(list, value).
  bool IsCountLessThan(uint32_t AValue);
  bool IsEmpty() { return IsCountLessThan(1); }
  // Removes and returns the last item; null when the list is empty.
  void* Pop();
  // Removes and returns the first item; null when the list is empty.
  void* Pull();
  // Replaces the items with those of AList, in order, under this list's lock. AList itself is
  // not locked.
  void Assign(const TList& AList);
  // As above from a locked list, whose lock is taken first (source before destination).
  void Assign(TThreadList& AThreadList);
};

// True when AList is absent, else AList->IsCountLessThan(AValue).
bool IsCountLessThan(TOvThreadSafeList* AList, uint32_t AValue);
// True when AList is absent or empty.
bool IsEmpty(TOvThreadSafeList* AList);

// A locked list of objects. Items are TObject pointers (convert a descendant's pointer to
// TObject* before it goes in, which Add and Remove here do). With OwnsObjects (false after
// construction) the destructor frees every item.
class TOvThreadSafeObjectList : public TOvThreadSafeList {
public:
  TOvThreadSafeObjectList() = default;
  ~TOvThreadSafeObjectList() override;

  void Add(TObject* AObject) { TOvThreadSafeList::Add(AObject); }
  void Remove(TObject* AObject) { TOvThreadSafeList::Remove(AObject); }

  // Under the lock: frees every item, from the first to the last, then clears the list.
  void ClearAndFree();

  bool OwnsObjects() const { return FOwnsObjects; }
  void SetOwnsObjects(bool AOwnsObjects) { FOwnsObjects = AOwnsObjects; }

private:
  bool FOwnsObjects = false;
};

}  // namespace ovry
