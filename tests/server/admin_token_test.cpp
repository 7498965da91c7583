/*
 * Checks that LoadOrCreate makes a token when the file is missing, returns the same token on the
 * next call, and throws an error naming the file and the reason when it cannot be read.
 */
#include <kavora/server/AdminToken.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace admin_token = kavora::server::admin_token;

// A file name of each test's own: the tests share one working directory.
class AdminTokenTest : public testing::Test {
 protected:
  // remove_all also clears a directory, which one of the tests creates under this name, and does
  // nothing when the name is free.
  void SetUp() override { fs::remove_all(file_); }
  void TearDown() override { fs::remove_all(file_); }

  const std::string file_ =
      std::string("admin_token_test_") + testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(AdminTokenTest, AMadeTokenIsHexAndReadBackAsItWasMade) {
  bool made = false;
  const std::string token = admin_token::LoadOrCreate(file_, &made);
  EXPECT_TRUE(made);
  ASSERT_EQ(token.size(), admin_token::MadeTokenChars);
  const auto hexDigit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  EXPECT_TRUE(std::all_of(token.begin(), token.end(), hexDigit)) << token;
  EXPECT_FALSE(admin_token::OpenToOthers(file_));
  // `made` is still true from the first call, so the check below also catches a call that leaves
  // it untouched.
  EXPECT_EQ(admin_token::LoadOrCreate(file_, &made), token);
  EXPECT_FALSE(made);
}

TEST_F(AdminTokenTest, AFileThatCannotBeReadIsToldByWordFileAndReason) {
  // A directory cannot be read as a file by any user, whereas a file without read permission would
  // still open for root.
  fs::create_directory(file_);
  try {
    admin_token::LoadOrCreate(file_);
    ADD_FAILURE() << "a directory gave a token";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "read " + file_ + ": Is a directory");
  }
}

}  // namespace
