// The protocol table's lookups, and its check for tables with one entry per
// command, which the server's dispatch must pass when it compiles.
#include <kavora/wire/Protocol.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavora::wire {
namespace {

TEST(ProtocolTable, CoversEachOnceTakesExactlyTheCommandsOfTheDirection) {
  const std::vector<int32_t> clientCommands = {
      number::Logout, number::StageRequest,  number::Register,           number::StateUpdate, number::Login,
      number::UserChangesRequest, number::ProfileUpdate, number::ProfileFieldUpdate, number::JsonMessage,
  };
  EXPECT_TRUE(CoversEachOnce(clientCommands, CommandDirection::ToServer));
  EXPECT_TRUE(CoversEachOnce(std::vector<int32_t>{number::StatusRequest}, CommandDirection::ToStatusSocket));

  struct Case {
    const char* what;
    std::vector<int32_t> numbers;
  };
  std::vector<Case> wrong;
  auto with = [&](const char* what, auto change) {
    std::vector<int32_t> numbers = clientCommands;
    change(numbers);
    wrong.push_back({what, numbers});
  };
  with("one missing", [](auto& numbers) { numbers.pop_back(); });
  with("one twice", [](auto& numbers) { numbers.push_back(number::Login); });
  with("a command the server sends", [](auto& numbers) { numbers.push_back(number::Welcome); });
  with("the UDP query", [](auto& numbers) { numbers.push_back(number::StatusRequest); });
  with("a number that is no command", [](auto& numbers) { numbers.push_back(14); });
  with("one replaced by a number that is no command", [](auto& numbers) { numbers.back() = 0; });
  for (const Case& c : wrong) {
    EXPECT_FALSE(CoversEachOnce(c.numbers, CommandDirection::ToServer)) << c.what;
  }
  EXPECT_FALSE(CoversEachOnce({}, CommandDirection::ToServer));
}

TEST(ProtocolTable, NumbersFindTheirRowsAndOthersNone) {
  ASSERT_NE(FindCommand(number::JsonRelay), nullptr);
  EXPECT_EQ(FindCommand(number::JsonRelay)->name, "JsonRelay");
  // The frame layers' markers and the numbers between the commands mean nothing.
  for (const int32_t nothing : {0, 14, 22, 223, 225, 240, 241, 255, 256, -1}) {
    EXPECT_EQ(FindCommand(nothing), nullptr) << nothing;
  }
}

}  // namespace
}  // namespace kavora::wire
