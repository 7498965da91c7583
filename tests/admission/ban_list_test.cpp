/*
 * Checks that BanList keeps its bans in a file, drops the ended ones and survives bad input. Each
 * test starts without the file, changes a list or writes raw text, then loads it and looks at what
 * List, Matching and the returned problems say. The current time is passed in on each call that
 * needs it, so no test waits for a ban to end.
 */
#include <kavora/admission/BanList.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace kavora::admission;

namespace {

namespace fs = std::filesystem;

constexpr int64_t Now = 1'800'000'000;

class BanListTest : public ::testing::Test {
 protected:
  // Removed before the test as well as after, since a run that was cut off could have left its
  // file behind.
  void SetUp() override { fs::remove(file_); }
  void TearDown() override { fs::remove(file_); }

  // The temporary stream is destroyed at the end of the statement, so the text is on disk before
  // the caller loads it.
  void Write(const std::string& text) const { std::ofstream(file_, std::ios::binary) << text; }

  const std::string file_ = "ban_list_test.json";
};

TEST_F(BanListTest, KeptBansComeBackInAFreshListAndEndedOnesDoNot) {
  {
    BanList bans(file_);
    ASSERT_TRUE(bans.Load(Now).empty());
    // An end of 0 means the ban has no end; otherwise it is over from the end second on. The ban
    // ending at Now + 60 still matches at Now + 59 and no longer at Now + 60.
    bans.Add({"10.0.*", "spam", Now, 0});
    bans.Add({"192.168.1.?", "", Now, Now + 60});
    bans.Add({"10.0.*", "spam again", Now, 0});  // replaces, keeps one
    bans.Add({"172.16.0.1", "short", Now, Now + 1});
    EXPECT_TRUE(bans.Remove("172.16.0.1"));
    EXPECT_FALSE(bans.Remove("172.16.0.1"));
    // Each save left the whole file and nothing beside it.
    for (const auto& entry : fs::directory_iterator(".")) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(file_ + ".")) << entry.path();
    }
  }
  BanList again(file_);
  ASSERT_TRUE(again.Load(Now).empty());
  const auto list = again.List(Now);
  ASSERT_EQ(list.size(), 2U);
  EXPECT_EQ(list[0].reason, "spam again");
  EXPECT_TRUE(again.Matching("10.0.3.4", Now));
  EXPECT_FALSE(again.Matching("10.1.3.4", Now));
  EXPECT_TRUE(again.Matching("192.168.1.7", Now + 59));
  EXPECT_FALSE(again.Matching("192.168.1.7", Now + 60));

  BanList later(file_);
  // Loading at Now + 60 leaves out the ban that ended then, so one of the two stays.
  later.Load(Now + 60);
  EXPECT_EQ(later.List(Now + 60).size(), 1U);
}

// In the mixed list the entry without a reason is kept. The empty pattern, the bare number, the
// pattern with a blank and the reason with a line break are one problem each, hence 1 kept and 4
// reported.
TEST_F(BanListTest, BrokenFilesAndEntriesAreReportedAndSkipped) {
  const struct {
    const char* name;
    std::string text;
    std::size_t kept;
    std::size_t problems;
  } cases[] = {
      {"not JSON", "{bans", 0, 1},
      {"no list", R"({"bans": 3})", 0, 1},
      {"bad entries dropped, good kept",
       R"({"bans": [{"pattern": "1.2.3.4"}, {"pattern": ""}, 7, {"pattern": "a b"}, {"pattern": "5.*", "reason": "x\ny"}]})",
       1, 4},
      {"too long", std::string(BanList::MaxFileBytes + 1, ' '), 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.text);
    BanList bans(file_);
    EXPECT_EQ(bans.Load(Now).size(), c.problems);
    EXPECT_EQ(bans.List(Now).size(), c.kept);
  }
}

TEST_F(BanListTest, RefusedBansAndFailedWritesLeaveTheListAsItWas) {
  BanList bans(file_);
  bans.Load(Now);
  EXPECT_THROW(bans.Add({"", "", Now, 0}), std::runtime_error);
  EXPECT_THROW(bans.Add({std::string(BanList::MaxPatternBytes + 1, '1'), "", Now, 0}), std::runtime_error);
  // Fills the list to its bound. A new pattern is then refused, while a pattern already held can
  // still be replaced because the count does not grow.
  for (std::size_t i = 0; i < BanList::MaxBans; ++i) bans.Add({"10." + std::to_string(i), "", Now, 0});
  EXPECT_THROW(bans.Add({"11.0", "", Now, 0}), std::runtime_error);
  EXPECT_NO_THROW(bans.Add({"10.0", "replacing is fine when full", Now, 0}));

  BanList unwritable("no_such_directory/bans.json");
  unwritable.Load(Now);
  // The directory does not exist, so saving fails. Add must then throw and leave the ban out of
  // memory too, or the list and its file would differ.
  EXPECT_THROW(unwritable.Add({"1.2.3.4", "", Now, 0}), std::runtime_error);
  EXPECT_TRUE(unwritable.List(Now).empty());
}

}  // namespace
