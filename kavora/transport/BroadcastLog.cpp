/*
 * Stores payloads back to back in one fixed arena, with entries locating them by offset. Cursors
 * are absolute: base_ counts the entries already cleared, so a position stays valid across Clear.
 */
#include <kavora/transport/BroadcastLog.h>

#include <cstring>

namespace kavora::transport {

std::span<const BroadcastLog::Entry> BroadcastLog::Since(uint64_t cursor) const {
  if (cursor >= End()) return {};
  // With base_ 100 and five entries, cursor 103 yields the last two, cursor 90 all five.
  const std::size_t first = cursor > base_ ? static_cast<std::size_t>(cursor - base_) : 0;
  return std::span<const Entry>(entries_).subspan(first);
}

bool BroadcastLog::Fits(std::size_t size) const {
  return entries_.size() < MaxEntries && used_ + size <= MaxBytes;
}

void BroadcastLog::Append(std::string_view payload, int64_t now, Reach reach, wire::UserId senderUser) {
  if (!arena_) arena_ = std::make_unique_for_overwrite<char[]>(MaxBytes);
  entries_.push_back(
      Entry{static_cast<uint32_t>(used_), static_cast<uint32_t>(payload.size()), now, senderUser, reach});
  std::memcpy(arena_.get() + used_, payload.data(), payload.size());
  used_ += payload.size();
}

void BroadcastLog::Clear() {
  base_ += entries_.size();
  entries_.clear();
  used_ = 0;
}

}  // namespace kavora::transport
