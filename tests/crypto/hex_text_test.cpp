/*
 * Checks HexText against fixed byte and text pairs, the empty input included.
 */
#include <kavora/crypto/HexText.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using kavora::crypto::HexText;

TEST(HexText, TwoLowerCaseDigitsAByteInOrder) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The zero byte is given its length, as a plain literal would end there.
  const Case cases[] = {
      {"", ""},
      {std::string("\x00", 1), "00"},
      {"\x0f\xf0", "0ff0"},
      {"\xff\x5a\x01\xa5", "ff5a01a5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HexText(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()), c.text) << c.text;
  }
}

}  // namespace
