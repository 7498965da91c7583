#include <kavora/transport/StateHold.h>

namespace kavora::transport {

bool StateHold::Put(wire::UserId sender, std::string_view payload, int64_t now) {
  const auto [found, added] = index_.try_emplace(sender, held_.size());
  if (added) {
    held_.push_back(Held{sender, std::string(payload), now});
    return false;
  }
  Held& held = held_[found->second];
  held.payload.assign(payload);
  held.now = now;
  return true;
}

void StateHold::Clear() {
  held_.clear();
  index_.clear();
}

}  // namespace kavora::transport
