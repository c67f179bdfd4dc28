// The message table: translations installed at run time, a bad translation falling back, and
// readers on other threads while the table is replaced.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ovry/rtl/Exception.h"
#include "ovry/rtl/ResourceString.h"

namespace ovry {
namespace {

// Exercises LoadResString and LoadResFormat against the process-wide table that SetResourceStrings
// replaces as a whole. Each constant pairs a key with a built-in text, which is used when the
// table has no entry for that key. The last test reads from several threads while the main one
// keeps swapping tables.
constexpr TResourceString RSTestGreeting{"RSTestGreeting", "Hello"};
constexpr TResourceString RSTestCount{"RSTestCount", "%d items in %s"};

class ResourceStrings : public testing::Test {
protected:
  // The table outlives a test, so it is emptied here, even after a failed assertion, to keep
  // translations out of the next test.
  void TearDown() override { SetResourceStrings({}); }
};

TEST_F(ResourceStrings, TranslationsReplaceAndRestoreTheBuiltInTexts) {
  EXPECT_EQ(LoadResString(RSTestGreeting), "Hello");
  SetResourceStrings({{"RSTestGreeting", "Hallo"}, {"RSTestCount", "%1:s enthält %0:d Einträge"}});
  EXPECT_EQ(LoadResString(RSTestGreeting), "Hallo");
  EXPECT_EQ(LoadResFormat(RSTestCount, {3, "Liste"}), "Liste enthält 3 Einträge");
  SetResourceStrings({{"RSTestCount", "%d Einträge"}});  // replaces the whole table
  EXPECT_EQ(LoadResString(RSTestGreeting), "Hello");
  SetResourceStrings({});
  EXPECT_EQ(LoadResFormat(RSTestCount, {3, "list"}), "3 items in list");
}

TEST_F(ResourceStrings, ABadTranslationFallsBackButABadCallStillRaises) {
  SetResourceStrings({{"RSTestCount", "%s items in %d"}});  // specifiers swapped
  EXPECT_EQ(LoadResFormat(RSTestCount, {3, "list"}), "3 items in list");
  // "three" suits the translated %s, but "list" then fails %d; the built-in text refuses "three"
  // for its %d. With both texts unusable the error reaches the caller.
  EXPECT_THROW(LoadResFormat(RSTestCount, {"three", "list"}), EConvertError);
}

TEST_F(ResourceStrings, ReadersSeeWholeTablesWhileAnotherThreadReplacesThem) {
  constexpr int Readers = 4;
  constexpr int Rounds = 2000;
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < Readers; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < Rounds * 10 && !stop.load(); ++i) {
        const std::string greeting = LoadResString(RSTestGreeting);
        if (greeting != "Hello" && greeting != "Hallo" && greeting != "Bonjour") {
          unexpected.fetch_add(1);
        }
        const std::string count = LoadResFormat(RSTestCount, {i, "x"});
        // Every version of the text prints i through %d, so its digits must appear whichever table
        // was read.
        if (count.find(std::to_string(i)) == std::string::npos) {
          unexpected.fetch_add(1);
        }
      }
    });
  }
  for (int i = 0; i < Rounds; ++i) {
    switch (i % 3) {
      case 0:
        SetResourceStrings({{"RSTestGreeting", "Hallo"}, {"RSTestCount", "%d Einträge in %s"}});
        break;
      case 1:
        SetResourceStrings({{"RSTestGreeting", "Bonjour"}, {"RSTestCount", "%d éléments dans %s"}});
        break;
      default:
        SetResourceStrings({});
    }
  }
  stop.store(true);
  // The readers use this function's locals by reference, so they must be joined before it returns.
  for (auto& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(unexpected.load(), 0);
}

}  // namespace
}  // namespace ovry
