// The ban file as the server reads it at start: any bytes give a list (what
// cannot be used is dropped, each with one problem text) and never an
// exception. Every ban taken passes the checks an added ban passes, none has
// ended, no pattern appears twice; and the list written back reads back the
// same, without problems.
#include "FuzzCheck.h"

#include <kavora/admission/BanList.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

using kavora::admission::BanList;

namespace {

// A fixed "now", so an input reads the same on every run.
constexpr int64_t Now = 1'800'000'000;

// In memory where there is a tmpfs: the list is written back, with an fsync,
// for every input.
const std::string& FilePath() {
  static const std::string path = [] {
    const std::filesystem::path dir = std::filesystem::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0
                                          ? std::filesystem::path("/dev/shm")
                                          : std::filesystem::temp_directory_path();
    return (dir / ("kavora-fuzz-bans-" + std::to_string(::getpid()) + ".json")).string();
  }();
  return path;
}

void Write(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(file != nullptr, "cannot write %s", path.c_str());
  FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, file) == size, "short write to %s", path.c_str());
  std::fclose(file);
}

bool Same(const std::vector<BanList::Ban>& a, const std::vector<BanList::Ban>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].pattern != b[i].pattern || a[i].reason != b[i].reason || a[i].since != b[i].since ||
        a[i].until != b[i].until) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = FilePath();
  Write(path, data, size);
  BanList bans(path);
  const std::vector<std::string> problems = bans.Load(Now);
  const std::vector<BanList::Ban> taken = bans.List(Now);

  FUZZ_CHECK(taken.size() <= BanList::MaxBans, "%zu bans taken", taken.size());
  // One text per dropped entry at most, each naming the file; entries take
  // at least two bytes ("{}"), so their count is bounded by the input.
  FUZZ_CHECK(problems.size() <= size / 2 + 1, "%zu problems from %zu bytes", problems.size(), size);
  for (const std::string& problem : problems) {
    FUZZ_CHECK(problem.rfind(path, 0) == 0, "problem without the file's name: %s", problem.c_str());
  }
  std::set<std::string> patterns;
  BanList fresh("");
  for (const BanList::Ban& ban : taken) {
    const auto why = fresh.Check(ban);
    FUZZ_CHECK(!why, "a ban taken from the file fails the checks: %s", why->c_str());
    FUZZ_CHECK(ban.until == 0 || ban.until > Now, "an ended ban was taken");
    FUZZ_CHECK(patterns.insert(ban.pattern).second, "pattern %s taken twice", ban.pattern.c_str());
  }

  // Writing the list back (replacing one ban by itself writes it whole) and
  // reading it again gives the same list.
  if (!taken.empty()) {
    bans.Add(taken.front());
    BanList again(path);
    const std::vector<std::string> second = again.Load(Now);
    FUZZ_CHECK(second.empty(), "the written list reads back with problems: %s", second.front().c_str());
    std::vector<BanList::Ban> expected = taken;
    // Add replaces in place: the order stays.
    FUZZ_CHECK(Same(again.List(Now), expected), "the written list reads back different");
  }
  std::remove(path.c_str());
  return 0;
}
