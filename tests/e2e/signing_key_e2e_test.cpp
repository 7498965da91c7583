/*
 * Checks how the server makes, keeps, publishes and refuses the signing key named by
 * signing_key_file, and how clients pin it. Each test writes a config through KeptKeyConfig, runs
 * a server in its own directory, and compares the files there with the log, the exit code and the
 * outcome of a login. LoginPinning turns a refused login into its error text, so that an empty
 * string means success. The first test reuses one server directory for several runs, since the key
 * file must outlive a restart.
 */
#include <kavora/harness/ServerProcess.h>
#include "support/ServerFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

using namespace kavora::crypto;
using namespace kavora::wire;
using namespace kavora::client;
using namespace kavora::harness;

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The name is relative: the tests find the file under the server's own Directory().
constexpr const char* KeyFile = "signing-key.der";

// Adds the setting just before the last closing brace, so the config ends with 2000000, a line
// break, then the comma and the new key. The name goes in unescaped and must hold no quotes or
// backslashes.
std::string KeptKeyConfig(uint16_t port, const std::string& keyFile = KeyFile) {
  std::string config = TestConfig(port);
  config.insert(config.rfind('}'), ", \"signing_key_file\": \"" + keyFile + "\"\n");
  return config;
}

// Binary mode keeps the DER bytes as they are. A file that cannot be opened reads as an empty
// string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream is closed at the end of its statement, so the bytes are on file before the
// mode changes. Setting the mode explicitly makes it independent of the umask.
void WriteFile(const fs::path& path, const std::string& bytes, fs::perms mode) {
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, mode);
}

// Logs in pinning `pinned`; the error text when the login is refused.
std::string LoginPinning(uint16_t port, const std::string& pinned, bool* hasKey = nullptr) {
  // Generating an RSA key is slow, so one key serves all calls in this process.
  static const auto clientKey = kavora::client::RsaKeyPair::Generate(2048);
  kavora::client::Client client(clientKey);
  client.PinServerKey(pinned);
  client.Connect("127.0.0.1", port);
  kavora::client::LoginOptions options;
  options.timeout = ReplyTimeout;
  try {
    client.LoginSequence(options);
  } catch (const kavora::client::ClientError& error) {
    // Written only when the login is refused; after a success the caller's value stays as it was.
    if (hasKey) *hasKey = client.HasKey();
    return error.what();
  }
  return "";
}

TEST(SigningKeyTest, AKeptKeyIsMadeOncePinnedAndKeptAcrossARestart) {
  ServerProcess server(KAVORA_SERVER_BINARY);
  server.Start([](uint16_t port) { return KeptKeyConfig(port); });
  const fs::path key = server.Directory() / KeyFile;
  const fs::path pub = server.Directory() / (std::string(KeyFile) + ".pub");
  // Exactly 0600: the comparison also fails on any extra permission bit.
  EXPECT_EQ(fs::status(key).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const std::string publicKey = kavora::client::ReadServerKeyFile(pub.string());
  EXPECT_EQ(publicKey, ReadFile(pub)) << "the .pub file is the DER key itself";
  const std::string fingerprint = kavora::client::ServerKeyFingerprint(publicKey);
  EXPECT_TRUE(server.WaitForLog("INFO: Signing key signing-key.der (made now): SHA-256 fingerprint " + fingerprint,
                                ReplyTimeout))
      << server.LogText();
  EXPECT_EQ(LoginPinning(server.Port(), publicKey), "");

  const std::string keyBytes = ReadFile(key);
  // Stop gives a wait status, from which WEXITSTATUS takes the exit code.
  EXPECT_EQ(WEXITSTATUS(server.Stop()), 0);
  // With the first run's log gone, the line found below can only come from the restarted server.
  fs::remove_all(server.Directory() / "log");
  server.Start([](uint16_t port) { return KeptKeyConfig(port); });
  // The colon directly after the file name tells this line from the first run's, which has "(made
  // now)" in between: the key was loaded, not made again.
  EXPECT_TRUE(server.WaitForLog("INFO: Signing key signing-key.der: SHA-256 fingerprint " + fingerprint, ReplyTimeout))
      << server.LogText();
  EXPECT_EQ(ReadFile(key), keyBytes);
  EXPECT_EQ(LoginPinning(server.Port(), publicKey), "") << "the restarted server signs with the same key";

  // A client pinning another server's key stops at LoginAccepted, before it
  // takes the key it would encipher with.
  const std::string otherKey = kavora::client::RsaKeyPair::Generate(3072)->PublicKeyDer();
  // Starts as true, so the check below passes only if LoginPinning caught the refusal and found no
  // key in the client.
  bool hasKey = true;
  const std::string refused = LoginPinning(server.Port(), otherKey, &hasKey);
  EXPECT_NE(refused.find("does not verify under the pinned server key"), std::string::npos) << refused;
  EXPECT_FALSE(hasKey);

  // --public-key prints the same key as PEM, which clients read as well.
  server.Stop();
  // With this argument the server prints the key and ends by itself with code 0.
  server.Launch(KeptKeyConfig(server.Port()), {"--public-key"});
  EXPECT_EQ(server.WaitForExit(60s), 0);
  // The console file holds the earlier runs' lines too.
  const std::string console = server.ConsoleText();
  // Searching from the end finds the block of the latest run.
  const auto printed = console.rfind("-----BEGIN PUBLIC KEY-----\n");
  ASSERT_NE(printed, std::string::npos) << console;
  const fs::path pem = server.Directory() / "printed.pem";
  WriteFile(pem, console.substr(printed), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(kavora::client::ReadServerKeyFile(pem.string()), publicKey);
}

// The .pub only tells clients of the key: one that cannot be written is an
// ERROR line, and the server starts and serves with the key.
TEST(SigningKeyTest, APublicKeyFileThatCannotBeWrittenIsAnErrorNotAFailedStart) {
  ServerProcess server(KAVORA_SERVER_BINARY);
  // A directory in the place of the .pub file makes the write fail even for root, which a
  // read-only mode would not do.
  fs::create_directory(server.Directory() / (std::string(KeyFile) + ".pub"));
  server.Start([](uint16_t port) { return KeptKeyConfig(port); });
  EXPECT_TRUE(server.WaitForLog("ERROR: Signing key file \"signing-key.der.pub\": cannot be written: Is a directory",
                                ReplyTimeout))
      << server.LogText();
  EXPECT_TRUE(fs::exists(server.Directory() / KeyFile));
  // This client pins nothing: the test is about the server still completing logins with its key.
  kavora::client::Client client(kavora::client::RsaKeyPair::Generate(2048));
  client.Connect("127.0.0.1", server.Port());
  kavora::client::LoginOptions options;
  options.timeout = ReplyTimeout;
  EXPECT_NO_THROW(client.LoginSequence(options));
}

// A key file that is there but unusable ends the start with an ERROR and code
// 1, and is left as it was: never a new key behind the operator's back.
TEST(SigningKeyTest, AnUnusableKeyFileFailsTheStart) {
  struct Case {
    const char* name;
    std::string keyFile;  // as configured
    std::string bytes;    // written there first, unless empty and `noFile`
    fs::perms mode;
    bool noFile;
    std::string error;
  };
  const fs::perms owner = fs::perms::owner_read | fs::perms::owner_write;
  // A real key, so that the mode cases fail for their mode alone and the cut one is truly half a
  // key. It is read while the server object that owns the directory still exists.
  const std::string goodKey = [] {
    ServerProcess maker(KAVORA_SERVER_BINARY);
    maker.Start([](uint16_t port) { return KeptKeyConfig(port); });
    return ReadFile(maker.Directory() / KeyFile);
  }();
  // The errors are searched for as substrings, so some cases give only the part that matters. In
  // "unreachable" the parent, config.json, is a regular file. In "missing directory" the key
  // counts as absent, so the server tries to make one, and the error is about writing, not
  // reading.
  const Case cases[] = {
      {"readable by others", KeyFile, goodKey, owner | fs::perms::group_read | fs::perms::others_read, false,
       "ERROR: Signing key file \"signing-key.der\": has mode 0644; a private key must be readable by its owner "
       "only (0600)"},
      {"group-readable", KeyFile, goodKey, owner | fs::perms::group_read, false, "has mode 0640"},
      {"empty", KeyFile, "", owner, false, "ERROR: Signing key file \"signing-key.der\": is empty"},
      {"corrupt", KeyFile, "not a key at all", owner, false,
       "ERROR: Signing key file \"signing-key.der\": is corrupt: "},
      {"cut short", KeyFile, goodKey.substr(0, goodKey.size() / 2), owner, false, "is corrupt: "},
      {"a directory", "keys", "", owner, true, "ERROR: Signing key file \"keys\": is not a regular file"},
      {"unreachable", "config.json/key.der", "", owner, true,
       "ERROR: Signing key file \"config.json/key.der\": cannot be read: Not a directory"},
      {"missing directory", "no-such-dir/key.der", "", owner, true,
       "ERROR: Signing key file \"no-such-dir/key.der\": cannot be written: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server(KAVORA_SERVER_BINARY);
    const fs::path path = server.Directory() / c.keyFile;
    if (!c.noFile) WriteFile(path, c.bytes, c.mode);
    if (c.keyFile == "keys") fs::create_directory(path);
    // Launch, not Start, because this server is meant to exit and would never answer a query.
    server.Launch(KeptKeyConfig(ServerProcess::FreePort(), c.keyFile));
    EXPECT_EQ(server.WaitForExit(60s), 1);
    const std::string log = server.LogText();
    EXPECT_NE(log.find(c.error), std::string::npos) << log;
    // A failed start still ends its log with the usual stop line.
    EXPECT_NE(log.find("INFO: Stop Server"), std::string::npos) << log;
    if (!c.noFile) {
      EXPECT_EQ(ReadFile(path), c.bytes) << "the key file was changed";
    }
    // No public key may be published for a key that was refused. For the path below config.json,
    // exists gives false and does not throw, since "not a directory" counts as not found.
    EXPECT_FALSE(fs::exists(path.string() + ".pub"));
  }
}

}  // namespace
}  // namespace e2e
