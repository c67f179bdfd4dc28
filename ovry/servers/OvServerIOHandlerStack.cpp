/*
 * Selects TOvIOHandlerStack as the handler class at construction and hands out unopened handlers
 * of whatever class is set when it is asked.
 */
#include "ovry/servers/OvServerIOHandlerStack.h"

#include "ovry/iohandlers/OvIOHandlerStack.h"

namespace ovry {

TOvServerIOHandlerStack::TOvServerIOHandlerStack(TComponent* AOwner) : TOvServerIOHandlerSocket(AOwner) {
  SetIOHandlerSocketClass(TOvIOHandlerSocketClass::Of<TOvIOHandlerStack>());
}

std::unique_ptr<TOvIOHandler> TOvServerIOHandlerStack::MakeClientIOHandler(TOvYarn* /*AYarn*/) {
  return NewIOHandlerSocket();
}

}  // namespace ovry
