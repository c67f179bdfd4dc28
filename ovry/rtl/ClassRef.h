#pragma once

#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "ovry/rtl/Object.h"

namespace ovry {

// A class reference ("virtual constructor"): names a concrete class T that derives from TBase,
// creates instances of it from constructor arguments TArgs, and answers whether T is a kind of
// another referenced class. This is the library's one mechanism for caller-chosen classes
// (I/O handler, context, thread, reply and exception classes).
//
// TClassRef<TBase, TArgs...>::Of<T>() returns the same object for T every time, so references
// compare by address. A reference lives for the whole program; nobody owns or frees it.
template <class TBase, class... TArgs>
class TClassRef {
public:
  // The one reference for T. T must be a public descendant of TBase.
  template <class T>
  static const TClassRef* Of() {
    static_assert(std::is_base_of_v<TBase, T>, "a class reference names a descendant of its base");
    static const TClassRef ref(typeid(T), &Create<T>, &Throw<T>, &ThrowPointer<T>, &Catches<T>, &IsA<T>);
    return &ref;
  }

  // The unqualified class name ("TOvIOHandlerStack").
  std::string ClassName() const { return UnqualifiedTypeName(FType); }
  const std::type_info& TypeInfo() const { return FType; }

  // Creates a new instance owned by the caller. Returns null for a class that cannot be built
  // from TArgs (an abstract class).
  std::unique_ptr<TBase> Create(TArgs... AArgs) const { return std::unique_ptr<TBase>(FCreate(AArgs...)); }

  // Throws a new instance by value with its own dynamic type (for exception classes).
  [[noreturn]] void Raise(TArgs... AArgs) const {
    FThrow(AArgs...);
    std::terminate();  // never reached: FThrow always throws, but a function pointer cannot say so
  }

  // True when this class is AOther's class or derives publicly from it. Needs no registry of
  // parents: this class throws a pointer to itself and the language's handler matching decides
  // whether AOther's class catches it. Works across references with different bases.
  template <class TOtherBase, class... TOtherArgs>
  bool InheritsFrom(const TClassRef<TOtherBase, TOtherArgs...>* AOther) const {
    return AOther != nullptr && AOther->FCatches(FThrowPointer);
  }

  // True when AObject's dynamic class is this class or one of its descendants.
  bool IsInstance(const TBase* AObject) const { return AObject != nullptr && FIsA(AObject); }

private:
  template <class, class...>
  friend class TClassRef;

  using TThrowPointer = void (*)();

  template <class T>
  static TBase* Create(TArgs... AArgs) {
    if constexpr (std::is_constructible_v<T, TArgs...> && !std::is_abstract_v<T>) {
      return new T(AArgs...);
    } else {
      return nullptr;
    }
  }
  template <class T>
  [[noreturn]] static void Throw(TArgs... AArgs) {
    if constexpr (std::is_constructible_v<T, TArgs...> && !std::is_abstract_v<T>) {
      throw T(AArgs...);
    } else {
      std::terminate();  // unreachable for exception classes, which are all concrete
    }
  }
  template <class T>
  static void ThrowPointer() {
    throw static_cast<T*>(nullptr);
  }
  template <class T>
  static bool Catches(TThrowPointer AThrow) {
    try {
      AThrow();
    } catch (T*) {
      return true;
    } catch (...) {
      return false;
    }
    return false;
  }
  template <class T>
  static bool IsA(const TBase* AObject) {
    return dynamic_cast<const T*>(AObject) != nullptr;
  }

  TClassRef(const std::type_info& AType, TBase* (*ACreate)(TArgs...), void (*AThrow)(TArgs...),
            TThrowPointer AThrowPointer, bool (*ACatches)(TThrowPointer), bool (*AIsA)(const TBase*))
      : FType(AType), FCreate(ACreate), FThrow(AThrow), FThrowPointer(AThrowPointer),
        FCatches(ACatches), FIsA(AIsA) {}

  const std::type_info& FType;
  TBase* (*FCreate)(TArgs...);
  void (*FThrow)(TArgs...);
  TThrowPointer FThrowPointer;
  bool (*FCatches)(TThrowPointer);
  bool (*FIsA)(const TBase*);
};

}  // namespace ovry
