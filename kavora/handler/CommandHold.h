#pragma once

#include <kavora/wire/Command.h>

#include <cstddef>
#include <deque>
#include <optional>

namespace kavora::handler {

// A connection's commands that arrive while its login is finished off the
// loop: kept in arrival order and handed on once the reply that must come
// first is queued. Loop thread only.
class CommandHold {
 public:
  // A client waiting for its login has no business sending more; together
  // the two bound what one connection can park here.
  static constexpr std::size_t MaxHeldCommands = 256;
  static constexpr std::size_t MaxHeldBytes = 1 << 20;

  bool Active() const { return active_; }
  void Begin() { active_ = true; }
  void End() { active_ = false; }

  // False, keeping nothing, once either limit would be passed.
  bool Keep(wire::Command command);
  // The oldest kept command, if any.
  std::optional<wire::Command> Next();
  // Lets the kept commands go; the hold stays as it is.
  void Clear();

 private:
  bool active_ = false;
  std::deque<wire::Command> kept_;
  std::size_t keptBytes_ = 0;
};

}  // namespace kavora::handler
