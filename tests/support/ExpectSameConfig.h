#pragma once

#include <kavora/base/Config.h>

#include <gtest/gtest.h>

// Field by field, so that a failure names the field.
inline void ExpectSameConfig(const kavora::base::Config& actual, const kavora::base::Config& expected, const char* name) {
  SCOPED_TRACE(name);
  EXPECT_EQ(actual.port, expected.port);
  EXPECT_EQ(actual.server_name, expected.server_name);
  EXPECT_EQ(actual.stage, expected.stage);
  EXPECT_EQ(actual.capacity, expected.capacity);
  EXPECT_EQ(actual.receive_limit_1, expected.receive_limit_1);
  EXPECT_EQ(actual.receive_limit_2, expected.receive_limit_2);
  EXPECT_EQ(actual.max_users, expected.max_users);
  EXPECT_EQ(actual.blocking_address_patterns, expected.blocking_address_patterns);
  EXPECT_EQ(actual.admin_hosts, expected.admin_hosts);
  EXPECT_EQ(actual.address, expected.address);
  EXPECT_EQ(actual.metrics_port, expected.metrics_port);
  EXPECT_EQ(actual.metrics_address, expected.metrics_address);
  EXPECT_EQ(actual.login_timeout_seconds, expected.login_timeout_seconds);
  EXPECT_EQ(actual.max_connections_per_address, expected.max_connections_per_address);
  EXPECT_EQ(actual.signing_key_file, expected.signing_key_file);
  EXPECT_EQ(actual.admin_address, expected.admin_address);
  EXPECT_EQ(actual.admin_port, expected.admin_port);
  EXPECT_EQ(actual.admin_token_file, expected.admin_token_file);
  EXPECT_EQ(actual.bans_file, expected.bans_file);
  EXPECT_EQ(actual.status_udp, expected.status_udp);
  EXPECT_EQ(actual.status_queries_per_address, expected.status_queries_per_address);
  EXPECT_EQ(actual.status_queries_per_second, expected.status_queries_per_second);
  EXPECT_EQ(actual.log_lines_per_second, expected.log_lines_per_second);
  EXPECT_EQ(actual.log_bytes_per_second, expected.log_bytes_per_second);
  EXPECT_EQ(actual.idle_timeout_seconds, expected.idle_timeout_seconds);
  EXPECT_EQ(actual.ipv6_prefix_length, expected.ipv6_prefix_length);
  EXPECT_EQ(actual.autoban_count, expected.autoban_count);
  EXPECT_EQ(actual.autoban_window_seconds, expected.autoban_window_seconds);
  EXPECT_EQ(actual.autoban_seconds, expected.autoban_seconds);
  EXPECT_EQ(actual.log_keep_files, expected.log_keep_files);
  EXPECT_EQ(actual.stop_grace_seconds, expected.stop_grace_seconds);
}
