/*
 * Checks which log files KeepNewest deletes from a directory and what it reports. The fixture
 * writes five names of the logger's shape and several near misses into a fresh directory for each
 * test, and the tests compare the returned lists with the files that are left. The expected age
 * follows the time in the name, as the files themselves are all written moments apart.
 */
#include <kavora/base/LogRetention.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace kavora::base;

namespace fs = std::filesystem;

namespace {

// Directory iteration has no fixed order, so the names are sorted to be comparable with a literal
// list.
std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The log files of five starts, written out of order, and a few files that
// are not the logger's.
class LogRetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named after the running test, and emptied first in case an earlier run left something
    // behind.
    dir_ = fs::path("log_retention_test") / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "log_2020-01-01T00_00_00.txt");  // a directory of that name stays
    for (const char* name : {"log_2026-01-05T09_30_00.txt", "log_2025-12-31T23_59_59.txt", "log_2026-01-05T09_30_01.txt",
                             "log_2024-06-01T12_00_00.txt", "log_2026-02-01T08_00_00.txt", "notes.txt",
                             "log_2019-01-01T00_00_00.txt.gz", "log_2019-1-01T00_00_00.txt"}) {
      std::ofstream(dir_ / name) << "x\n";
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

}  // namespace

TEST_F(LogRetentionTest, RemovesTheOldestBeyondTheCountAndNothingElse) {
  const std::string current = "log_2026-02-01T08_00_00.txt";
  struct Case {
    int keep;
    std::vector<std::string> removed;
  };
  // Applied one after the other to the same directory.
  const std::vector<Case> cases = {
      {0, {}},
      {-3, {}},
      {30, {}},
      {5, {}},
      {3, {"log_2024-06-01T12_00_00.txt", "log_2025-12-31T23_59_59.txt"}},
      {1, {"log_2026-01-05T09_30_00.txt", "log_2026-01-05T09_30_01.txt"}},
  };
  // Counts of 0 and -3 remove nothing, and five files do not exceed 30 or 5. With 3 the two oldest
  // go; with 1 two of the remaining three go, which leaves the current file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    const auto result = log_retention::KeepNewest(dir_, c.keep, current);
    EXPECT_EQ(result.removed, c.removed);
    EXPECT_TRUE(result.errors.empty());
  }
  EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"log_2019-01-01T00_00_00.txt.gz", "log_2019-1-01T00_00_00.txt",
                                                      "log_2020-01-01T00_00_00.txt", current, "notes.txt"}));
}

TEST_F(LogRetentionTest, KeepsTheCurrentFileEvenWhenItIsNotTheNewest) {
  // A clock set back: the file being written sorts first.
  const std::string current = "log_2024-06-01T12_00_00.txt";
  // The current file takes one of the two places and the newest file the other. The three between
  // them are removed, although each is newer by name than the current one.
  const auto result = log_retention::KeepNewest(dir_, 2, current);
  EXPECT_EQ(result.removed, (std::vector<std::string>{"log_2025-12-31T23_59_59.txt", "log_2026-01-05T09_30_00.txt",
                                                       "log_2026-01-05T09_30_01.txt"}));
  EXPECT_TRUE(fs::exists(dir_ / current));
  EXPECT_TRUE(fs::exists(dir_ / "log_2026-02-01T08_00_00.txt"));
}

TEST(LogRetention, AMissingDirectoryIsReported) {
  const auto result = log_retention::KeepNewest("no_such_log_directory", 3, "");
  EXPECT_TRUE(result.removed.empty());
  // ASSERT, because the next line reads the first element.
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_NE(result.errors[0].find("no_such_log_directory: "), std::string::npos);
}
