/*
 * Relays one connection's calls to the shared intercept, which comes last on Send and first on
 * Receive and so sits on the wire side both ways.
 */
#include "ovry/intercepts/OvSharedInterceptLink.h"
#include "ovry/rtl/TryFinally.h"

namespace ovry {

void TOvSharedInterceptLink::Connect(TComponent* AConnection) {
  TOvConnectionIntercept::Connect(AConnection);
  FShared->Connect(AConnection);
}

void TOvSharedInterceptLink::Disconnect() {
  if (Connection() == nullptr) {
    // Disconnected already (a server disconnects a context's intercept again when it ends).
    TOvConnectionIntercept::Disconnect();
    return;
  }
  // The link's own disconnect runs even when the shared one raises, so the failure does not leave
  // the link connected.
  TryFinally([this] { FShared->Disconnect(); }, [this] { TOvConnectionIntercept::Disconnect(); });
}

void TOvSharedInterceptLink::Receive(TOvBytes& VBuffer) {
  FShared->Receive(VBuffer);
  TOvConnectionIntercept::Receive(VBuffer);
}

void TOvSharedInterceptLink::Send(TOvBytes& VBuffer) {
  TOvConnectionIntercept::Send(VBuffer);
  FShared->Send(VBuffer);
}

}  // namespace ovry
