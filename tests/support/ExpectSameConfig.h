#pragma once

#include <kavora/base/Config.h>
#include <kavora/base/SettingsTable.h>

#include <gtest/gtest.h>

#include <variant>

// Member by member, every one of the settings table, so that a failure names
// the key and a new setting is compared without a line here.
inline void ExpectSameConfig(const kavora::base::Config& actual, const kavora::base::Config& expected, const char* name) {
  SCOPED_TRACE(name);
  for (const kavora::base::Setting& setting : kavora::base::SettingsTable()) {
    std::visit([&](auto member) { EXPECT_EQ(actual.*member, expected.*member) << setting.key; }, setting.member);
  }
}
