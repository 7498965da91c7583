/*
 * Checks how settings are read from JSON text and files, and what remains when the input is bad.
 * Two kinds of failure are kept apart: text that does not parse leaves all defaults, while one
 * unusable value leaves only its own field at the default. Most cases are table rows pairing a
 * text with the expected settings, compared by a shared helper. The file test then covers the path
 * through the constructor.
 */
#include "base/Config.h"

#include "support/ExpectSameConfig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A row names the text and the fields that differ from the defaults.
struct ConfigCase {
  const char* name;
  std::string text;
  // Starts from the defaults, so a plain Config{} in a row means that nothing from the text was
  // taken.
  Config expected;
};

// Takes a plain function pointer, so the lambdas in the table must not capture anything.
Config With(void (*change)(Config&)) {
  Config config;
  change(config);
  return config;
}

// The table compares against Config{} itself and would not notice a changed default; the literal
// values here do.
TEST(Config, DefaultsWhenNothingIsGiven) {
  const Config config;
  EXPECT_EQ(config.port, 39390);
  EXPECT_EQ(config.server_name, "KVR Server");
  EXPECT_EQ(config.stage, "stage:Velmora");
  EXPECT_EQ(config.capacity, 20);
  EXPECT_EQ(config.receive_limit_1, 60);
  EXPECT_EQ(config.receive_limit_2, 100);
  EXPECT_EQ(config.max_users, 100000);
  EXPECT_TRUE(config.blocking_address_patterns.empty());
}

TEST(Config, TextsTable) {
  // Integers may come as numbers or as strings with surrounding blanks, but fractions and
  // exponents are refused, even 39391.0. Port accepts 0 and refuses -1 and 70000. Of duplicate
  // keys the first wins. Patterns may come from an array or an object's values, keeping order and
  // repeats: "1.*", [], 7, "1.*" gives "1.*", "", "7", "1.*". A lone string gives no patterns.
  const std::vector<ConfigCase> cases = {
      {"every key",
       R"({"port": 40001, "server_name": "Name", "stage": "stage:X", "capacity": 3,
           "receive_limit_1": 7, "receive_limit_2": 9,
           "blocking_address_patterns": ["10.0.0.*", "192.168.?.5"]})",
       With([](Config& c) {
         // Each value differs from its default, so a key that was not read shows up.
         c.port = 40001;
         c.server_name = "Name";
         c.stage = "stage:X";
         c.capacity = 3;
         c.receive_limit_1 = 7;
         c.receive_limit_2 = 9;
         c.blocking_address_patterns = {"10.0.0.*", "192.168.?.5"};
       })},
      {"trailing comma refused", R"({"port": 40001, "capacity": 3,})", Config{}},
      {"syntax error after good members", R"({"port": 40001, "capacity": 3 "x"})", Config{}},
      {"garbage after the document", R"({"port": 40001} x)", Config{}},
      {"empty text", "", Config{}},
      {"top level array", R"([{"port": 40001}])", Config{}},
      {"top level string", R"("port")", Config{}},
      {"comments between members",
       "// leading\n{ /* block */ \"port\": 40002, // line\n \"capacity\" /* x */ : 4 }\n// end",
       With([](Config& c) {
         // Both comment styles are accepted, also before and after the document and between a key
         // and its colon.
         c.port = 40002;
         c.capacity = 4;
       })},
      {"byte order mark", "\xEF\xBB\xBF{\"port\": 40003}", With([](Config& c) { c.port = 40003; })},
      {"port as string", R"({"port": "40000"})", With([](Config& c) { c.port = 40000; })},
      {"port as string with blanks", R"({"port": " 40000\t"})", With([](Config& c) { c.port = 40000; })},
      {"port out of range, others read", R"({"port": 70000, "capacity": 5})",
       With([](Config& c) { c.capacity = 5; })},
      {"port fraction", R"({"port": 39391.5})", Config{}},
      {"port whole fraction", R"({"port": 39391.0})", Config{}},
      {"port exponent", R"({"port": 4e4})", Config{}},
      {"port letters", R"({"port": "abc", "stage": "s"})", With([](Config& c) { c.stage = "s"; })},
      {"port leftover", R"({"port": "40000x"})", Config{}},
      {"port negative", R"({"port": -1})", Config{}},
      {"max users", R"({"max_users": 500})", With([](Config& c) { c.max_users = 500; })},
      {"max users below one keeps the default", R"({"max_users": 0, "capacity": 5})",
       With([](Config& c) { c.capacity = 5; })},
      {"port negative string", R"({"port": "-1"})", Config{}},
      {"port zero", R"({"port": 0})", With([](Config& c) { c.port = 0; })},
      {"port boolean and null", R"({"port": true, "capacity": null})", Config{}},
      {"port object", R"({"port": {}})", Config{}},
      {"capacity negative", R"({"capacity": -5})", With([](Config& c) { c.capacity = -5; })},
      {"capacity int32 bounds", R"({"capacity": -2147483648, "receive_limit_1": 2147483647})",
       With([](Config& c) {
         // Both ends of the 32-bit range are still accepted; the next row goes one past each end
         // and keeps the defaults.
         c.capacity = INT32_MIN;
         c.receive_limit_1 = INT32_MAX;
       })},
      {"capacity over int32", R"({"capacity": 2147483648, "receive_limit_2": "-2147483649"})", Config{}},
      {"capacity beyond 64 bits", R"({"capacity": 99999999999999999999})", Config{}},
      {"key case matters", R"({"Port": 40000})", Config{}},
      {"first of duplicate keys", R"({"port": 40004, "port": 40005})", With([](Config& c) { c.port = 40004; })},
      {"patterns as a string", R"({"blocking_address_patterns": "10.0.0.1"})", Config{}},
      {"patterns from an object's values, objects empty",
       R"({"blocking_address_patterns": {"a": "1.*", "b": [], "c": 7, "d": "1.*"}})",
       With([](Config& c) { c.blocking_address_patterns = {"1.*", "", "7", "1.*"}; })},
      {"pattern children that are arrays", R"({"blocking_address_patterns": [["x"], "y"]})",
       With([](Config& c) { c.blocking_address_patterns = {"", "y"}; })},
      {"name as empty object", R"({"server_name": {}})", With([](Config& c) { c.server_name = ""; })},
      {"name as number keeps its text", R"({"server_name": 1.50, "stage": -0})",
       With([](Config& c) {
         // A number given for a text field keeps its spelling from the source, so 1.50 does not
         // shrink to 1.5 and -0 keeps its sign.
         c.server_name = "1.50";
         c.stage = "-0";
       })},
      {"escapes decoded, bytes kept", "{\"server_name\": \"a\\\"b\\u00e9\", \"stage\": \"\xff\xfe\"}",
       With([](Config& c) {
         c.server_name = "a\"b\xc3\xa9";
         c.stage = "\xff\xfe";
       })},
      {"deeply nested other member", R"({"deep": )" + std::string(200, '[') + std::string(200, ']') + R"(, "port": 40008})",
       With([](Config& c) { c.port = 40008; })},
      {"other members ignored", R"({"other": {"port": 1}, "port": 40006})",
       With([](Config& c) { c.port = 40006; })},
  };
  // The row's name is passed along to tell the cases apart.
  for (const auto& c : cases) ExpectSameConfig(Config::FromText(c.text), c.expected, c.name);
}

TEST(Config, ReadsTheFileAndFallsBackWhenItIsMissing) {
  const std::string path = "config_test.json";
  {
    // The inner scope closes the stream, so the text is flushed to disk before Config opens the
    // file.
    std::ofstream out(path, std::ios::binary);
    out << R"({"port": 40007, "stage": "stage:File"})";
  }
  const Config fromFile(path);
  // Removed before the checks, so a failing one leaves no file behind. The settings were already
  // read by the constructor.
  std::remove(path.c_str());
  EXPECT_EQ(fromFile.port, 40007);
  EXPECT_EQ(fromFile.stage, "stage:File");

  // A missing file is no error to the caller: the constructor does not throw and the defaults
  // stand.
  ExpectSameConfig(Config("no_such_config.json"), Config{}, "missing file");
  // A directory exists but has no text to read, so it takes the same fallback.
  ExpectSameConfig(Config("."), Config{}, "a directory");
}

}  // namespace
