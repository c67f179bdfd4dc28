/*
 * Turns bad arguments and failed steps into the texts a user reads. NamingTheFailure wraps a
 * socket error in an outer one that says what was attempted, and ErrorText later walks that chain
 * and joins the messages into one line.
 */
#include "Command.h"

#include <charconv>

#include "Escape.h"
#include "ovry/platform/OvException.h"
#include "ovry/rtl/Exception.h"

namespace ovry::tool {

int64_t Number(const std::string& AText, int64_t AMin, int64_t AMax, const std::string& AWhat) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(AText.data(), AText.data() + AText.size(), value);
  // from_chars stops quietly at the first character that does not fit, so "80x" yields 80;
  // comparing end with the end of the text catches that.
  if (AText.empty() || error != std::errc() || end != AText.data() + AText.size() || value < AMin || value > AMax) {
    throw TUsageError{AWhat + " must be a number from " + std::to_string(AMin) + " to " + std::to_string(AMax) +
                      ", not '" + AText + "'"};
  }
  return value;
}

std::string ErrorText(const std::exception& AException) {
  std::string text = AException.what();
  const auto* outer = dynamic_cast<const Exception*>(&AException);
  for (std::exception_ptr inner = outer != nullptr ? outer->InnerException() : nullptr; inner != nullptr;) {
    try {
      std::rethrow_exception(inner);
    } catch (const std::exception& E) {
      const std::string cause = E.what();
      // A cause already quoted in the text is skipped. Otherwise a final full stop gives way to
      // the colon: "A." with the cause "B." becomes "A: B."
      if (!cause.empty() && text.find(cause) == std::string::npos) {
        if (!text.empty() && text.back() == '.') {
          text.pop_back();
        }
        text += ": " + cause;
      }
      const auto* next = dynamic_cast<const Exception*>(&E);
      inner = next != nullptr ? next->InnerException() : nullptr;
    } catch (...) {
      inner = nullptr;
    }
  }
  return WithoutControls(text);
}

std::string PeerText(const std::string& AHost, uint16_t APort) {
  return AHost + " port " + std::to_string(APort);
}

void NamingTheFailure(const std::string& AFailure, const std::function<void()>& AStep) {
  try {
    AStep();
  } catch (const EOvSocketError& E) {
    // Raised inside the handler, while the original is still the current exception that becomes
    // the inner one.
    OvryRaiseOuterException(EOvSocketError(E.LastError(), AFailure));
  }
}

}  // namespace ovry::tool
