/*
 * Checks how a component reports progress and status to its event handlers. Work is bracketed by
 * BeginWork and EndWork for each mode, with DoWork adding to a running total in between, and a
 * component may pass all of this to a work target. The tests turn events into lines of text and
 * compare the whole list, so a missing, extra or misplaced event shows up. Object lifetime matters
 * as well: a destroyed target or handler must be forgotten by those that refer to it. Status texts
 * come from a replaceable, program-wide string table.
 */
#include "ovry/platform/OvComponent.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ovry/rtl/Exception.h"
#include "ovry/rtl/ResourceString.h"

namespace ovry {
namespace {

// Records every work event of one component as a line of text.
struct TWorkLog {
  std::vector<std::string> Lines;

  // The handlers capture this log by address, so it must stay in place for as long as the
  // component can still fire work events.
  void Attach(TOvComponent& AComponent) {
    AComponent.OnWorkBegin = [this](TObject* ASender, TWorkMode AMode, int64_t AMax) {
      Add(ASender, "begin", AMode, AMax);
    };
    AComponent.OnWork = [this](TObject* ASender, TWorkMode AMode, int64_t ACount) {
      Add(ASender, "work", AMode, ACount);
    };
    // An end event has no number; -1 tells Add to leave it out. Zero is a real value and is
    // printed, as in "begin write 0".
    AComponent.OnWorkEnd = [this](TObject* ASender, TWorkMode AMode) { Add(ASender, "end", AMode, -1); };
  }

  void Add(TObject* ASender, const char* AWhat, TWorkMode AMode, int64_t AValue) {
    // The cast is unchecked and relies on the sender being a component, which holds because Attach
    // takes nothing else.
    std::string line = static_cast<TComponent*>(ASender)->Name() + " " + AWhat +
                       (AMode == TWorkMode::wkRead ? " read" : " write");
    if (AValue >= 0) {
      line += " " + std::to_string(AValue);
    }
    Lines.push_back(line);
  }
};

TEST(OvComponent, NestedWorkFiresOnceWithARunningTotal) {
  TOvComponent component;
  component.SetName("c");
  TWorkLog log;
  log.Attach(component);
  component.DoWork(TWorkMode::wkRead, 5);  // outside a bracket: nothing
  // The outermost bracket sets the maximum, so 100 is reported and the nested 7 is dropped. The
  // total runs on through the nesting: 10, then 10 + 20 = 30.
  component.BeginWork(TWorkMode::wkRead, 100);
  component.DoWork(TWorkMode::wkRead, 10);
  component.BeginWork(TWorkMode::wkRead, 7);  // nested: no second begin
  component.DoWork(TWorkMode::wkRead, 20);
  // Write work has its own nesting and total, so it begins, counts 3 and ends while the read
  // brackets stay open.
  component.BeginWork(TWorkMode::wkWrite);
  component.DoWork(TWorkMode::wkWrite, 3);
  component.EndWork(TWorkMode::wkWrite);
  // This closes only the inner bracket and fires nothing; the next call closes the outer one and
  // fires the single end event.
  component.EndWork(TWorkMode::wkRead);
  component.EndWork(TWorkMode::wkRead);
  component.EndWork(TWorkMode::wkRead);  // unmatched: ignored
  EXPECT_EQ(log.Lines, (std::vector<std::string>{"c begin read 100", "c work read 10", "c work read 30",
                                                  "c begin write 0", "c work write 3", "c end write",
                                                  "c end read"}));
}

TEST(OvComponent, WorkGoesToTheTargetUntilTheTargetIsDestroyed) {
  TOvComponent handler;
  handler.SetName("handler");
  TWorkLog handlerLog;
  handlerLog.Attach(handler);
  auto connection = std::make_unique<TOvComponent>();
  connection->SetName("connection");
  TWorkLog connectionLog;
  connectionLog.Attach(*connection);

  // From here the handler's calls fire the target's events with the target as sender, which is why
  // the lines start with "connection".
  handler.SetWorkTarget(connection.get());
  EXPECT_EQ(handler.WorkTarget(), connection.get());
  handler.BeginWork(TWorkMode::wkWrite, 4);
  handler.DoWork(TWorkMode::wkWrite, 4);
  handler.EndWork(TWorkMode::wkWrite);
  EXPECT_TRUE(handlerLog.Lines.empty());
  EXPECT_EQ(connectionLog.Lines,
            (std::vector<std::string>{"connection begin write 4", "connection work write 4", "connection end write"}));

  // Destroying the target must clear the handler's pointer to it, or the BeginWork below would
  // call into freed memory.
  connection.reset();
  EXPECT_EQ(handler.WorkTarget(), nullptr);
  handler.BeginWork(TWorkMode::wkRead, 1);  // no dangling call: handled here now
  EXPECT_EQ(handlerLog.Lines, (std::vector<std::string>{"handler begin read 1"}));
}

TEST(OvComponent, ClearingATargetKeepsOtherFreeNotifications) {
  // A connection that references its handler and is the handler's work target: clearing the work
  // target must not stop the connection from hearing of the handler's destruction.
  struct TConnection : TOvComponent {
    TComponent* FHandler = nullptr;
    void Notification(TComponent* AComponent, TOperation AOperation) override {
      if (AOperation == TOperation::opRemove && AComponent == FHandler) {
        FHandler = nullptr;
      }
      // Passing the call on keeps the base class's own handling working beside this override.
      TOvComponent::Notification(AComponent, AOperation);
    }
  };
  TConnection connection;
  auto handler = std::make_unique<TOvComponent>();
  connection.FHandler = handler.get();
  // This asks for notice of the handler's end separately from the work target link, and that
  // request has to survive the two SetWorkTarget calls.
  connection.FreeNotification(handler.get());
  handler->SetWorkTarget(&connection);
  handler->SetWorkTarget(nullptr);
  handler.reset();
  EXPECT_EQ(connection.FHandler, nullptr);
}

TEST(OvComponent, StatusCarriesTheTextFromTheMessageTable) {
  TOvComponent component;
  std::vector<std::string> texts;
  component.DoStatus(TOvStatus::ostConnected);  // no handler: nothing happens
  component.OnStatus = [&](TObject* ASender, TOvStatus AStatus, const std::string& AText) {
    EXPECT_EQ(ASender, &component);
    // The number is the enum's own value, so the expected texts also fix the order of the states
    // from 0 to 4.
    texts.push_back(std::to_string(static_cast<int>(AStatus)) + " " + AText);
  };
  component.DoStatus(TOvStatus::ostResolving, {"example.org"});
  component.DoStatus(TOvStatus::ostConnecting, {"127.0.0.1"});
  component.DoStatus(TOvStatus::ostConnected);
  component.DoStatus(TOvStatus::ostDisconnecting);
  component.DoStatus(TOvStatus::ostDisconnected);
  EXPECT_EQ(texts, (std::vector<std::string>{"0 Resolving hostname example.org.", "1 Connecting to 127.0.0.1.",
                                              "2 Connected.", "3 Disconnecting.", "4 Not connected."}));
  // The text has a %s for the host name, and formatting it without an argument raises.
  EXPECT_THROW(component.DoStatus(TOvStatus::ostResolving), EConvertError);  // the host is missing

  SetResourceStrings({{"RSStatusConnected", "Verbunden."}});
  texts.clear();
  component.DoStatus(TOvStatus::ostConnected);
  // The strings are shared by the whole program, so the built-in ones are put back before later
  // tests read them.
  SetResourceStrings({});
  EXPECT_EQ(texts, (std::vector<std::string>{"2 Verbunden."}));
  EXPECT_EQ(StatusText(TOvStatus::ostResolving), "Resolving hostname %s.");
}

TEST(OvComponent, LoadingStateFollowsTheHost) {
  TOvBaseComponent component;
  EXPECT_FALSE(component.GetIsDesignTime());
  EXPECT_FALSE(component.GetIsLoading());
  component.BeginLoading();
  EXPECT_TRUE(component.GetIsLoading());
  component.EndLoading();
  EXPECT_FALSE(component.GetIsLoading());
}

}  // namespace
}  // namespace ovry
