#include <kavora/admission/BanList.h>

#include <kavora/base/MatchWildcard.h>
#include <kavora/crypto/AtomicFile.h>
#include <kavora/base/Clock.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kavora::admission {

namespace {

bool Printable(const std::string& text, bool spaces) {
  return std::all_of(text.begin(), text.end(), [spaces](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte > 0x20 && byte < 0x7F) || (spaces && byte == 0x20) || (spaces && byte >= 0x80);
  });
}

}  // namespace

BanList::BanList(std::string file) : file_(std::move(file)) {}

int64_t BanList::Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(base::Clock::WallNow().time_since_epoch()).count();
}

std::optional<std::string> BanList::Check(const Ban& ban) const {
  if (ban.pattern.empty() || ban.pattern.size() > MaxPatternBytes || !Printable(ban.pattern, false)) {
    return "a pattern is 1 to " + std::to_string(MaxPatternBytes) + " printable characters without blanks";
  }
  if (ban.reason.size() > MaxReasonBytes || !Printable(ban.reason, true)) {
    return "a reason is at most " + std::to_string(MaxReasonBytes) + " bytes without control characters";
  }
  if (ban.until < 0) return "a ban cannot end before 1970";
  const bool replaces =
      std::any_of(bans_.begin(), bans_.end(), [&](const Ban& b) { return b.pattern == ban.pattern; });
  if (!replaces && bans_.size() >= MaxBans) return "the list holds " + std::to_string(MaxBans) + " bans already";
  return std::nullopt;
}

std::vector<std::string> BanList::Load(int64_t now) {
  std::vector<std::string> problems;
  bans_.clear();
  if (file_.empty()) return problems;
  std::ifstream in(file_, std::ios::binary);
  if (!in) {
    if (errno != ENOENT) problems.push_back(file_ + " cannot be read: " + std::strerror(errno));
    return problems;
  }
  std::string text;
  text.resize(MaxFileBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > MaxFileBytes) {
    problems.push_back(file_ + " is longer than " + std::to_string(MaxFileBytes) + " bytes; no bans taken from it");
    return problems;
  }
  boost::system::error_code error;
  const boost::json::value root = boost::json::parse(text, error);
  const boost::json::array* list = nullptr;
  if (!error && root.is_object()) {
    if (const auto* bans = root.as_object().if_contains("bans")) list = bans->if_array();
  }
  if (list == nullptr) {
    problems.push_back(file_ + " holds no list of bans; no bans taken from it");
    return problems;
  }
  for (const auto& item : *list) {
    Ban ban;
    const auto* entry = item.if_object();
    const auto text = [&](const char* key) -> std::string {
      const auto* v = entry ? entry->if_contains(key) : nullptr;
      return v && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    const auto number = [&](const char* key) -> int64_t {
      const auto* v = entry ? entry->if_contains(key) : nullptr;
      return v && v->is_int64() ? v->as_int64() : (v && v->is_uint64() ? -1 : 0);
    };
    ban.pattern = text("pattern");
    ban.reason = text("reason");
    ban.since = number("since");
    ban.until = number("until");
    if (const auto why = Check(ban)) {
      problems.push_back(file_ + ": ban " + std::to_string(&item - list->data() + 1) + " dropped: " + *why);
      continue;
    }
    if (ban.until != 0 && ban.until <= now) continue;
    bans_.erase(std::remove_if(bans_.begin(), bans_.end(), [&](const Ban& b) { return b.pattern == ban.pattern; }),
                bans_.end());
    bans_.push_back(std::move(ban));
  }
  return problems;
}

void BanList::Save(const std::vector<Ban>& bans) const {
  if (file_.empty()) return;
  boost::json::array list;
  for (const Ban& ban : bans) {
    list.push_back(boost::json::object{
        {"pattern", ban.pattern}, {"reason", ban.reason}, {"since", ban.since}, {"until", ban.until}});
  }
  const std::string text = boost::json::serialize(boost::json::object{{"bans", std::move(list)}}) + "\n";
  try {
    crypto::atomic_file::Write(file_, text, 0600, true);
  } catch (const crypto::atomic_file::Error& error) {
    throw std::runtime_error(file_ + ": " + error.what());
  }
}

void BanList::Add(const Ban& ban) {
  if (const auto why = Check(ban)) throw std::runtime_error(*why);
  std::vector<Ban> next = bans_;
  const auto same = std::find_if(next.begin(), next.end(), [&](const Ban& b) { return b.pattern == ban.pattern; });
  if (same != next.end()) {
    *same = ban;
  } else {
    next.push_back(ban);
  }
  Save(next);
  bans_ = std::move(next);
}

bool BanList::Remove(const std::string& pattern) {
  std::vector<Ban> next = bans_;
  const auto before = next.size();
  next.erase(std::remove_if(next.begin(), next.end(), [&](const Ban& b) { return b.pattern == pattern; }),
             next.end());
  if (next.size() == before) return false;
  Save(next);
  bans_ = std::move(next);
  return true;
}

void BanList::DropEnded(int64_t now) {
  bans_.erase(std::remove_if(bans_.begin(), bans_.end(), [&](const Ban& b) { return b.until != 0 && b.until <= now; }),
              bans_.end());
}

std::vector<BanList::Ban> BanList::List(int64_t now) {
  DropEnded(now);
  return bans_;
}

std::optional<BanList::Ban> BanList::Matching(const std::string& address, int64_t now) const {
  for (const Ban& ban : bans_) {
    if ((ban.until == 0 || ban.until > now) && base::MatchWildcard(ban.pattern, address)) return ban;
  }
  return std::nullopt;
}

}  // namespace kavora::admission
