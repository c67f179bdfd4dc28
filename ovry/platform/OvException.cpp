#include "ovry/platform/OvException.h"

namespace ovry {

void ToDo(const std::string& AMessage) { throw EOvException(AMessage); }

}  // namespace ovry
