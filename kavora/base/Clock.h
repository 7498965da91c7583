#pragma once

#include <chrono>
#include <cstdint>

namespace kavora::base {

// The clocks the server reads; no other code reads a clock. Every duration it
// measures (rate windows, the send throttle, deadlines) comes from the steady
// clock, which never steps; the wall clock only gives the times that are
// shown or stored (log texts, ban ends, the metrics' stamps). Tests may
// replace either source to step one clock without the other; any thread may
// read them.
//
// TimerNow is the steady clock as the loop's timers wait on it, and is never
// replaced: for a time set against a timer's deadline (idle and stall
// timers, the drain's end, a timer's lateness), for the send path's write
// progress, which it reads on every write, and for a time another process
// compares with its own monotonic clock.
class Clock {
 public:
  using Steady = std::chrono::steady_clock;
  using Wall = std::chrono::system_clock;
  using SteadySource = Steady::time_point (*)();
  using WallSource = Wall::time_point (*)();

  static Steady::time_point SteadyNow();
  static Wall::time_point WallNow();
  // Whole seconds and milliseconds of the steady clock, for the windows and
  // budgets that count in them.
  static int64_t SteadySeconds();
  static int64_t SteadyMilliseconds();
  // Seconds of the wall clock since the epoch, with their fraction.
  static double WallSeconds();

  static Steady::time_point TimerNow() { return Steady::now(); }

  // Replaces the sources (null: the real clock again). For tests, set before
  // the code under test reads them.
  static void Replace(SteadySource steady, WallSource wall);
};

}  // namespace kavora::base
