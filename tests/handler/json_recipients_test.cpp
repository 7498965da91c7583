/*
 * Pins down how a JSON message text becomes a list of recipient ids. A text can give ids, give an
 * empty list, which makes the message public, or throw JsonRecipients::Error. The tests divide
 * along these outcomes, and the last one also fixes which error wins when a text has two.
 */
#include <kavora/handler/JsonRecipients.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kavora::handler;

namespace {

// Repeats and order survive parsing: the object with b, a and b again gives 3, 1, 2, so removing
// duplicates is left to the caller. Digit strings are read as decimal, leading zeros included.
TEST(JsonRecipients, ChildrenOfTheFirstTopLevelPrivateMemberInDocumentOrder) {
  struct Case {
    const char* json;
    std::vector<uint32_t> recipients;
  };
  const std::vector<Case> cases = {
      {R"({"private":[5,5]})", {5, 5}},
      {R"({"private":["7", 0, "007"]})", {7, 0, 7}},
      {R"({"private":{"b":3,"a":1,"b":2}})", {3, 1, 2}},
      {R"({"private":[4294967295]})", {4294967295u}},
      {R"({"private":[1],"private":[2]})", {1}},
      {R"({"pri\u0076ate":[8]})", {8}},
      // Public: no children, not at the top level, or no top-level object.
      {R"({"private":[]})", {}},
      {R"({"private":{}})", {}},
      {R"({"private":"5"})", {}},
      {R"({"private":5})", {}},
      {R"({"private":null})", {}},
      {R"({"inner":{"private":[5]}})", {}},
      {R"([{"private":[5]}])", {}},
      {R"("private")", {}},
      {R"({"privatex":[5],"xprivate":[6]})", {}},
      {R"({})", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonRecipients::Parse(c.json), c.recipients) << c.json;
  }
}

TEST(JsonRecipients, AChildThatIsNotAnUnsignedNumberIsAnError) {
  // Ids must fit 32 bits, so 4294967296 fails both as a number and as a string. 5.0 and 1e2 are
  // whole in value but fail for their form.
  for (const char* json : {R"({"private":["seven"]})", R"({"private":[1,"seven",2]})", R"({"private":[-1]})",
                           R"({"private":[5.0]})", R"({"private":[1e2]})", R"({"private":[4294967296]})",
                           R"({"private":["4294967296"]})", R"({"private":[""]})", R"({"private":[" 7"]})",
                           R"({"private":[true]})", R"({"private":[null]})", R"({"private":[[1]]})",
                           R"({"private":{"a":{"b":1}}})"}) {
    EXPECT_THROW(JsonRecipients::Parse(json), JsonRecipients::Error) << json;
  }
}

TEST(JsonRecipients, TextThatDoesNotParseIsAnError) {
  for (const char* json : {"", "not json", R"({"a":)", R"({"a":1} x)", R"({"private":[1,]})",
                           "{\"private\":[1]", R"({'a':1})"}) {
    EXPECT_THROW(JsonRecipients::Parse(json), JsonRecipients::Error) << json;
  }
  // A bad recipient does not hide a parse error behind it.
  try {
    // The bad child comes first in the text, so stopping at it would report the wrong error.
    JsonRecipients::Parse(R"({"private":["x"]} trailing)");
    FAIL();
  } catch (const JsonRecipients::Error& error) {
    EXPECT_EQ(std::string(error.what()).rfind("JSON parse error: ", 0), 0u) << error.what();
  }
}

}  // namespace
