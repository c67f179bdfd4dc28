// The ownership tree and free-notification: owners free what they own once, references to
// components destroyed elsewhere are cleared, loading reaches the whole tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ovry/rtl/Component.h"
#include "ovry/rtl/Exception.h"

namespace ovry {
namespace {

// Records its destruction in a shared log.
class TLogged : public TComponent {
public:
  TLogged(TComponent* AOwner, std::string AName, std::vector<std::string>& ALog) : TComponent(AOwner), FLog(ALog) {
    SetName(std::move(AName));
  }
  ~TLogged() override { FLog.push_back(Name()); }

  int FLoadedCalls = 0;

protected:
  void Loaded() override { ++FLoadedCalls; }

private:
  std::vector<std::string>& FLog;
};

// Holds a reference to a component it does not own, cleared when that one goes away.
class TUser : public TComponent {
public:
  using TComponent::TComponent;
  TComponent* FServer = nullptr;
  int FRemovals = 0;

  void SetServer(TComponent* AServer) {
    if (FServer != nullptr) {
      RemoveFreeNotification(FServer);
    }
    FServer = AServer;
    if (FServer != nullptr) {
      FreeNotification(FServer);
    }
  }

protected:
  void Notification(TComponent* AComponent, TOperation AOperation) override {
    TComponent::Notification(AComponent, AOperation);
    if (AOperation == TOperation::opRemove && AComponent == FServer) {
      FServer = nullptr;
      ++FRemovals;
    }
  }
};

TEST(Component, AnOwnerFreesEachOwnedComponentOnce) {
  std::vector<std::string> log;
  {
    TLogged root(nullptr, "root", log);
    auto* a = new TLogged(&root, "a", log);
    new TLogged(a, "a1", log);
    new TLogged(&root, "b", log);
    auto* c = new TLogged(&root, "c", log);
    EXPECT_EQ(root.ComponentCount(), 3);
    EXPECT_EQ(root.Components(0), a);
    EXPECT_EQ(a->Owner(), &root);

    delete c;  // freed elsewhere: its owner forgets it
    EXPECT_EQ(root.ComponentCount(), 2);
    EXPECT_EQ(log, (std::vector<std::string>{"c"}));
    EXPECT_THROW(root.Components(2), EListError);
    EXPECT_THROW(root.Components(-1), EListError);
  }
  // Each once: an owner's own destructor body runs first, then it frees its components, the
  // last inserted first, each of them freeing its own.
  EXPECT_EQ(log, (std::vector<std::string>{"c", "root", "b", "a", "a1"}));
}

TEST(Component, OwnershipMovesWithInsertAndEndsWithRemove) {
  std::vector<std::string> log;
  TLogged first(nullptr, "first", log);
  TLogged second(nullptr, "second", log);
  auto* child = new TLogged(&first, "child", log);
  second.InsertComponent(child);
  EXPECT_EQ(child->Owner(), &second);
  EXPECT_EQ(first.ComponentCount(), 0);
  second.RemoveComponent(child);
  EXPECT_EQ(child->Owner(), nullptr);
  EXPECT_EQ(second.ComponentCount(), 0);
  delete child;  // no owner any more: its creator frees it
  EXPECT_EQ(log, (std::vector<std::string>{"child"}));
}

TEST(Component, DestroyingAReferencedComponentClearsTheReference) {
  TUser user;
  auto* server = new TComponent;
  user.SetServer(server);
  delete server;
  EXPECT_EQ(user.FServer, nullptr);
  EXPECT_EQ(user.FRemovals, 1);

  // A component owned by the same owner, destroyed by the owner.
  {
    TComponent owner;
    auto* sibling = new TComponent(&owner);
    user.SetServer(sibling);
  }
  EXPECT_EQ(user.FServer, nullptr);
  EXPECT_EQ(user.FRemovals, 2);

  // After RemoveFreeNotification nothing is told any more.
  auto* other = new TComponent;
  user.SetServer(other);
  user.SetServer(nullptr);
  delete other;
  EXPECT_EQ(user.FRemovals, 2);
}

TEST(Component, DestroyingTheReferencingSideFirstLeavesNoDanglingLink) {
  TComponent server;
  {
    TUser first;
    TUser second;
    first.SetServer(&server);
    second.SetServer(&server);
  }
  // Both users are gone; destroying the server must not notify them (ASan would catch it).
  auto* late = new TUser;
  late->SetServer(&server);
  delete late;
}

TEST(Component, LoadingBracketReachesTheWholeTree) {
  std::vector<std::string> log;
  TLogged root(nullptr, "root", log);
  auto* child = new TLogged(&root, "child", log);
  root.BeginLoading();
  EXPECT_TRUE(root.ComponentState() & csLoading);
  EXPECT_TRUE(child->ComponentState() & csLoading);
  root.EndLoading();
  EXPECT_FALSE(child->ComponentState() & csLoading);
  EXPECT_EQ(root.FLoadedCalls, 1);
  EXPECT_EQ(child->FLoadedCalls, 1);
}

TEST(Persistent, AssignWithoutAKnownClassRaisesConvertError) {
  TComponent a;
  TComponent b;
  try {
    a.Assign(&b);
    FAIL() << "assigned";
  } catch (const EConvertError& E) {
    EXPECT_EQ(E.Message(), "Cannot assign a TComponent to a TComponent");
  }
  EXPECT_THROW(a.Assign(nullptr), EConvertError);
}

}  // namespace
}  // namespace ovry
