#pragma once

#include <kavora/base/Metrics.h>

#include <atomic>
#include <cstdint>
#include <span>

namespace kavora::server {

// The process's counters that the metrics page and the admin API's
// /api/status both show, each listed once: its name and help line on the
// page, and its key among the status's "counters" (nullptr: on the page
// only). Both render the rows in this order; the page puts the gauge of
// logged-in users between the two groups.
struct SharedCounter {
  std::atomic<uint64_t> base::Metrics::*counter;
  const char* metric;
  const char* help;
  const char* statusKey;
};

// What became of connections and their commands.
std::span<const SharedCounter> ConnectionCounters();
// Frames, bytes and logins.
std::span<const SharedCounter> TrafficCounters();

}  // namespace kavora::server
