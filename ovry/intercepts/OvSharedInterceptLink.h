#pragma once

#include "ovry/intercepts/OvIntercept.h"

namespace ovry {

// A connection's own link in front of an intercept that several connections share (one log file
// for all connections of a server): it passes every call on to the shared intercept, after its
// own chain towards the wire, and Disconnect only once after each Connect. It does not register with the shared intercept, since registering
// from the threads of many connections at once would change the shared one's notification list
// concurrently: the shared intercept must outlive every link to it.
//
// Threads: each link serves one connection; the shared intercept receives the calls of all of them
// at once, as an intercept shared by connections does.
class TOvSharedInterceptLink : public TOvConnectionIntercept {
public:
  TOvSharedInterceptLink(TComponent* AOwner, TOvConnectionIntercept* AShared)
      : TOvConnectionIntercept(AOwner), FShared(AShared) {}

  void Connect(TComponent* AConnection) override;
  void Disconnect() override;
  void Receive(TOvBytes& VBuffer) override;
  void Send(TOvBytes& VBuffer) override;

  TOvConnectionIntercept* Shared() const { return FShared; }

private:
  TOvConnectionIntercept* FShared;
};

}  // namespace ovry
