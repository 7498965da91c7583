#pragma once

#include <initializer_list>
#include <string>

// A byte string from byte values, for writing wire vectors in tests.
inline std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}
