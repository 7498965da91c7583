#pragma once

#include <kavora/wire/CommandNumber.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavora::transport {

// The broadcasts of one set of sessions since their last encode, in send
// order. A broadcast is one entry however many receive it; each receiver
// walks the entries from its own cursor when it next encodes, so the cost of
// a broadcast to N receivers is paid once per receiver per batch rather than
// once per receiver per frame. Loop thread only.
class BroadcastLog {
 public:
  // Payloads larger than this are encoded for each receiver at once.
  static constexpr std::size_t MaxPayloadBytes = 1024;
  // Entries and payload bytes held before the receivers must encode. A full
  // log makes every receiver encode and write at once, so under load these
  // bound the frames per write: at 256 entries a full stage paid the kernel's
  // cost of a write for every 256 frames and fell behind; now a write takes
  // what a tick brought. Each relay lane stages InterleavedStreams receivers
  // of up to MaxBytes each.
  static constexpr std::size_t MaxEntries = 1024;
  static constexpr std::size_t MaxBytes = 256 * 1024;

  enum class Reach : uint8_t {
    All,
    // Every receiver whose user differs from the sender's.
    Others,
    // As Others, and only while the receiver is below its send-rate limit.
    OthersThrottled,
  };

  // Whether a broadcast of `sender`'s with `reach` goes to a session of `user`.
  static bool Reaches(Reach reach, wire::UserId sender, wire::UserId user) { return reach == Reach::All || user != sender; }

  struct Entry {
    uint32_t offset;
    uint32_t size;
    // The broadcast's one clock read.
    int64_t now;
    wire::UserId senderUser;
    Reach reach;

    bool Reaches(wire::UserId user) const { return BroadcastLog::Reaches(reach, senderUser, user); }
    bool Throttled() const { return reach == Reach::OthersThrottled; }
  };

  // The position after the last entry; cursors count entries ever appended.
  uint64_t End() const { return base_ + entries_.size(); }
  // The entries from `cursor` on (all held ones for a cursor before them).
  std::span<const Entry> Since(uint64_t cursor) const;
  std::string_view Payload(const Entry& entry) const { return {arena_.get() + entry.offset, entry.size}; }
  // The payloads of `first` through `last`, held entries in that order: they
  // lie back to back, so a run of them is copied in one go.
  std::string_view Payloads(const Entry& first, const Entry& last) const {
    return {arena_.get() + first.offset, last.offset + last.size - first.offset};
  }

  bool Empty() const { return entries_.empty(); }
  // Whether a payload of `size` bytes still fits.
  bool Fits(std::size_t size) const;
  // `payload` holds at most MaxPayloadBytes and Fits.
  void Append(std::string_view payload, int64_t now, Reach reach, wire::UserId senderUser);
  // Every receiver has encoded what is held: it goes, the positions stay.
  void Clear();

 private:
  std::unique_ptr<char[]> arena_;
  std::size_t used_ = 0;
  std::vector<Entry> entries_;
  uint64_t base_ = 0;
};

}  // namespace kavora::transport
