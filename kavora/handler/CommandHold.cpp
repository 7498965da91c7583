#include <kavora/handler/CommandHold.h>

#include <utility>

namespace kavora::handler {

bool CommandHold::Keep(wire::Command command) {
  const std::size_t bytes = command.Body().size();
  if (kept_.size() >= MaxHeldCommands || keptBytes_ + bytes > MaxHeldBytes) return false;
  keptBytes_ += bytes;
  kept_.push_back(std::move(command));
  return true;
}

std::optional<wire::Command> CommandHold::Next() {
  if (kept_.empty()) return std::nullopt;
  wire::Command next = std::move(kept_.front());
  kept_.pop_front();
  keptBytes_ -= next.Body().size();
  return next;
}

void CommandHold::Clear() {
  std::deque<wire::Command>().swap(kept_);
  keptBytes_ = 0;
}

}  // namespace kavora::handler
