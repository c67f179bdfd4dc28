// Tests of the process-wide I/O handler class registry.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/ScriptedIOHandler.h"

namespace ovry {
namespace {

using test::TScriptedIOHandler;

// Common base of the next two classes but not of TStranger, so a request for it can be met by a
// derived class. It is not registered itself.
class TFamilyBase : public TScriptedIOHandler {
public:
  using TScriptedIOHandler::TScriptedIOHandler;
};
class TFamilyFirst : public TFamilyBase {
public:
  using TFamilyBase::TFamilyBase;
};
class TFamilySecond : public TFamilyBase {
public:
  using TFamilyBase::TFamilyBase;
};
class TStranger : public TScriptedIOHandler {
public:
  using TScriptedIOHandler::TScriptedIOHandler;
};
// Must stay out of every RegisterIOHandler call: the registry is shared by the whole process, and
// the test below relies on finding no match.
class TNeverRegistered : public TScriptedIOHandler {
public:
  using TScriptedIOHandler::TScriptedIOHandler;
};

// Each N makes a distinct class with a registry entry of its own: 100 serves the default-class
// test, 0 to 7 the threads.
template <int N>
class TNumbered : public TScriptedIOHandler {
public:
  using TScriptedIOHandler::TScriptedIOHandler;
};

TEST(IOHandlerRegistry, MakesTheMostRecentlyRegisteredMatchingClass) {
  TOvIOHandler::RegisterIOHandler(TOvIOHandlerClass::Of<TFamilyFirst>());
  TOvIOHandler::RegisterIOHandler(TOvIOHandlerClass::Of<TStranger>());
  TOvIOHandler::RegisterIOHandler(TOvIOHandlerClass::Of<TFamilySecond>());
  // Registering again must not move the class to the front, or the request for TFamilyBase below
  // would yield TFamilyFirst instead of TFamilySecond.
  TOvIOHandler::RegisterIOHandler(TOvIOHandlerClass::Of<TFamilyFirst>());  // already there: no change

  std::unique_ptr<TOvIOHandler> family(TOvIOHandler::TryMakeIOHandler(TOvIOHandlerClass::Of<TFamilyBase>()));
  EXPECT_EQ(family->ClassName(), "TFamilySecond");
  std::unique_ptr<TOvIOHandler> exact(TOvIOHandler::MakeIOHandler(TOvIOHandlerClass::Of<TFamilyFirst>()));
  EXPECT_EQ(exact->ClassName(), "TFamilyFirst");
  std::unique_ptr<TOvIOHandler> stranger(TOvIOHandler::MakeIOHandler(TOvIOHandlerClass::Of<TStranger>()));
  EXPECT_EQ(stranger->ClassName(), "TStranger");

  // Without a match TryMakeIOHandler returns null, while MakeIOHandler raises an error naming the
  // class asked for.
  EXPECT_EQ(TOvIOHandler::TryMakeIOHandler(TOvIOHandlerClass::Of<TNeverRegistered>()), nullptr);
  try {
    TOvIOHandler::MakeIOHandler(TOvIOHandlerClass::Of<TNeverRegistered>());
    FAIL() << "no error";
  } catch (const EOvException& e) {
    EXPECT_EQ(e.Message(), "No IOHandler of type TNeverRegistered is installed.");
  }
}

TEST(IOHandlerRegistry, TheDefaultClassIsMadeForAnOwner) {
  // The default is process-wide, so it is put back at the end for other tests. If there was none,
  // TNumbered<100> remains the default.
  const TOvIOHandlerClass* saved = TOvIOHandler::DefaultClass();  // the library's own, if linked in
  TOvIOHandler::SetDefaultClass(TOvIOHandlerClass::Of<TNumbered<100>>());
  EXPECT_EQ(TOvIOHandler::DefaultClass(), TOvIOHandlerClass::Of<TNumbered<100>>());
  TComponent owner;
  // The handler belongs to the owner component, so it is held by a plain pointer and not deleted
  // here.
  TOvIOHandler* handler = TOvIOHandler::MakeDefaultIOHandler(&owner);
  EXPECT_EQ(handler->ClassName(), "TNumbered<100>");
  EXPECT_EQ(handler->Owner(), &owner);
  EXPECT_EQ(owner.ComponentCount(), 1);
  // SetDefaultClass registered it as well.
  std::unique_ptr<TOvIOHandler> made(TOvIOHandler::MakeIOHandler(TOvIOHandlerClass::Of<TNumbered<100>>()));
  EXPECT_NE(made, nullptr);
  if (saved != nullptr) {
    TOvIOHandler::SetDefaultClass(saved);
  }
}

template <int... N>
void RegisterAndMakeConcurrently(std::integer_sequence<int, N...>) {
  std::atomic<int> made{0};
  // Holds the threads back until all have been started, so that their registrations overlap.
  // Without it the first could finish before the last begins.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  (threads.emplace_back([&] {
     while (!go.load()) {
       std::this_thread::yield();
     }
     const TOvIOHandlerClass* handlerClass = TOvIOHandlerClass::Of<TNumbered<N>>();
     TOvIOHandler::RegisterIOHandler(handlerClass);
     std::unique_ptr<TOvIOHandler> handler(TOvIOHandler::TryMakeIOHandler(handlerClass));
     // Checking the class as well as for null catches a race that hands a thread another thread's
     // class. The count reaches 8 only if every thread got its own.
     if (handler != nullptr && handlerClass->IsInstance(handler.get())) {
       ++made;
     }
   }),
   ...);
  go = true;
  for (auto& thread : threads) {
    // The threads use this function's locals by reference, so all must end before it returns and
    // before the count is read.
    thread.join();
  }
  EXPECT_EQ(made.load(), int(sizeof...(N)));
}

TEST(IOHandlerRegistry, FirstUseAndRegistrationFromManyThreads) {
  RegisterAndMakeConcurrently(std::make_integer_sequence<int, 8>{});
}

}  // namespace
}  // namespace ovry
