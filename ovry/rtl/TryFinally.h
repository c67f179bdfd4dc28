// Cleanup that runs whether work ends normally or by an exception.
#pragma once

#include <type_traits>

namespace ovry {

// Runs AWork, then ACleanup, and returns what AWork returned. When AWork raises, ACleanup runs
// and the work's exception passes on. A function rather than a destructor-based guard: a cleanup
// that raises after work that ended normally reports its own exception, as any call would.
template <class TWork, class TCleanup>
decltype(auto) TryFinally(TWork&& AWork, TCleanup&& ACleanup) {
  if constexpr (std::is_void_v<std::invoke_result_t<TWork&>>) {
    try {
      AWork();
    } catch (...) {
      ACleanup();
      throw;
    }
    ACleanup();
  } else {
    std::invoke_result_t<TWork&> result = [&]() -> std::invoke_result_t<TWork&> {
      try {
        return AWork();
      } catch (...) {
        ACleanup();
        throw;
      }
    }();
    ACleanup();
    return result;
  }
}

}  // namespace ovry
