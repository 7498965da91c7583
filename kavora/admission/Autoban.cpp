#include <kavora/admission/Autoban.h>

namespace kavora::admission {

bool Autoban::Banned(const std::string& address, Clock::time_point now) const {
  const auto found = records_.find(address);
  return found != records_.end() && found->second.bannedUntil > now;
}

bool Autoban::Note(const std::string& address, Clock::time_point now, const Settings& settings) {
  if (settings.count <= 0) return false;
  auto found = records_.find(address);
  if (found == records_.end()) {
    if (!MakeRoom(now, settings)) return false;
    found = records_.emplace(address, Record{0, now, {}}).first;
  }
  Record& record = found->second;
  if (record.bannedUntil > now) return false;
  if (now - record.windowStart >= settings.window) {
    record.count = 0;
    record.windowStart = now;
  }
  if (++record.count < settings.count) return false;
  record.count = 0;
  record.windowStart = now;
  record.bannedUntil = now + settings.duration;
  return true;
}

bool Autoban::MakeRoom(Clock::time_point now, const Settings& settings) {
  if (records_.size() < MaxTrackedAddresses) return true;
  // First the records whose window and ban are both over, then every record
  // that is not a running ban: a flood of fresh addresses costs the counts.
  std::erase_if(records_, [&](const auto& entry) {
    return entry.second.bannedUntil <= now && now - entry.second.windowStart >= settings.window;
  });
  if (records_.size() >= MaxTrackedAddresses) {
    std::erase_if(records_, [&](const auto& entry) { return entry.second.bannedUntil <= now; });
  }
  return records_.size() < MaxTrackedAddresses;
}

}  // namespace kavora::admission
