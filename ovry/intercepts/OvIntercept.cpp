/*
 * Passes connection events and data blocks along a linked chain of intercepts. Connect and Send
 * act on this link before the next, Disconnect and Receive on the next before this one. The chain
 * is walked by recursion without locking, so it must stay free of loops, which SetIntercept
 * ensures.
 */
#include "ovry/intercepts/OvIntercept.h"

#include "ovry/core/OvResourceStringsCore.h"

namespace ovry {

TOvConnectionIntercept::TOvConnectionIntercept(TComponent* AOwner) : TOvBaseComponent(AOwner) {}

void TOvConnectionIntercept::Connect(TComponent* AConnection) {
  FConnection = AConnection;
  if (OnConnect) {
    OnConnect(this);
  }
  if (FIntercept != nullptr) {
    FIntercept->Connect(AConnection);
  }
}

void TOvConnectionIntercept::Disconnect() {
  if (FIntercept != nullptr) {
    FIntercept->Disconnect();
  }
  if (OnDisconnect) {
    OnDisconnect(this);
  }
  // Cleared last, so that the OnDisconnect handler can still read Connection.
  FConnection = nullptr;
}

void TOvConnectionIntercept::Receive(TOvBytes& VBuffer) {
  if (FIntercept != nullptr) {
    FIntercept->Receive(VBuffer);
  }
  if (OnReceive) {
    OnReceive(this, VBuffer);
  }
}

void TOvConnectionIntercept::Send(TOvBytes& VBuffer) {
  if (OnSend) {
    OnSend(this, VBuffer);
  }
  if (FIntercept != nullptr) {
    FIntercept->Send(VBuffer);
  }
}

void TOvConnectionIntercept::SetIntercept(TOvConnectionIntercept* AValue) {
  if (AValue == FIntercept) {
    return;
  }
  // With A already linked to B, B.SetIntercept(A) visits A, then B, and throws before anything has
  // changed.
  for (TOvConnectionIntercept* link = AValue; link != nullptr; link = link->FIntercept) {
    if (link == this) {
      throw EOvInterceptCircularLink(LoadResFormat(RSInterceptCircularLink, {ClassName()}));
    }
  }
  ReplaceReference(FIntercept, AValue);
}

void TOvConnectionIntercept::Notification(TComponent* AComponent, TOperation AOperation) {
  // Forgetting a link that is being destroyed keeps later calls from reaching a dangling pointer.
  if (AOperation == TOperation::opRemove && AComponent == FIntercept) {
    FIntercept = nullptr;
  }
  TOvBaseComponent::Notification(AComponent, AOperation);
}

}  // namespace ovry
