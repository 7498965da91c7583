/*
 * Writes a settings file, lets ConfigReload apply it to a live Config and a Server, and compares
 * both with an expected Config and the log with its exact text. Reloading the same file then shows
 * that applied keys no longer count as changes, while those waiting for the next start are listed
 * again. Positions taken in the captured log separate the lines of one reload from everything
 * before it.
 */
#include <kavora/server/ConfigReload.h>

#include <kavora/base/Logger.h>
#include <kavora/listener/Server.h>
#include "support/ExpectSameConfig.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

using namespace kavora::base;
using namespace kavora::server;

namespace {

// A relative path, so the file lands in the working directory; the same text appears in the
// expected log line.
constexpr const char* FileName = "config_reload_test.json";

// A server on a free local port that nothing runs; a reload needs no loop.
class ConfigReloadTest : public ::testing::Test {
 protected:
  // Keys not named here keep their defaults, which is where the old values in the expected log
  // line come from, such as capacity 20.
  static constexpr const char* Start = R"({"port": 0, "address": "127.0.0.1"})";

  // Members are built in the order they are declared: report_ must exist before FromText fills it,
  // and live_ before server_ is built from it.
  ConfigReloadTest() : live_(Config::FromText(Start, &report_)), server_(live_) {}
  ~ConfigReloadTest() override {
    std::remove(FileName);
    const Config defaults;
    // The Logger is one instance for the whole process, so a budget set by a reload would carry
    // over into later tests.
    Logger::Instance().SetBudget(defaults.log_lines_per_second, defaults.log_bytes_per_second);
  }

  // The stream closes on return, so the text is on file before Reload reads it.
  static void Write(const std::string& text) {
    std::ofstream out(FileName, std::ios::binary);
    out << text;
  }

  LogCapture log_;
  Config::Report report_;
  Config live_;
  kavora::listener::Server server_;
};

// Every key changed at once: the live ones reach the running settings and
// the server, the others are told for the next start, each in reading order.
TEST_F(ConfigReloadTest, EveryKeyIsAppliedOrLeftForTheNextStart) {
  // Each value differs from the running one, since a key that stays the same would not be listed.
  Write(R"({"port": 1, "server_name": "N", "stage": "stage:R", "capacity": 7, "receive_limit_1": 70,
            "receive_limit_2": 140, "login_timeout_seconds": 9, "max_connections_per_address": 3, "max_users": 50,
            "blocking_address_patterns": ["10.*"], "address": "::1", "metrics_port": 9100, "metrics_address": "::1",
            "signing_key_file": "k.der", "admin_address": "::1", "admin_port": 9200, "admin_hosts": ["h"],
            "admin_token_file": "t", "bans_file": "b.json", "status_udp": false, "status_queries_per_address": 2,
            "status_queries_per_second": 20, "log_lines_per_second": 30, "log_bytes_per_second": 4096,
            "idle_timeout_seconds": 60, "ipv6_prefix_length": 48, "autoban_count": 5, "autoban_window_seconds": 10,
            "autoban_seconds": 30, "log_keep_files": 3, "relay_threads": 2, "stop_grace_seconds": 5})");
  ConfigReload reload(FileName, live_, report_, server_);
  const std::size_t mark = log_.Size();
  EXPECT_TRUE(reload.Reload());
  EXPECT_TRUE(reload.LastSucceeded());

  // Built from Start and not from the file, because keys that wait must keep their old values:
  // port stays 0 although the file says 1.
  Config expected = Config::FromText(Start);
  expected.server_name = "N";
  expected.stage = "stage:R";
  expected.capacity = 7;
  expected.receive_limit_1 = 70;
  expected.receive_limit_2 = 140;
  expected.blocking_address_patterns = {"10.*"};
  expected.status_udp = false;
  expected.status_queries_per_address = 2;
  expected.status_queries_per_second = 20;
  expected.log_lines_per_second = 30;
  expected.log_bytes_per_second = 4096;
  expected.stop_grace_seconds = 5;
  ExpectSameConfig(live_, expected, "the running settings");
  // The server holds its own settings, so a reload that updated only live_ would fail here.
  ExpectSameConfig(server_.Config(), expected, "the server's copy");

  // Comparing whole vectors also proves that the reload logged exactly one line. The semicolon
  // parts the applied keys from the waiting ones.
  EXPECT_EQ(log_.Since(mark),
            std::vector<std::string>{
                std::string("INFO: Reload of ") + FileName +
                ": server_name \"KVR Server\" -> \"N\", stage \"stage:Velmora\" -> \"stage:R\", capacity 20 -> 7, "
                "receive_limit_1 60 -> 70, receive_limit_2 100 -> 140, blocking_address_patterns [] -> [\"10.*\"], "
                "status_udp true -> false, status_queries_per_address 10 -> 2, status_queries_per_second 500 -> 20, "
                "log_lines_per_second 1000 -> 30, log_bytes_per_second 131072 -> 4096, stop_grace_seconds 0 -> 5; "
                "at the next start: port 0 -> 1, login_timeout_seconds 30 -> 9, max_connections_per_address 0 -> 3, "
                "max_users 100000 -> 50, address 127.0.0.1 -> ::1, metrics_port 0 -> 9100, metrics_address "
                "127.0.0.1 -> ::1, signing_key_file \"\" -> \"k.der\", admin_address 127.0.0.1 -> ::1, admin_port "
                "0 -> 9200, admin_hosts [] -> [\"h\"], admin_token_file \"admin_token\" -> \"t\", bans_file "
                "\"bans.json\" -> \"b.json\", idle_timeout_seconds 0 -> 60, ipv6_prefix_length 64 -> 48, "
                "autoban_count 20 -> 5, autoban_window_seconds 60 -> 10, autoban_seconds 300 -> 30, log_keep_files "
                "30 -> 3, relay_threads 0 -> 2"});

  // The same file again: the live keys run as it says; the others still wait.
  const std::size_t again = log_.Size();
  EXPECT_TRUE(reload.Reload());
  const std::vector<std::string> second = log_.Since(again);
  ASSERT_EQ(second.size(), 1U);
  // The live keys now equal the file, so nothing changed, but port still runs as 0 against the
  // file's 1 and is told again.
  EXPECT_TRUE(second[0].starts_with(std::string("INFO: Reload of ") + FileName +
                                    ": nothing changed; at the next start: port 0 -> 1, "))
      << second[0];
}

}  // namespace
