#include <kavora/base/Config.h>

#include "support/ExpectSameConfig.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

using namespace kavora::base;

namespace {

// The example configuration the package ships, in this source tree (named
// by the build: __FILE__ may be relative where the build maps its paths).
std::filesystem::path ExampleConfig() {
  return std::filesystem::path(KAVORA_SOURCE_DIR) / "packaging" / "config.json";
}

}  // namespace

TEST(ExampleConfigTest, NamesEveryKeyAndAdmitsARealLogin) {
  std::ifstream in(ExampleConfig());
  ASSERT_TRUE(in) << ExampleConfig();
  std::stringstream text;
  text << in.rdbuf();

  boost::json::parse_options comments;
  comments.allow_comments = true;
  boost::json::object keys = boost::json::parse(text.str(), {}, comments).as_object();
  std::set<std::string> names;
  for (const auto& member : keys) names.insert(std::string(member.key()));
  EXPECT_EQ(names, (std::set<std::string>{"port", "server_name", "stage", "capacity", "receive_limit_1",
                                           "receive_limit_2", "blocking_address_patterns",
                                           "login_timeout_seconds", "max_connections_per_address",
                                           "signing_key_file", "idle_timeout_seconds", "ipv6_prefix_length",
                                           "autoban_count", "autoban_window_seconds", "autoban_seconds", "admin_port",
                                           "log_keep_files", "stop_grace_seconds"}));

  // At the defaults except for the per-address limit and the receive
  // limits, which admit a real
  // login: a 3072-bit client sends about 1 KiB of frames in its first
  // second (Login and Register with its 422-byte key, the stage request, a
  // profile update, state updates); the limits are ten and twenty times that.
  Config expected;
  expected.receive_limit_1 = 10240;
  expected.receive_limit_2 = 20480;
  expected.max_connections_per_address = 8;
  // Kept in the instance's directory, so that clients can pin the key.
  expected.signing_key_file = "signing-key.der";
  // Each stage on its own admin port, on the local address.
  expected.admin_port = 39490;
  Config::Report report;
  ExpectSameConfig(Config(ExampleConfig().string(), &report), expected, "example config.json");
  EXPECT_TRUE(report.AllUsable());

  // Every value is read from the file, not fallen back to: a changed copy
  // must change the record.
  std::string changed = text.str();
  changed.replace(changed.find("39390"), 5, "40001");
  EXPECT_EQ(Config::FromText(changed).port, 40001);
}
