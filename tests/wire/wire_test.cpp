#include <kavora/wire/Encoding.h>
#include <kavora/wire/UserKeys.h>
#include <kavora/wire/Bodies.h>

#include <gtest/gtest.h>

#include <string>

using namespace kavora::wire;

namespace kavora::wire {
namespace {

TEST(WireTest, BodiesReadBackWhatTheyWrite) {
  const Login login = Login::Parse(Login{"key", 2, 40000}.Encode());
  EXPECT_EQ(login.key, "key");
  EXPECT_EQ(login.version, 2);
  EXPECT_EQ(login.udpPort, 40000);

  const UserState state = UserState::Parse(UserState{7, 1, 2, 0xFFFF, 4, 0xFF}.Encode());
  EXPECT_EQ(state.userId, 7u);
  EXPECT_EQ(state.c, 0xFFFF);
  EXPECT_EQ(state.e, 0xFF);

  const LoginAccepted accepted = LoginAccepted::Parse(LoginAccepted{"blob", "sig", 9}.Encode());
  EXPECT_EQ(accepted.keyBlob, "blob");
  EXPECT_EQ(accepted.signature, "sig");
  EXPECT_EQ(accepted.userId, 9u);

  EXPECT_EQ(JsonRelay::Parse(JsonRelay{"{}", "{\"a\":1}"}.Encode()).clientJson, "{\"a\":1}");
  EXPECT_EQ(ProfileFieldUpdate::Parse(ProfileFieldUpdate{KeyText, "hi"}.Encode()).value, "hi");
}

TEST(WireTest, LogoutIsEmptyOrNamesAUser) {
  EXPECT_EQ(Logout{}.Encode(), "");
  EXPECT_FALSE(Logout::Parse("").user);
  EXPECT_EQ(Logout::Parse(Logout{5}.Encode()).user, 5u);
  EXPECT_THROW(Logout::Parse("ab"), MalformedBody);
}

TEST(WireTest, ProfileFieldsCarryAValueOnlyForProfileKeys) {
  std::string record = ProfileField{KeyName, "Bob"}.Encode() + ProfileField{100, std::nullopt}.Encode() +
                       ProfileField{KeyTrip, "pw"}.Encode();
  std::string_view rest = record;
  EXPECT_EQ(ProfileField::Take(rest).value, "Bob");
  EXPECT_FALSE(ProfileField::Take(rest).value);
  EXPECT_EQ(ProfileField::Take(rest).value, "pw");
  EXPECT_TRUE(rest.empty());

  // A key whose value is cut short names the field.
  std::string cut = EncodeU16(KeyText) + EncodeU32(10) + "abc";
  std::string_view cutRest = cut;
  try {
    ProfileField::Take(cutRest);
    ADD_FAILURE() << "no throw";
  } catch (const MalformedBody& error) {
    EXPECT_NE(std::string(error.what()).find("profile text"), std::string::npos) << error.what();
  }
}

TEST(WireTest, ChangeRecordsRefuseUnknownKeys) {
  const std::string body = Encode(uint32_t{3}, uint32_t{4}, uint16_t(KeyOnline), uint8_t{1},
                                  uint16_t(KeyUdpPort), uint16_t{41000});
  const UserChanges changes = UserChanges::Parse(body);
  EXPECT_EQ(changes.userId, 3u);
  EXPECT_EQ(changes.revision, 4u);
  EXPECT_EQ(changes.online, uint8_t{1});
  EXPECT_EQ(changes.udpPort, uint16_t{41000});
  EXPECT_FALSE(changes.name);
  EXPECT_THROW(UserChanges::Parse(body + EncodeU16(99)), MalformedBody);
}

}  // namespace
}  // namespace kavora::wire
