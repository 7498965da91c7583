// The counters the metrics page and /api/status both show: each under its
// name on the page and its key in the status, with the same count.
#include <kavora/server/CounterTable.h>

#include <kavora/account/AccountManager.h>
#include <kavora/base/Metrics.h>
#include <kavora/listener/Server.h>
#include <kavora/server/AdminApi.h>
#include <kavora/server/ConfigReload.h>
#include <kavora/server/MetricsPage.h>

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kavora;
using namespace kavora::server;

namespace {

namespace http = boost::beast::http;

TEST(CounterTable, ThePageAndTheStatusShowEachCounterAlike) {
  base::Config config;
  config.port = 0;
  config.address = "127.0.0.1";
  listener::Server server(config);
  account::AccountManager accounts;
  ConfigReload reload("no_such_config.json", config, {}, server);
  const boost::asio::ip::tcp::endpoint local{boost::asio::ip::make_address("127.0.0.1"), 0};
  MetricsPage page(server.IoContext(), local, server, reload);
  AdminApi api(server.IoContext(), local, server, accounts, "counter-table-test");

  // Each counter a count of its own.
  base::Metrics& metrics = base::Metrics::Instance();
  uint64_t step = 1000;
  for (const auto group : {ConnectionCounters(), TrafficCounters()}) {
    for (const SharedCounter& c : group) base::Metrics::Add(metrics.*c.counter, step += 1000);
  }

  http::request<http::string_body> request{http::verb::get, "/api/status", 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::authorization, "Bearer counter-table-test");
  const auto status = boost::json::parse(api.Answer(request, "127.0.0.1").body()).at("counters").as_object();
  const std::string text = page.Render();

  // The names and keys as scrapers and operators' scripts know them, in order.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"kavora_connections_accepted_total", "connections_accepted"},
      {"kavora_connections_blocked_total", "connections_blocked"},
      {"kavora_connections_refused_total", "connections_refused"},
      {"kavora_connections_banished_total", "connections_banished"},
      {"kavora_commands_dropped_total", "commands_dropped"},
      {"kavora_frames_received_total", "frames_received"},
      {"kavora_received_bytes_total", "bytes_received"},
      {"kavora_frames_sent_total", "frames_sent"},
      {"kavora_states_superseded_total", ""},
      {"kavora_sent_bytes_total", "bytes_sent"},
      {"kavora_logins_total", "logins"},
  };
  std::vector<std::string> keys;
  std::size_t at = 0;
  for (const auto& [metric, key] : expected) {
    SCOPED_TRACE(metric);
    // "# HELP name ...", "# TYPE name counter", "name count", after the one before.
    const std::string head = "\n# TYPE " + metric + " counter\n" + metric + " ";
    const std::size_t type = text.find(head, at);
    ASSERT_NE(type, std::string::npos) << text;
    ASSERT_GT(type, at);
    at = type + 1;
    const std::size_t count = type + head.size();
    const std::string shown = text.substr(count, text.find('\n', count) - count);
    if (key.empty()) continue;
    keys.push_back(key);
    ASSERT_TRUE(status.contains(key));
    EXPECT_EQ(shown, std::to_string(status.at(key).to_number<uint64_t>()));
    EXPECT_GT(status.at(key).to_number<uint64_t>(), 1000U);
  }
  std::vector<std::string> statusKeys;
  for (const auto& member : status) statusKeys.emplace_back(member.key());
  EXPECT_EQ(statusKeys, keys);
  // The gauge of logged-in users between the connection and the traffic counters.
  EXPECT_LT(text.find("\nkavora_commands_dropped_total "), text.find("\n# HELP kavora_users "));
  EXPECT_LT(text.find("\n# HELP kavora_users "), text.find("\n# HELP kavora_frames_received_total "));
}

}  // namespace
