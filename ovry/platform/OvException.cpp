/*
 * Throws for unsupported operations and maps stored socket error numbers to errno codes.
 */
#include "ovry/platform/OvException.h"

#include "ovry/platform/OvSocketErrors.h"

namespace ovry {

void ToDo(const std::string& AMessage) { throw EOvException(AMessage); }

std::error_code EOvSocketError::SystemError() const {
  const int error = ErrnoFromSocketError(FLastError);
  // Zero yields a default error_code, in the system category.
  return error != 0 ? std::error_code(error, std::generic_category()) : std::error_code();
}

}  // namespace ovry
