/*
 * Checks how Config turns JSON text or a file into settings, and what its report says about the
 * values it could not use. A value that cannot be used costs only its own key, which keeps the
 * default, while text that does not parse as a whole gives all defaults. The same reading is
 * checked from two sides: one table compares the resulting fields, another compares the report's
 * problem lines, file error and list of keys. Missing and unreadable files are tested last through
 * the constructor.
 */
#include <kavora/base/Config.h>

#include "support/ExpectSameConfig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace kavora::base;

namespace {

// A row names the text and the fields that differ from the defaults.
struct ConfigCase {
  const char* name;
  std::string text;
  Config expected;
};

// Starts from the defaults and applies the change, so a row spells out only the fields it expects
// to differ. The parameter is a plain function pointer, so the lambdas passed in cannot capture
// anything.
Config With(void (*change)(Config&)) {
  Config config;
  change(config);
  return config;
}

// Writes the defaults out as numbers and text. The tables below compare with Config{} and would
// follow a changed default without failing; this test would not.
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
  EXPECT_EQ(config.login_timeout_seconds, 30);
  EXPECT_EQ(config.max_connections_per_address, 0);
  EXPECT_EQ(config.idle_timeout_seconds, 0);
  EXPECT_EQ(config.ipv6_prefix_length, 64);
  EXPECT_EQ(config.autoban_count, 20);
  EXPECT_EQ(config.autoban_window_seconds, 60);
  EXPECT_EQ(config.autoban_seconds, 300);
}

// Each row is read by FromText and compared field by field with the expected settings. Rows that
// expect Config{} say that nothing in the text was taken. Several rows pair a bad value with a
// good one, such as port 70000 with capacity 5, to show that the good one is still read.
TEST(Config, TextsTable) {
  // Whole numbers may come as a number or as a string with blanks around it, but 39391.0 and 4e4
  // are refused although their values are whole. A syntax error at the end also discards the good
  // members before it. Of two equal keys the first counts, and the case of a key matters. A name
  // of 100 bytes is taken, while a stage of 101 falls back to the default.
  const std::vector<ConfigCase> cases = {
      {"every key",
       R"({"port": 40001, "server_name": "Name", "stage": "stage:X", "capacity": 3,
           "receive_limit_1": 7, "receive_limit_2": 9,
           "blocking_address_patterns": ["10.0.0.*", "192.168.?.5"],
           "login_timeout_seconds": 12, "max_connections_per_address": "4"})",
       With([](Config& c) {
         // Every value here differs from its default, so a key that was not read would show. The
         // last one is written as the string "4" and read as the number.
         c.port = 40001;
         c.server_name = "Name";
         c.stage = "stage:X";
         c.capacity = 3;
         c.receive_limit_1 = 7;
         c.receive_limit_2 = 9;
         c.blocking_address_patterns = {"10.0.0.*", "192.168.?.5"};
         c.login_timeout_seconds = 12;
         c.max_connections_per_address = 4;
       })},
      {"admission limits not whole numbers", R"({"login_timeout_seconds": 1.5, "max_connections_per_address": "x"})",
       Config{}},
      {"trailing comma refused", R"({"port": 40001, "capacity": 3,})", Config{}},
      {"syntax error after good members", R"({"port": 40001, "capacity": 3 "x"})", Config{}},
      {"garbage after the document", R"({"port": 40001} x)", Config{}},
      {"empty text", "", Config{}},
      {"top level array", R"([{"port": 40001}])", Config{}},
      {"top level string", R"("port")", Config{}},
      {"comments between members",
       "// leading\n{ /* block */ \"port\": 40002, // line\n \"capacity\" /* x */ : 4 }\n// end",
       With([](Config& c) {
         // Line and block comments are accepted before, between and after the members, unlike the
         // trailing comma refused above.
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
      {"limits of zero or less keep the default", R"({"capacity": -5, "receive_limit_1": 0, "receive_limit_2": -1})",
       Config{}},
      {"zero where it means off", R"({"login_timeout_seconds": 0, "max_connections_per_address": 0})",
       With([](Config& c) { c.login_timeout_seconds = 0; })},
      {"capacity int32 bounds", R"({"capacity": 1, "receive_limit_1": 2147483647})",
       With([](Config& c) {
         // 1 and 2147483647 are the ends of the accepted range. The rows after this one go one
         // past the 32-bit range and then beyond 64 bits; both must keep the default rather than
         // wrap round to some other number.
         c.capacity = 1;
         c.receive_limit_1 = INT32_MAX;
       })},
      {"capacity over int32", R"({"capacity": 2147483648, "receive_limit_2": "-2147483649"})", Config{}},
      {"capacity beyond 64 bits", R"({"capacity": 99999999999999999999})", Config{}},
      {"key case matters", R"({"Port": 40000})", Config{}},
      {"first of duplicate keys", R"({"port": 40004, "port": 40005})", With([](Config& c) { c.port = 40004; })},
      {"patterns as a string", R"({"blocking_address_patterns": "10.0.0.1"})", Config{}},
      {"patterns as an object", R"({"blocking_address_patterns": {"a": "1.*"}})", Config{}},
      {"pattern children that are not strings skipped", R"({"blocking_address_patterns": [["x"], "y", 7, "y"]})",
       With([](Config& c) { c.blocking_address_patterns = {"y", "y"}; })},
      {"name as empty object", R"({"server_name": {}})", Config{}},
      {"name and stage as numbers", R"({"server_name": 1.50, "stage": -0})", Config{}},
      {"name and stage at their longest", R"({"server_name": ")" + std::string(100, 'n') + R"(", "stage": ")" +
                                              std::string(101, 's') + R"("})",
       With([](Config& c) { c.server_name = std::string(100, 'n'); })},
      {"status and log keys",
       R"({"status_udp": false, "status_queries_per_address": 2, "status_queries_per_second": "50",
           "log_lines_per_second": 300, "log_bytes_per_second": 65536})",
       With([](Config& c) {
         // The rate given as "50" is read like a number. The switch is stricter: in the next row
         // the string "false" is not a boolean and leaves it on.
         c.status_udp = false;
         c.status_queries_per_address = 2;
         c.status_queries_per_second = 50;
         c.log_lines_per_second = 300;
         c.log_bytes_per_second = 65536;
       })},
      {"status switch only as a boolean", R"({"status_udp": "false", "log_lines_per_second": 0})", Config{}},
      {"escapes decoded, bytes kept", "{\"server_name\": \"a\\\"b\\u00e9\", \"stage\": \"\xff\xfe\"}",
       With([](Config& c) {
         // The escape for U+00E9 is decoded to its two UTF-8 bytes, C3 A9. The raw bytes FF FE are
         // not valid UTF-8, yet they are kept as they stand instead of making the text unreadable.
         c.server_name = "a\"b\xc3\xa9";
         c.stage = "\xff\xfe";
       })},
      {"deeply nested other member", R"({"deep": )" + std::string(200, '[') + std::string(200, ']') + R"(, "port": 40008})",
       With([](Config& c) { c.port = 40008; })},
      {"other members ignored", R"({"other": {"port": 1}, "port": 40006})",
       With([](Config& c) { c.port = 40006; })},
      {"addresses and metrics port", R"({"address": "::", "metrics_port": 9100, "metrics_address": "::1"})",
       With([](Config& c) {
         c.address = "::";
         c.metrics_port = 9100;
         c.metrics_address = "::1";
       })},
      {"hostile-client limits",
       R"({"idle_timeout_seconds": 600, "ipv6_prefix_length": 48, "autoban_count": 5,
           "autoban_window_seconds": 10, "autoban_seconds": 3600})",
       With([](Config& c) {
         // The prefix length goes from 1 to 128: the rows below take 128 and refuse 0 and 129. In
         // the row of refused values the capacity is still read.
         c.idle_timeout_seconds = 600;
         c.ipv6_prefix_length = 48;
         c.autoban_count = 5;
         c.autoban_window_seconds = 10;
         c.autoban_seconds = 3600;
       })},
      {"whole IPv6 addresses", R"({"ipv6_prefix_length": 128})", With([](Config& c) { c.ipv6_prefix_length = 128; })},
      {"hostile-client limits out of range keep their defaults",
       R"({"ipv6_prefix_length": 0, "autoban_window_seconds": 0, "autoban_seconds": -1, "capacity": 5})",
       With([](Config& c) { c.capacity = 5; })},
      {"IPv6 prefix beyond the address", R"({"ipv6_prefix_length": 129})", Config{}},
      {"host names are not addresses", R"({"address": "localhost", "metrics_address": "127.0.0.1 "})", Config{}},
      {"admin listener and its files",
       R"({"admin_port": 9200, "admin_address": "::1", "admin_token_file": "t", "bans_file": "b.json"})",
       With([](Config& c) {
         // The rows after this one hold the other bounds: log_keep_files takes 0 but not -1,
         // relay_threads takes 4 but not 65, and stop_grace_seconds takes 3600 but neither 3601
         // nor -1.
         c.admin_port = 9200;
         c.admin_address = "::1";
         c.admin_token_file = "t";
         c.bans_file = "b.json";
       })},
      {"admin address must be numeric", R"({"admin_address": "localhost", "admin_port": 70000})", Config{}},
      {"log files kept, 0 allowed", R"({"log_keep_files": 0})", With([](Config& c) { c.log_keep_files = 0; })},
      {"log files kept below 0", R"({"log_keep_files": -1})", Config{}},
      {"relay threads, 4", R"({"relay_threads": 4})", With([](Config& c) { c.relay_threads = 4; })},
      {"relay threads over 64", R"({"relay_threads": 65})", Config{}},
      {"stop grace, an hour", R"({"stop_grace_seconds": 3600})", With([](Config& c) { c.stop_grace_seconds = 3600; })},
      {"stop grace over an hour", R"({"stop_grace_seconds": 3601})", Config{}},
      {"stop grace below 0", R"({"stop_grace_seconds": -1})", Config{}},
  };
  // The row's name goes along, so a mismatch can be traced to its row in this long table.
  for (const auto& c : cases) ExpectSameConfig(Config::FromText(c.text), c.expected, c.name);
}

TEST(Config, ReadsTheFileAndFallsBackWhenItIsMissing) {
  const std::string path = "config_test.json";
  {
    // The inner scope closes the stream, so the text has reached the file before Config opens it.
    std::ofstream out(path, std::ios::binary);
    out << R"({"port": 40007, "stage": "stage:File"})";
  }
  const Config fromFile(path);
  // The constructor has read everything by now. Removing the file before the checks leaves nothing
  // behind when one of them fails.
  std::remove(path.c_str());
  EXPECT_EQ(fromFile.port, 40007);
  EXPECT_EQ(fromFile.stage, "stage:File");

  ExpectSameConfig(Config("no_such_config.json"), Config{}, "missing file");
  // A directory stands for a path that exists but cannot be read as a file; like a missing file,
  // it gives the defaults.
  ExpectSameConfig(Config("."), Config{}, "a directory");
}

// What the report says about a text: each unusable value once, with its key,
// the text found and the default taken; a broken file with the parser's
// position; every key's effective value either way.
// Every key the report lists, in the order config.json is read.
const std::vector<std::string> EveryKey = {"port", "server_name", "stage", "capacity",
                                           "receive_limit_1", "receive_limit_2", "login_timeout_seconds",
                                           "max_connections_per_address", "max_users",
                                           "blocking_address_patterns", "address", "metrics_port",
                                           "metrics_address", "signing_key_file",
                                           "admin_address", "admin_port", "admin_hosts",
                                           "admin_token_file", "bans_file", "status_udp", "status_queries_per_address",
                                           "status_queries_per_second", "log_lines_per_second",
                                           "log_bytes_per_second", "idle_timeout_seconds", "ipv6_prefix_length",
                                           "autoban_count", "autoban_window_seconds", "autoban_seconds", "log_keep_files",
                                           "relay_threads", "stop_grace_seconds"};

// Keeps the order and any repeats, so comparing with EveryKey catches a key that is missing,
// listed twice or out of place.
std::vector<std::string> KeysOf(const Config::Report& report) {
  std::vector<std::string> keys;
  for (const auto& value : report.values) keys.push_back(value.key);
  return keys;
}

// The problems must come in the order the settings are read, not the order of the text: in the row
// of wrong types the text begins with capacity, but server_name is reported first. Unknown keys
// follow at the end in the order of the text. A broken file gives a file error and no problem
// lines.
TEST(Config, ReportNamesUnusableValuesAndBrokenFiles) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> problems;
    std::string fileError;
  };
  // Shared by the settings that must be at least 1; the upper end is the largest 32-bit signed
  // number.
  const std::string limit = "(expected a whole number from 1 to 2147483647)";
  const std::vector<Case> cases = {
      {"all usable", R"({"port": 40001, "capacity": 5, "server_name": "N", "status_udp": false})", {}, ""},
      {"out of range",
       R"({"port": 70000, "capacity": 0, "receive_limit_1": -1, "login_timeout_seconds": -3})",
       {R"(Unusable setting "port": 70000 (expected a whole number from 0 to 65535); using the default 39390)",
        R"(Unusable setting "capacity": 0 )" + limit + "; using the default 20",
        R"(Unusable setting "receive_limit_1": -1 )" + limit + "; using the default 60",
        R"(Unusable setting "login_timeout_seconds": -3 (expected a whole number from 0 to 2147483647); )"
        "using the default 30"},
       ""},
      {"wrong types",
       R"({"capacity": "ten", "stage": 5, "server_name": {}, "address": "nowhere", "status_udp": 1,
           "blocking_address_patterns": "10.0.0.1", "metrics_port": [80]})",
       {R"(Unusable setting "server_name": an object (expected a string); using the default "KVR Server")",
        R"(Unusable setting "stage": 5 (expected a string); using the default "stage:Velmora")",
        R"(Unusable setting "capacity": "ten" )" + limit + "; using the default 20",
        R"(Unusable setting "blocking_address_patterns": "10.0.0.1" (expected an array of strings); )"
        "using the default []",
        R"(Unusable setting "address": "nowhere" (expected a numeric IPv4 or IPv6 address); using the default 0.0.0.0)",
        R"(Unusable setting "metrics_port": an array (expected a whole number from 0 to 65535); using the default 0)",
        R"(Unusable setting "status_udp": 1 (expected true or false); using the default true)"},
       ""},
      {"a list item of the wrong type", R"({"blocking_address_patterns": ["10.*", null]})",
       {R"(Unusable setting "blocking_address_patterns" item 2: null (expected a string); skipped)"}, ""},
      {"a stage too long for the status reply", R"({"stage": ")" + std::string(101, 's') + R"("})",
       {R"(Unusable setting "stage": ")" + std::string(64, 's') +
        R"(..." (expected a string of at most 100 bytes); using the default "stage:Velmora")"},
       ""},
      {"unknown keys, last and each once", R"({"no_such_key": 1, "port": 40001, "Port": 2, "a\nb": 3})",
       {R"(Unknown setting "no_such_key" (expected one of the settings this server reads); ignored)",
        R"(Unknown setting "Port" (expected one of the settings this server reads); ignored)",
        R"(Unknown setting "a\u000ab" (expected one of the settings this server reads); ignored)"},
       ""},
      {"control characters escaped, long text cut",
       "{\"receive_limit_1\": \"a\\nb" + std::string(100, 'x') + "\"}",
       {"Unusable setting \"receive_limit_1\": \"a\\u000ab" + std::string(61, 'x') + "...\" " + limit +
        "; using the default 60"},
       ""},
      {"trailing comma", "{\"port\": 40001,\n  \"capacity\": 3,\n}", {},
       "could not be parsed at line 3, column 1: syntax error"},
      {"cut short", R"({"port": 40001)", {}, "could not be parsed at line 1, column 15: incomplete JSON"},
      {"garbage after", R"({} x)", {}, "could not be parsed at line 1, column 4: text after the document"},
      {"not an object", "[1]", {}, "holds no object at its top level"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config::Report report;
    // The settings themselves are dropped here; this test looks only at the report that FromText
    // fills through the pointer.
    Config::FromText(c.text, &report);
    std::vector<std::string> lines;
    for (const auto& problem : report.problems) lines.push_back(problem.Line());
    EXPECT_EQ(lines, c.problems);
    EXPECT_EQ(report.fileError, c.fileError);
    // Either kind of trouble makes this false, an unknown key included, though it changes no
    // setting.
    EXPECT_EQ(report.AllUsable(), c.problems.empty() && c.fileError.empty());
    // Holds for broken texts too: the report still lists each setting, with the default that took
    // effect.
    EXPECT_EQ(KeysOf(report), EveryKey);
  }

  Config::Report report;
  Config::FromText(R"({"port": "40002", "stage": "a\"b", "blocking_address_patterns": ["10.*", "1.2.3.?"]})", &report);
  // A key that is not listed gives "(missing)", so the check fails with a readable text.
  auto value = [&](const std::string& key) {
    for (const auto& v : report.values) {
      if (v.key == key) return v.text;
    }
    return std::string("(missing)");
  };
  // The report shows the value in effect and not the text found: the port was given as a string
  // and appears as a bare number. Strings are quoted with their escapes, and lists are written as
  // JSON arrays.
  EXPECT_EQ(value("port"), "40002");
  EXPECT_EQ(value("stage"), "\"a\\\"b\"");
  EXPECT_EQ(value("blocking_address_patterns"), R"(["10.*", "1.2.3.?"])");
  // Not in the text, so this is the default, listed like the values that were given.
  EXPECT_EQ(value("metrics_port"), "0");
}

// Running without a config file is not a problem: fileFound is false, but all is usable and every
// key is listed. A path that exists but cannot be read counts as found and carries an error. The
// caller can tell the two apart even though the settings are the same defaults.
TEST(Config, ReportTellsAMissingFileFromAnUnreadableOne) {
  Config::Report missing;
  Config("no_such_config.json", &missing);
  EXPECT_FALSE(missing.fileFound);
  EXPECT_TRUE(missing.AllUsable());
  EXPECT_EQ(KeysOf(missing), EveryKey);

  Config::Report directory;
  Config(".", &directory);
  EXPECT_TRUE(directory.fileFound);
  EXPECT_EQ(directory.fileError, "could not be read");
}

}  // namespace
