#include "ovry/servers/OvTCPServer.h"

#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/rtl/ResourceString.h"
#include "ovry/servers/OvServerErrors.h"

namespace ovry {

TOvTCPServer::~TOvTCPServer() {
  try {
    SetActive(false);
  } catch (...) {
    // a stop that raises cannot be reported from a destructor
  }
}

void TOvTCPServer::CheckOkToBeActive() {
  TOvCustomTCPServer::CheckOkToBeActive();
  if (!OnExecute) {
    throw EOvTCPNoOnExecute(LoadResString(RSNoOnExecute));
  }
}

}  // namespace ovry
