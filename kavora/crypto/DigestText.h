#pragma once

#include <string>
#include <string_view>

namespace kavora::crypto {

// 78 characters; a digest byte b selects DigestAlphabet[b % 78].
extern const std::string_view DigestAlphabet;

// The 20-character text of a secret's SHA-512 digest.
std::string DigestText(std::string_view secret);

}  // namespace kavora::crypto
