#pragma once

#include <cstddef>

namespace kavora::base {

// The CPUs this process may run on (its affinity, as taskset or a service
// manager set it), at least 1: what thread counts are sized from, rather than
// the machine's hardware threads.
std::size_t UsableCpus();

}  // namespace kavora::base
