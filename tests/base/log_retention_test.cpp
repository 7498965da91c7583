#include <kavora/base/LogRetention.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace kavora::base;

namespace fs = std::filesystem;

namespace {

std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets a file's last write to `minutes` after a fixed instant.
void WrittenAt(const fs::path& file, int minutes) {
  fs::last_write_time(file, fs::file_time_type(std::chrono::hours(24 * 365 * 50)) + std::chrono::minutes(minutes));
}

// The log files of five starts, listed out of order but written in the order
// their names sort, and a few files that are not the logger's.
class LogRetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path("log_retention_test") / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "log_2020-01-01T00_00_00.txt");  // a directory of that name stays
    for (const char* name : {"log_2026-01-05T09_30_00.txt", "log_2025-12-31T23_59_59.txt", "log_2026-01-05T09_30_01.txt",
                             "log_2024-06-01T12_00_00.txt", "log_2026-02-01T08_00_00.txt", "notes.txt",
                             "log_2019-01-01T00_00_00.txt.gz", "log_2019-1-01T00_00_00.txt"}) {
      std::ofstream(dir_ / name) << "x\n";
    }
    int minute = 0;
    for (const char* name : {"log_2024-06-01T12_00_00.txt", "log_2025-12-31T23_59_59.txt", "log_2026-01-05T09_30_00.txt",
                             "log_2026-01-05T09_30_01.txt", "log_2026-02-01T08_00_00.txt"}) {
      WrittenAt(dir_ / name, ++minute);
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
  const auto result = log_retention::KeepNewest(dir_, 2, current);
  EXPECT_EQ(result.removed, (std::vector<std::string>{"log_2025-12-31T23_59_59.txt", "log_2026-01-05T09_30_00.txt",
                                                       "log_2026-01-05T09_30_01.txt"}));
  EXPECT_TRUE(fs::exists(dir_ / current));
  EXPECT_TRUE(fs::exists(dir_ / "log_2026-02-01T08_00_00.txt"));
}

TEST(LogRetention, AMissingDirectoryIsReported) {
  const auto result = log_retention::KeepNewest("no_such_log_directory", 3, "");
  EXPECT_TRUE(result.removed.empty());
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_NE(result.errors[0].find("no_such_log_directory: "), std::string::npos);
}

// Names hold local times: after a time-zone change, a fall-back or a clock
// stepped back, a newer start can have the name that sorts first. The files
// kept are the ones written last.
TEST(LogRetention, AgeIsTheTimeWrittenNotTheName) {
  struct Case {
    const char* what;
    // Names in the order the starts came, and the file that is written now.
    std::vector<std::string> started;
    int keep;
    std::vector<std::string> removed;
  };
  const std::vector<Case> cases = {
      {"time zone moved west",
       {"log_2026-03-01T12_00_00.txt", "log_2026-03-01T13_00_00.txt", "log_2026-03-01T07_30_00.txt",
        "log_2026-03-01T07_45_00.txt"},
       2,
       {"log_2026-03-01T12_00_00.txt", "log_2026-03-01T13_00_00.txt"}},
      {"daylight-saving fall-back",
       {"log_2026-10-25T02_40_00.txt", "log_2026-10-25T02_10_00.txt", "log_2026-10-25T02_20_00.txt"},
       2,
       {"log_2026-10-25T02_40_00.txt"}},
      {"same instant: by name",
       {"log_2026-01-01T00_00_02.txt", "log_2026-01-01T00_00_01.txt", "log_2026-01-01T00_00_03.txt"},
       2,
       {"log_2026-01-01T00_00_01.txt"}},
  };
  const fs::path dir = "log_retention_test/age";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    fs::create_directories(dir);
    const bool sameInstant = std::string(c.what).starts_with("same");
    for (std::size_t i = 0; i < c.started.size(); ++i) {
      std::ofstream(dir / c.started[i]) << "x\n";
      WrittenAt(dir / c.started[i], sameInstant ? 0 : static_cast<int>(i));
    }
    const auto result = log_retention::KeepNewest(dir, c.keep, c.started.back());
    EXPECT_EQ(result.removed, c.removed);
    EXPECT_TRUE(result.errors.empty());
  }
  fs::remove_all(dir);
}
