#include <kavora/base/Config.h>

#include "support/ExpectSameConfig.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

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

// A key shown commented out is valid once its "//" is removed, alone or all
// together.
TEST(ExampleConfigTest, CommentedKeysAreValidWhenUncommented) {
  std::ifstream in(ExampleConfig());
  ASSERT_TRUE(in) << ExampleConfig();
  std::stringstream text;
  text << in.rdbuf();
  const std::string original = text.str();
  std::vector<std::size_t> shown;
  for (auto at = original.find("//\""); at != std::string::npos; at = original.find("//\"", at + 1)) shown.push_back(at);
  std::string all = original;
  for (auto at = shown.rbegin(); at != shown.rend(); ++at) {
    std::string one = original;
    one.erase(*at, 2);
    all.erase(*at, 2);
    Config::Report report;
    Config::FromText(one, &report);
    EXPECT_TRUE(report.AllUsable()) << report.fileError << "\n" << one;
  }
  EXPECT_EQ(shown.size(), 2u);
  Config::Report report;
  const Config uncommented = Config::FromText(all, &report);
  EXPECT_TRUE(report.AllUsable()) << report.fileError << "\n" << all;
  EXPECT_EQ(uncommented.metrics_port, 39590);
}
