#pragma once

#include <string>

// The fixed key material (16-byte key, 16-byte vector) of the frame decoder
// target, so enciphered corpus entries decode the same on every run.
inline const std::string& FuzzKeyMaterial() {
  static const std::string material = [] {
    std::string m;
    for (int i = 0; i < 32; ++i) m.push_back(static_cast<char>(0x11 * (i % 16) + i / 16));
    return m;
  }();
  return material;
}
