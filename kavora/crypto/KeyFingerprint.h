#pragma once

#include <string>
#include <string_view>

namespace kavora::crypto {

// The fingerprint by which people compare a public key: the SHA-256 of its
// DER SubjectPublicKeyInfo bytes as 64 lower-case hex digits, the same that
// sha256sum prints for a file holding those bytes.
std::string KeyFingerprint(std::string_view publicKeyDer);

}  // namespace kavora::crypto
