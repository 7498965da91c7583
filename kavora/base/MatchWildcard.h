#pragma once

#include <string_view>

namespace kavora::base {

// "*" matches any run of characters (the empty one too), "?" exactly one;
// everything else compares byte for byte.
bool MatchWildcard(std::string_view pattern, std::string_view text);

}  // namespace kavora::base
