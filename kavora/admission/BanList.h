#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavora::admission {

// The bans operators add while the server runs: address patterns in the
// wildcard form of the blocking patterns, each with an optional end and a
// reason. Kept in a JSON file, rewritten whole through a temporary file and a
// rename, so that a crash leaves the old list or the new one. Times are Unix
// seconds, since a ban's end must mean the same after a restart.
class BanList {
 public:
  static constexpr std::size_t MaxBans = 1024;
  static constexpr std::size_t MaxPatternBytes = 64;
  static constexpr std::size_t MaxReasonBytes = 200;
  // Longest ban file read; a longer one is not taken.
  static constexpr std::size_t MaxFileBytes = 1024 * 1024;

  struct Ban {
    std::string pattern;
    std::string reason;
    int64_t since = 0;
    // 0: until removed.
    int64_t until = 0;
  };

  // Nothing is read yet; an empty `file` keeps the bans in memory only.
  explicit BanList(std::string file);

  // Reads the file if there is one. Returns what was wrong with it: one text
  // per dropped entry, or one for a file that could not be read at all.
  std::vector<std::string> Load(int64_t now);

  // The reason an entry is refused (a pattern that is empty, too long or has
  // bytes other than printable ASCII; a reason too long or with control
  // characters; a full list), or nothing when it is fine.
  std::optional<std::string> Check(const Ban& ban) const;
  // Adds the ban or replaces the one with the same pattern and writes the
  // file; throws std::runtime_error when the ban is refused or the file
  // cannot be written (the list is then left as it was).
  void Add(const Ban& ban);
  // False when no ban has this pattern. Writes the file; throws as Add.
  bool Remove(const std::string& pattern);

  // The bans still in force; ended ones are dropped.
  std::vector<Ban> List(int64_t now);
  // The first ban in force whose pattern matches the address.
  std::optional<Ban> Matching(const std::string& address, int64_t now) const;

  const std::string& File() const { return file_; }
  static int64_t Now();

 private:
  void Save(const std::vector<Ban>& bans) const;
  void DropEnded(int64_t now);

  std::string file_;
  std::vector<Ban> bans_;
};

}  // namespace kavora::admission
