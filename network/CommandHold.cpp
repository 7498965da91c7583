/*
 * Queues commands first in, first out, bounded by both their number and the sum of their body
 * bytes.
 */
#include <kavora/network/CommandHold.h>

#include <utility>

namespace network {

bool CommandHold::Keep(Command command) {
  const std::size_t bytes = command.Body().size();
  if (kept_.size() >= MaxHeldCommands || keptBytes_ + bytes > MaxHeldBytes) return false;
  keptBytes_ += bytes;
  kept_.push_back(std::move(command));
  return true;
}

std::optional<Command> CommandHold::Next() {
  if (kept_.empty()) return std::nullopt;
  Command next = std::move(kept_.front());
  kept_.pop_front();
  keptBytes_ -= next.Body().size();
  return next;
}

void CommandHold::Clear() {
  // Swapping with an empty deque also gives up the old storage, which clear() need not do.
  std::deque<Command>().swap(kept_);
  keptBytes_ = 0;
}

}  // namespace network
