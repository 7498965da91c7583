#pragma once

#include <kavora/wire/CommandNumber.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kavora::transport {

// The relayed state records held back for one lagging receiver: the newest
// of each sender, in the order in which each sender's first held record
// arrived. A newer record of a sender replaces the one held for it, so what
// is held is bounded by the number of senders; they are let go in order, to
// be enciphered and queued at that moment. One outbox's, on whichever thread
// runs it.
class StateHold {
 public:
  struct Held {
    wire::UserId sender = wire::NoUser;
    std::string payload;
    int64_t now = 0;
  };

  // Holds `payload` as `sender`'s newest record; true when it replaced one.
  bool Put(wire::UserId sender, std::string_view payload, int64_t now);
  bool Empty() const { return held_.empty(); }
  std::size_t Size() const { return held_.size(); }
  // Hands every held record to `each` in order, and holds none after.
  template <class Each>
  void Release(Each&& each) {
    for (const Held& held : held_) each(held);
    Clear();
  }
  void Clear();

 private:
  std::vector<Held> held_;
  std::unordered_map<wire::UserId, std::size_t> index_;
};

}  // namespace kavora::transport
