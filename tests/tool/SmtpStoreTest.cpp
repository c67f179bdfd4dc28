// The SMTP message store on real files: complete messages under names the store makes, nothing
// left of messages that are not committed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SmtpStore.h"
#include "ovry/rtl/Exception.h"
#include "tests/support/TempDir.h"

namespace ovry::tool {
namespace {

namespace fs = std::filesystem;

// The iterator skips only "." and "..", so the store's hidden temporary files are counted too.
std::vector<std::string> FilesIn(const std::string& ADirectory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(ADirectory)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

std::string ReadFile(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SmtpStore, CommitStoresExactlyTheBytesUnderANewName) {
  test::TTempDir dir;
  TSmtpStore store(dir.Path());
  std::string data;
  // The store takes raw bytes: NUL, CR and LF must come back unchanged.
  for (int i = 0; i < 256; ++i) {
    data += static_cast<char>(i);
  }
  data += std::string(200 * 1024, 'x');  // several pieces on their way to the disk
  auto message = store.Begin();
  message->Append(data.substr(0, 1000));
  message->Append(data.substr(1000));
  // 256 + 204800 = 205056 bytes, counted before Commit.
  EXPECT_EQ(message->Size(), static_cast<int64_t>(data.size()));
  const std::string name = message->Commit();
  // Destroying a message after Commit must leave its file alone; the checks below would miss it
  // otherwise.
  message.reset();

  EXPECT_EQ(FilesIn(dir.Path()), std::vector<std::string>{name});
  EXPECT_EQ(ReadFile(dir.File(name)), data);
  EXPECT_EQ(name.substr(name.size() - 4), ".eml");
  EXPECT_EQ(name.find('/'), std::string::npos);
}

TEST(SmtpStore, AMessageThatIsNotCommittedLeavesNoFile) {
  test::TTempDir dir;
  TSmtpStore store(dir.Path());
  {
    // The message goes out of scope without Commit, and its destructor has to remove the file.
    auto message = store.Begin();
    message->Append("half a message");
    EXPECT_EQ(FilesIn(dir.Path()).size(), 1u);  // the hidden temporary file
  }
  EXPECT_TRUE(FilesIn(dir.Path()).empty());
}

// Temporary files older than a day were left by a process that ended during a message; younger
// ones may belong to a store that still runs, and nothing else is touched.
TEST(SmtpStore, RemovesOnlyTemporaryFilesOlderThanADayAtStart) {
  test::TTempDir dir;
  const auto twoDaysAgo = fs::file_time_type::clock::now() - std::chrono::hours(48);
  // Only .tmp-old meets each condition for removal: the prefix, the age and being a regular file.
  // Each other entry fails exactly one of them.
  for (const char* name : {".tmp-old", ".tmp-new", "old.eml", ".tmp-old-dir"}) {
    if (std::string(name) == ".tmp-old-dir") {
      fs::create_directory(dir.File(name));
    } else {
      std::ofstream(dir.File(name)) << "x";
    }
    // The time is set after the content is written, since writing would make the file young again.
    if (std::string(name) != ".tmp-new") {
      fs::last_write_time(dir.File(name), twoDaysAgo);
    }
  }
  // The removal happens in the constructor, so the entries have to exist before this line.
  TSmtpStore store(dir.Path());
  const std::vector<std::string> left = FilesIn(dir.Path());
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()),
            (std::set<std::string>{".tmp-new", "old.eml", ".tmp-old-dir"}));
}

TEST(SmtpStore, RefusesWhatIsNoDirectory) {
  test::TTempDir dir;
  std::ofstream(dir.File("plain")) << "x";
  // The constructor itself throws, so a wrong path is found before the first message arrives.
  EXPECT_THROW(TSmtpStore(dir.File("plain")), Exception);
  EXPECT_THROW(TSmtpStore(dir.File("missing")), Exception);
}

TEST(SmtpStore, MessagesFromManyThreadsGetDistinctNames) {
  test::TTempDir dir;
  TSmtpStore store(dir.Path());
  constexpr int Threads = 8;
  constexpr int PerThread = 25;
  // The outer vector gets its full size before the threads start. Each thread then appends to its
  // own element only, which needs no lock.
  std::vector<std::vector<std::string>> names(Threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < PerThread; ++i) {
        auto message = store.Begin();
        message->Append(std::to_string(t) + "/" + std::to_string(i));
        names[t].push_back(message->Commit());
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::set<std::string> distinct;
  for (int t = 0; t < Threads; ++t) {
    for (int i = 0; i < PerThread; ++i) {
      distinct.insert(names[t][i]);
      // The text names its writer, so a file written by two messages would show the wrong content
      // for one of them.
      EXPECT_EQ(ReadFile(dir.File(names[t][i])), std::to_string(t) + "/" + std::to_string(i));
    }
  }
  EXPECT_EQ(distinct.size(), size_t(Threads * PerThread));
  // 8 * 25 = 200 files, with no temporary file left among them.
  EXPECT_EQ(FilesIn(dir.Path()).size(), size_t(Threads * PerThread));
}

}  // namespace
}  // namespace ovry::tool
