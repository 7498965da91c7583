/*
 * Reads the time through two replaceable function pointers, taking the real clock where one is
 * null; the second and millisecond readings go through the same functions, so a replaced source
 * reaches them too.
 */
#include <kavora/base/Clock.h>

#include <atomic>

namespace kavora::base {

namespace {
std::atomic<Clock::SteadySource> steadySource{nullptr};
std::atomic<Clock::WallSource> wallSource{nullptr};
}  // namespace

Clock::Steady::time_point Clock::SteadyNow() {
  // Loaded once, so that the null test and the call use the same pointer even if Replace stores
  // null in between.
  const SteadySource source = steadySource.load(std::memory_order_acquire);
  return source != nullptr ? source() : Steady::now();
}

Clock::Wall::time_point Clock::WallNow() {
  const WallSource source = wallSource.load(std::memory_order_acquire);
  return source != nullptr ? source() : Wall::now();
}

int64_t Clock::SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(SteadyNow().time_since_epoch()).count();
}

int64_t Clock::SteadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyNow().time_since_epoch()).count();
}

double Clock::WallSeconds() { return std::chrono::duration<double>(WallNow().time_since_epoch()).count(); }

void Clock::Replace(SteadySource steady, WallSource wall) {
  // These are two separate stores: a reader between them can see the new steady source with the
  // old wall source.
  steadySource.store(steady, std::memory_order_release);
  wallSource.store(wall, std::memory_order_release);
}

}  // namespace kavora::base
