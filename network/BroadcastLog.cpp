/*
 * Keeps payloads back to back in one arena, with entries locating them by offset, and numbers
 * entries across clears so that a reader's cursor stays meaningful.
 */
#include "network/BroadcastLog.h"

namespace network {

std::span<const BroadcastLog::Entry> BroadcastLog::Since(uint64_t cursor) const {
  if (cursor >= End()) return {};
  // With base_ 10, an older cursor 7 starts at index 0 and cursor 12 at index 2.
  const std::size_t first = cursor > base_ ? static_cast<std::size_t>(cursor - base_) : 0;
  return std::span<const Entry>(entries_).subspan(first);
}

bool BroadcastLog::Fits(std::size_t size) const {
  return entries_.size() < MaxEntries && arena_.size() + size <= MaxBytes;
}

void BroadcastLog::Append(std::string_view payload, int64_t now, Reach reach, int32_t senderUser) {
  if (arena_.capacity() < MaxBytes) arena_.reserve(MaxBytes);
  entries_.push_back(Entry{static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(payload.size()), now,
                           senderUser, reach});
  arena_.append(payload);
}

void BroadcastLog::Clear() {
  // Must come before entries_.clear(), which would make the count zero.
  base_ += entries_.size();
  entries_.clear();
  arena_.clear();
}

}  // namespace network
