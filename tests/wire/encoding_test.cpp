#include <kavora/wire/Command.h>
#include <kavora/wire/CommandNumber.h>
#include <kavora/wire/Encoding.h>

#include "support/Bytes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace kavora::wire;

namespace kavora::wire {
namespace {

TEST(Encoding, FieldVectors) {
  struct Case {
    std::string encoded;
    std::string expected;
  };
  const Case cases[] = {
      {EncodeU8(0x1FF), Bytes({0xFF})},
      {EncodeU16(0x1234), Bytes({0x12, 0x34})},
      {EncodeU16(0xABCDE), Bytes({0xBC, 0xDE})},
      {EncodeU32(1), Bytes({0, 0, 0, 1})},
      {EncodeU32(static_cast<uint32_t>(-1)), Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
      {EncodeU32(0x01020304), Bytes({1, 2, 3, 4})},
      {EncodeString("abc"), Bytes({0, 0, 0, 3, 'a', 'b', 'c'})},
      {EncodeString(""), Bytes({0, 0, 0, 0})},
      {EncodeString(std::string("\0\x7E", 2)), Bytes({0, 0, 0, 2, 0, 0x7E})},
      {Encode(uint8_t{1}, uint16_t{2}, uint32_t{3}, int32_t{-2}, std::string("x")),
       Bytes({1, 0, 2, 0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 1, 'x'})},
      {Encode(), ""},
      {ReverseBytes("abc"), "cba"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].encoded, cases[i].expected) << "case " << i;
  }
}

TEST(Encoding, ReadersConsumeFromTheFront) {
  const std::string bytes = Bytes({0, 0, 1, 0, 5});
  std::string_view buf = bytes;
  EXPECT_EQ(TakeU32(buf), 256u);
  EXPECT_EQ(buf, "\x05");
  EXPECT_EQ(TakeU8(buf), 5u);
  EXPECT_TRUE(buf.empty());

  const std::string more = Bytes({0xBE, 0xEF, 0, 0, 0, 2, 'h', 'i', 0x7F});
  buf = more;
  EXPECT_EQ(TakeU16(buf), 0xBEEF);
  EXPECT_EQ(TakeString(buf), "hi");
  EXPECT_EQ(buf, "\x7F");
}

TEST(Encoding, ShortBufferThrowsNamingTheFieldAndConsumesNothing) {
  struct Case {
    std::string bytes;
    int reader;  // 0: U8, 1: U16, 2: U32, 3: string
    const char* field;
  };
  const Case cases[] = {
      {"", 0, "version"},
      {"\x01", 1, "port"},
      {"\x01\x02\x03", 2, "user id"},
      {Bytes({0, 0, 0}), 3, "name"},                  // count cut short
      {Bytes({0, 0, 0, 5, 'a', 'b'}), 3, "name"},     // text cut short
      {Bytes({0xFF, 0xFF, 0xFF, 0xFF, 'a'}), 3, "name"},  // absurd count
  };
  for (const auto& c : cases) {
    std::string_view buf = c.bytes;
    try {
      switch (c.reader) {
        case 0: TakeU8(buf, c.field); break;
        case 1: TakeU16(buf, c.field); break;
        case 2: TakeU32(buf, c.field); break;
        default: TakeString(buf, c.field); break;
      }
      ADD_FAILURE() << c.field << ": no exception";
    } catch (const MalformedBody& e) {
      EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
    }
    EXPECT_EQ(buf.size(), c.bytes.size()) << c.field;
  }
}

TEST(Encoding, DecodeLeavesTheBodyAndReturnsTheCount) {
  const std::string body = Bytes({0, 0, 0, 1, 0, 0, 0, 2, 9, 9});
  uint32_t a = 0, b = 0;
  EXPECT_EQ(Decode(body, a, b), 8u);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(body.size(), 10u);

  // The Login form: string, 16-bit, 16-bit.
  const std::string login = EncodeString("0.1.9") + EncodeU16(2) + EncodeU16(39391) + "rest";
  std::string version;
  uint16_t client = 0, port = 0;
  EXPECT_EQ(Decode(login, version, client, port), login.size() - 4);
  EXPECT_EQ(version, "0.1.9");
  EXPECT_EQ(client, 2);
  EXPECT_EQ(port, 39391);

  // The body ends inside the third field: the message says which.
  uint16_t x, y, z;
  uint8_t p, q;
  try {
    Decode(Bytes({0, 1, 0, 2, 0}), x, y, z, p, q);
    ADD_FAILURE() << "no exception";
  } catch (const MalformedBody& e) {
    EXPECT_NE(std::string(e.what()).find("field 3 (16-bit)"), std::string::npos) << e.what();
  }
}

TEST(Command, BuildersMakeTheirBodies) {
  struct Case {
    Command command;
    int32_t header;
    std::string body;
  };
  const Case cases[] = {
      {build::Logout(0), 1, ""},
      {build::Logout(0x80000000u), 1, Bytes({0x80, 0, 0, 0})},
      {build::Logout(7), 1, Bytes({0, 0, 0, 7})},
      {build::CipherOn(), 3, ""},
      {build::LoginAccepted("KB", "S", 9), 5, Bytes({0, 0, 0, 2, 'K', 'B', 0, 0, 0, 1, 'S', 0, 0, 0, 9})},
      {build::UserState(1, 2, 3, 4, 5, 6), 6, Bytes({0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 5, 6})},
      {build::UserState(1, 0x10002, 3, 4, 0x105, 6), 6, Bytes({0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 5, 6})},
      {build::NoAccount(), 9, ""},
      {build::Welcome(), 10, ""},
      {build::UserChanges("raw"), 11, "raw"},
      {build::UserRevision(2, 3), 13, Bytes({0, 0, 0, 2, 0, 0, 0, 3})},
      {build::ServerFull(), 15, ""},
      {build::LoginRefused(1), 16, Bytes({0, 0, 0, 1})},
      {build::Stage("st"), 18, Bytes({0, 0, 0, 2, 's', 't'})},
      {build::JsonRelay("{}", "[]"), 21, Bytes({0, 0, 0, 2, '{', '}', 0, 0, 0, 2, '[', ']'})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.command.Header(), c.header);
    EXPECT_EQ(c.command.Body(), c.body) << "header " << c.header;
  }
}

}  // namespace
}  // namespace kavora::wire
