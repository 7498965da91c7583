#include <kavora/base/MatchWildcard.h>

namespace kavora::base {

// Single pass with one resume point: on a mismatch after a "*", retry with
// the star swallowing one more character of the text.
bool MatchWildcard(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  const auto ended = [&](std::size_t i) { return i >= pattern.size(); };

  while (t < text.size() && (ended(p) || pattern[p] != '*')) {
    if (ended(p) || (pattern[p] != text[t] && pattern[p] != '?')) return false;
    ++p;
    ++t;
  }

  std::size_t pMark = 0;
  std::size_t tMark = 0;
  while (t < text.size()) {
    if (!ended(p) && pattern[p] == '*') {
      if (ended(++p)) return true;
      pMark = p;
      tMark = t + 1;
    } else if (!ended(p) && (pattern[p] == text[t] || pattern[p] == '?')) {
      ++p;
      ++t;
    } else {
      p = pMark;
      t = tMark++;
    }
  }

  while (!ended(p) && pattern[p] == '*') ++p;
  return ended(p);
}

}  // namespace kavora::base
