// CTest starts every test in a process of its own, many within one second, and
// the log file is named after the second its process started: give each test
// process a working directory of its own so that no two share ./log.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <unistd.h>

namespace {

class ProcessWorkDirectory : public ::testing::Environment {
 public:
  void SetUp() override {
    namespace fs = std::filesystem;
    // A death test's child runs in the directory its parent chose.
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return;
    parent_ = fs::current_path();
    own_ = parent_ / ("process-" + std::to_string(::getpid()));
    fs::create_directories(own_);
    fs::current_path(own_);
  }

  void TearDown() override {
    namespace fs = std::filesystem;
    if (own_.empty()) return;
    fs::current_path(parent_);
    // Keep the logs of a failed run for a look.
    if (!::testing::UnitTest::GetInstance()->Failed()) {
      std::error_code ignored;
      fs::remove_all(own_, ignored);
    }
  }

 private:
  std::filesystem::path parent_;
  std::filesystem::path own_;
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new ProcessWorkDirectory);

}  // namespace
