#include <kavora/crypto/KeyFingerprint.h>

#include <gtest/gtest.h>

namespace {

// What sha256sum prints for a file of those bytes.
TEST(KeyFingerprint, IsTheSha256AsSha256sumPrintsIt) {
  EXPECT_EQ(kavora::crypto::KeyFingerprint("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(kavora::crypto::KeyFingerprint(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
