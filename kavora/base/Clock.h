#pragma once

#include <chrono>
#include <cstdint>

namespace kavora::base {

// The two clocks the server reads. Every duration it measures (rate windows,
// the send throttle, timers, deadlines) comes from the steady clock, which
// never steps; the wall clock only gives the texts that show a time. Tests
// may replace either source to step one clock without the other; any
// thread may read them.
class Clock {
 public:
  using Steady = std::chrono::steady_clock;
  using Wall = std::chrono::system_clock;
  using SteadySource = Steady::time_point (*)();
  using WallSource = Wall::time_point (*)();

  static Steady::time_point SteadyNow();
  static Wall::time_point WallNow();
  // Whole seconds of the steady clock, for the windows that count seconds.
  static int64_t SteadySeconds();

  // Replaces the sources (null: the real clock again). For tests, set before
  // the code under test reads them.
  static void Replace(SteadySource steady, WallSource wall);
};

}  // namespace kavora::base
