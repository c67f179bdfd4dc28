// Tests of the intercept chain: the order in which links see data and notifications, replacing
// data on the way, refusing loops, and clearing a link that is destroyed.
#include "ovry/intercepts/OvIntercept.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ovry {
namespace {

// Two linked intercepts, A (outer, held by the I/O handler) and B (inner, nearer the wire), that
// record every call in one log.
class InterceptChain : public ::testing::Test {
protected:
  // Both links get the same handlers, and an entry is told apart by the name of its sender. A test
  // may replace a handler, after which that link no longer records that event.
  void SetUp() override {
    A.SetName("A");
    B.SetName("B");
    A.SetIntercept(&B);
    for (TOvConnectionIntercept* link : {&A, &B}) {
      link->OnConnect = [this](TOvConnectionIntercept* ASender) { Log.push_back(ASender->Name() + ".connect"); };
      link->OnDisconnect = [this](TOvConnectionIntercept* ASender) { Log.push_back(ASender->Name() + ".disconnect"); };
      link->OnSend = [this](TOvConnectionIntercept* ASender, TOvBytes& ABuffer) {
        Log.push_back(ASender->Name() + ".send " + std::string(ABuffer.begin(), ABuffer.end()));
      };
      link->OnReceive = [this](TOvConnectionIntercept* ASender, TOvBytes& ABuffer) {
        Log.push_back(ASender->Name() + ".receive " + std::string(ABuffer.begin(), ABuffer.end()));
      };
    }
  }

  // B is destroyed before A, because members go in reverse order, so A must drop its reference
  // when B goes.
  TOvConnectionIntercept A;
  TOvConnectionIntercept B;
  std::vector<std::string> Log;
};

TEST_F(InterceptChain, LinksSeeCallsInChainOrder) {
  TComponent connection;
  A.Connect(&connection);
  EXPECT_EQ(A.Connection(), &connection);
  EXPECT_EQ(B.Connection(), &connection);
  TOvBytes out{'x'};
  A.Send(out);
  TOvBytes in{'y'};
  A.Receive(in);
  A.Disconnect();
  // Connect and send run from A to B, receive and disconnect from B back to A.
  EXPECT_EQ(Log, (std::vector<std::string>{"A.connect", "B.connect", "A.send x", "B.send x", "B.receive y",
                                           "A.receive y", "B.disconnect", "A.disconnect"}));
  EXPECT_EQ(A.Connection(), nullptr);
  EXPECT_EQ(B.Connection(), nullptr);
  // Nothing here sets this, so true is the value a link starts with.
  EXPECT_TRUE(A.IsClient());
}

TEST_F(InterceptChain, ALinkMayReplaceTheBytesOnTheirWay) {
  // Takes the place of the recording handler from SetUp, so only B's entry appears in the log.
  A.OnSend = [](TOvConnectionIntercept*, TOvBytes& ABuffer) {
    TOvBytes doubled;
    for (uint8_t b : ABuffer) {
      doubled.insert(doubled.end(), {b, b});
    }
    ABuffer = doubled;
  };
  TOvBytes out{'a', 'b'};
  A.Send(out);
  EXPECT_EQ(Log, (std::vector<std::string>{"B.send aabb"}));
  // The links share the caller's buffer, so the caller sees the doubled bytes too.
  EXPECT_EQ(out, (TOvBytes{'a', 'a', 'b', 'b'}));

  B.OnReceive = [](TOvConnectionIntercept*, TOvBytes& ABuffer) { ABuffer.clear(); };
  TOvBytes in{'z'};
  A.Receive(in);
  // A is still called when B has emptied the buffer; nothing follows the space.
  EXPECT_EQ(Log.back(), "A.receive ");
}

TEST_F(InterceptChain, LoopsAreRefusedAndLeaveTheChainUnchanged) {
  try {
    A.SetIntercept(&A);
    FAIL() << "a link to itself was accepted";
  } catch (const EOvInterceptCircularLink& e) {
    EXPECT_EQ(e.Message(), "TOvConnectionIntercept: Circular links are not allowed");
  }
  // The check must look beyond the next link: this would close the loop A, B, A, and the one with
  // c below runs through three links.
  EXPECT_THROW(B.SetIntercept(&A), EOvInterceptCircularLink);
  TOvConnectionIntercept c;
  B.SetIntercept(&c);
  EXPECT_THROW(c.SetIntercept(&A), EOvInterceptCircularLink);
  // The refused calls must leave all three references as they were.
  EXPECT_EQ(A.Intercept(), &B);
  EXPECT_EQ(B.Intercept(), &c);
  EXPECT_EQ(c.Intercept(), nullptr);
  // Lets go of c, which is local to this test and is destroyed before the fixture's links.
  B.SetIntercept(nullptr);
}

TEST(InterceptLink, DestroyingTheNextLinkClearsTheReference) {
  TOvConnectionIntercept outer;
  {
    TOvConnectionIntercept inner;
    outer.SetIntercept(&inner);
    auto other = std::make_unique<TOvConnectionIntercept>();
    outer.SetIntercept(other.get());  // the old link is released: its destruction is not reported
    outer.SetIntercept(&inner);
    // Outer already points to inner again, so the end of a link it has left must not clear the
    // current reference.
    other.reset();
    EXPECT_EQ(outer.Intercept(), &inner);
  }
  // Inner went out of scope while still linked, and without the clearing outer would keep a
  // dangling pointer that the Send below would use.
  EXPECT_EQ(outer.Intercept(), nullptr);
  TOvBytes bytes{'q'};
  outer.Send(bytes);  // a chain of one link still works
  EXPECT_EQ(bytes, TOvBytes{'q'});
}

class CountingServerIntercept : public TOvServerIntercept {
public:
  void Init() override { Initialised = true; }
  // Connects the new link before handing it over, so the caller receives it ready for use and owns
  // it.
  std::unique_ptr<TOvConnectionIntercept> Accept(TComponent* AConnection) override {
    auto intercept = std::make_unique<TOvConnectionIntercept>();
    intercept->Connect(AConnection);
    return intercept;
  }
  bool Initialised = false;
};

TEST(ServerIntercept, GivesEachConnectionItsOwnIntercept) {
  CountingServerIntercept server;
  server.Init();
  TComponent first;
  TComponent second;
  auto a = server.Accept(&first);
  auto b = server.Accept(&second);
  EXPECT_TRUE(server.Initialised);
  // A shared link could hold only one of the two connections, so the objects must differ.
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->Connection(), &first);
  EXPECT_EQ(b->Connection(), &second);
}

}  // namespace
}  // namespace ovry
