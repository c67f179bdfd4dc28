#include "ovry/rtl/Exception.h"

namespace ovry {

Exception::Exception(std::string AMessage) : FMessage(std::move(AMessage)) {}

void Assert(bool ACondition, const char* AMessage) {
  if (!ACondition) {
    throw EAssertionFailed(AMessage);
  }
}

void Assert(bool ACondition, const std::string& AMessage) {
  if (!ACondition) {
    throw EAssertionFailed(AMessage);
  }
}

std::string ExceptionMessage(const std::exception_ptr& AException) noexcept {
  if (!AException) {
    return {};
  }
  try {
    std::rethrow_exception(AException);
  } catch (const std::exception& E) {
    return E.what();
  } catch (...) {
    return "Unknown exception";
  }
}

}  // namespace ovry
