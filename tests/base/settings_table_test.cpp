// The settings table against itself and against the places that document
// it: the README's table of keys and its SIGHUP row, and the manual's
// CONFIGURATION section. A row that drifts fails here with the line expected.
#include <kavora/base/Config.h>
#include <kavora/base/SettingsTable.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <variant>
#include <vector>

using namespace kavora::base;

namespace {

std::vector<std::string> LinesOf(const std::string& relative) {
  std::ifstream in(std::filesystem::path(KAVORA_SOURCE_DIR) / relative);
  EXPECT_TRUE(in) << relative;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(SettingsTable, RowsAreUniqueAndTheirDefaultsUsable) {
  std::set<std::string_view> keys;
  for (const Setting& setting : SettingsTable()) {
    SCOPED_TRACE(setting.key);
    EXPECT_TRUE(keys.insert(setting.key).second) << "a second row";
    EXPECT_EQ(FindSetting(setting.key), &setting);
    EXPECT_FALSE(setting.doc.empty());
    // A default the reading would refuse could never be written back.
    if (std::holds_alternative<uint16_t Config::*>(setting.member) ||
        std::holds_alternative<int32_t Config::*>(setting.member)) {
      EXPECT_LE(setting.least, setting.number);
      EXPECT_LE(setting.number, setting.most);
    }
    if (std::holds_alternative<std::string Config::*>(setting.member)) {
      EXPECT_LE(setting.text.size(), setting.longest);
    }
    // Written as the documentation gives it, the default reads back as the default.
    Config::Report report;
    const Config read = Config::FromText("{\"" + std::string(setting.key) + "\": " + setting.DefaultText() + "}", &report);
    EXPECT_TRUE(report.AllUsable()) << (report.problems.empty() ? report.fileError : report.problems[0].Line());
    std::visit([&](auto member) { EXPECT_EQ(read.*member, Config{}.*member); }, setting.member);
  }
  EXPECT_EQ(FindSetting("no_such_key"), nullptr);
}

TEST(SettingsTable, TheReadmeListsEveryRowInOrder) {
  std::vector<std::string> expected;
  for (const Setting& setting : SettingsTable()) {
    expected.push_back("| `" + std::string(setting.key) + "` | `" + setting.DefaultText() + "` | " +
                       std::string(setting.doc) + " |");
  }
  // The rows of the table under "### Configuration keys".
  std::vector<std::string> rows;
  bool inSection = false;
  for (const std::string& line : LinesOf("README.md")) {
    if (line.starts_with("### ")) inSection = line == "### Configuration keys";
    if (inSection && line.starts_with("| `")) rows.push_back(line);
  }
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], expected[i]) << "row " << i + 1;
}

// The signals table's SIGHUP row names the keys a reload applies, in its
// first sentence: the live rows, in reading order.
TEST(SettingsTable, TheReadmeNamesTheKeysAReloadApplies) {
  std::vector<std::string> live;
  for (const Setting& setting : SettingsTable()) {
    if (setting.reload == Setting::Reload::Live) live.emplace_back(setting.key);
  }
  std::string sentence;
  for (const std::string& line : LinesOf("README.md")) {
    constexpr std::string_view Row = "| SIGHUP | reads the configuration file again and applies ";
    if (line.starts_with(Row)) sentence = line.substr(Row.size(), line.find(". ") - Row.size());
  }
  ASSERT_FALSE(sentence.empty());
  std::vector<std::string> named;
  const std::regex key("`([a-z0-9_]+)`");
  for (auto it = std::sregex_iterator(sentence.begin(), sentence.end(), key); it != std::sregex_iterator(); ++it) {
    named.push_back((*it)[1]);
  }
  EXPECT_EQ(named, live) << sentence;
}

TEST(SettingsTable, TheManualNamesEveryKeyWithItsDefault) {
  // The entries' first lines, "*port* (39390)" or several: "*a* (1), *b* (2)".
  const std::regex entry(R"(\*([a-z0-9_]+)\* \(([^)]*)\))");
  std::map<std::string, std::string> found;
  bool inSection = false;
  for (const std::string& line : LinesOf("man/kavora-server.8.scd")) {
    if (line.starts_with("# ")) inSection = line == "# CONFIGURATION";
    if (!inSection || !line.starts_with("*")) continue;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), entry); it != std::sregex_iterator(); ++it) {
      EXPECT_TRUE(found.emplace((*it)[1], (*it)[2]).second) << (*it)[1] << " twice";
    }
  }
  for (const Setting& setting : SettingsTable()) {
    const auto it = found.find(std::string(setting.key));
    if (it == found.end()) {
      ADD_FAILURE() << setting.key << " is missing";
      continue;
    }
    EXPECT_EQ(it->second, setting.DefaultText()) << setting.key;
    found.erase(it);
  }
  for (const auto& [key, value] : found) ADD_FAILURE() << key << " is no setting";
}

}  // namespace
