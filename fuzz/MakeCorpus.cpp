// Writes the seed inputs of every fuzz target under <dir>/<target>/: one real
// input per client command, frames in every layer combination, and the
// configuration cases. Run it again only to refresh the seeds; the fuzzers add
// their own finds beside them.
#include "FuzzKey.h"

#include <kavora/client/ProfileRecord.h>
#include <kavora/client/RsaKeyPair.h>
#include <kavora/crypto/Encrypter.h>
#include <kavora/wire/CommandNumber.h>
#include <kavora/wire/Encoding.h>
#include <kavora/wire/Frame.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace kavora::crypto;
using namespace kavora::wire;
using namespace kavora::client;

namespace {

namespace fs = std::filesystem;

fs::path root;

void Write(const std::string& target, const std::string& name, const std::string& bytes) {
  fs::create_directories(root / target);
  std::ofstream out(root / target / ("seed-" + name), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Sample {
  std::string name;
  int32_t header;
  std::string body;
};

std::vector<Sample> ClientCommands(const std::string& publicKeyDer) {
  kavora::client::ProfileRecord profile;
  profile.Name("Mira").Trip("secret").Text("hello there").BareKey(100);
  return {
      {"logout-own", kavora::wire::number::Logout, kavora::wire::EncodeU32(1)},
      {"logout-empty", kavora::wire::number::Logout, ""},
      {"stage-request", kavora::wire::number::StageRequest, ""},
      {"register", kavora::wire::number::Register, publicKeyDer},
      {"register-empty", kavora::wire::number::Register, ""},
      {"state-update", kavora::wire::number::StateUpdate, Encode(uint16_t{1}, uint16_t{2}, uint16_t{3}, uint8_t{4}, uint8_t{5})},
      {"login", kavora::wire::number::Login, Encode(std::string("key"), uint16_t{2}, uint16_t{5000})},
      {"login-old-version", kavora::wire::number::Login, Encode(std::string("key"), uint16_t{1}, uint16_t{5000})},
      {"user-changes-request", kavora::wire::number::UserChangesRequest, Encode(uint32_t{1}, uint32_t{0})},
      {"profile-update", kavora::wire::number::ProfileUpdate, profile.Bytes()},
      {"profile-update-empty", kavora::wire::number::ProfileUpdate, ""},
      {"profile-field-update", kavora::wire::number::ProfileFieldUpdate, Encode(uint32_t{163}, std::string("Nova"))},
      {"json-public", kavora::wire::number::JsonMessage, R"({"say":"hi"})"},
      {"json-private", kavora::wire::number::JsonMessage, R"({"say":"hi","private":[2,"3"]})"},
      {"status-request", kavora::wire::number::StatusRequest, ""},
      {"unknown", 100, "xyz"},
  };
}

// One command record of the command target.
std::string Record(int32_t header, uint8_t sender, const std::string& body) {
  return Encode(static_cast<uint8_t>(header), sender, static_cast<uint16_t>(body.size())) + body;
}

void CommandCorpus(const std::vector<Sample>& samples) {
  for (const Sample& s : samples) Write("command", s.name, Record(s.header, 0, s.body));
  // A session without a user, and a connection of user 2 closing.
  Write("command", "unbound-profile", Record(kavora::wire::number::ProfileFieldUpdate, 3, Encode(uint32_t{165}, std::string("t"))));
  Write("command", "session-logout", Record(kavora::wire::number::Logout, 0x80, kavora::wire::EncodeU32(2)));
  // A whole connection: login, register, stage, profile, requests, relay, logout.
  std::string flow;
  for (const char* name : {"login", "register", "stage-request", "profile-update", "user-changes-request",
                           "json-private", "profile-field-update", "logout-own"}) {
    for (const Sample& s : samples) {
      if (s.name == name) flow += Record(s.header, 1, s.body);
    }
  }
  Write("command", "connection", flow);
}

void FrameCorpus(const std::vector<Sample>& samples) {
  std::string stream;
  for (const Sample& s : samples) {
    Write("frame_decoder", s.name, kavora::wire::EncodeFrame(s.header, s.body, nullptr));
    stream += kavora::wire::EncodeFrame(s.header, s.body, nullptr);
  }
  Write("frame_decoder", "stream", stream);

  // Compressed, enciphered, and both; the cipher stream runs across frames.
  Encrypter cipher(FuzzKeyMaterial());
  const std::string big(300, 'A');
  Write("frame_decoder", "compressed", kavora::wire::EncodeFrame(kavora::wire::number::JsonMessage, big, nullptr));
  std::string enciphered = kavora::wire::EncodeFrame(kavora::wire::number::StageRequest, "", &cipher);
  enciphered += kavora::wire::EncodeFrame(kavora::wire::number::JsonMessage, R"({"say":"~}~}"})", &cipher);
  enciphered += kavora::wire::EncodeFrame(kavora::wire::number::JsonMessage, big, &cipher);
  Write("frame_decoder", "enciphered-stream", enciphered);
  Write("frame_decoder", "stuffed", kavora::wire::EncodeFrame(kavora::wire::number::JsonMessage, std::string("\x7e\x7d\x7e", 3), nullptr));
  Write("frame_decoder", "empty-frames", "\x7e\x7e");
  Write("frame_decoder", "trailing-escape", std::string("\x02\x7d\x7e", 3));
  Write("frame_decoder", "no-delimiter", "\x02" "abc");
  // A compressed prefix that announces more than the block holds.
  Write("frame_decoder", "bad-length", kavora::wire::Escape(std::string("\xf0\xff\xff\x10\x41", 5)) + "\x7e");
}

void ConfigCorpus() {
  Write("config", "empty", "");
  Write("config", "full", R"({
  // every key
  "port": 40000, "server_name": "Test", "stage": "stage:Test",
  /* block comment */ "capacity": 5, "receive_limit_1": 1000, "receive_limit_2": 2000,
  "blocking_address_patterns": ["10.0.0.*", "192.168.?.5"]
})");
  Write("config", "trailing-comma", R"({"port": 40000,})");
  Write("config", "port-string", R"({"port": "40000"})");
  Write("config", "port-out-of-range", R"({"port": 70000, "capacity": 3})");
  Write("config", "port-fraction", R"({"port": 39390.5})");
  Write("config", "port-letters", R"({"port": "abc"})");
  Write("config", "capacity-negative", R"({"capacity": -5})");
  Write("config", "patterns-string", R"({"blocking_address_patterns": "10.0.0.1"})");
  Write("config", "patterns-objects", R"({"blocking_address_patterns": [{}, [], "1.*"]})");
  Write("config", "key-case", R"({"Port": 1})");
  Write("config", "name-object", R"({"server_name": {}})");
  Write("config", "top-array", R"([1, 2, 3])");
  Write("config", "escapes", R"({"stage": "st\u00e9ge\n\"x\""})");
}

void ProfileCorpus() {
  kavora::client::ProfileRecord all;
  all.Name("Mira").Trip("secret").Text("hello");
  Write("profile", "all-fields", all.Bytes());
  kavora::client::ProfileRecord longName;
  longName.Name(std::string(40, 'n')).Text("kept");
  Write("profile", "long-name", longName.Bytes());
  kavora::client::ProfileRecord unknown;
  unknown.BareKey(100).Name("after");
  Write("profile", "unknown-key", unknown.Bytes());
  Write("profile", "cut-length", Encode(uint16_t{163}, uint32_t{50}) + "short");
  Write("profile", "odd-byte", all.Bytes() + "\x01");
  kavora::client::ProfileRecord limits;
  limits.Name(std::string(32, 'x')).Trip(std::string(64, 's')).Text(std::string(64, 't')).Trip(std::string(65, 's'));
  Write("profile", "limits", limits.Bytes());
}

void JsonCorpus() {
  Write("json_message", "public", R"({"say":"hello"})");
  Write("json_message", "private-twice", R"({"private":[2,2],"say":"x"})");
  Write("json_message", "private-self", R"({"private":[1,3]})");
  Write("json_message", "private-missing", R"({"private":[99]})");
  Write("json_message", "private-empty", R"({"private":[]})");
  Write("json_message", "private-string", R"({"private":"5"})");
  Write("json_message", "private-quoted", R"({"private":["3"]})");
  Write("json_message", "private-word", R"({"private":["seven"]})");
  Write("json_message", "private-object", R"({"private":{"a":2,"b":"3"}})");
  Write("json_message", "private-negative", R"({"private":[-1]})");
  Write("json_message", "private-big", R"({"private":[4294967296]})");
  Write("json_message", "private-nested", R"({"x":{"private":[2]},"private":[3]})");
  Write("json_message", "escaped-key", R"({"priv\u0061te":[2]})");
  Write("json_message", "not-json", R"({"say":)");
  Write("json_message", "top-array", R"([{"private":[2]}])");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  root = argv[1];
  auto key = kavora::client::RsaKeyPair::Generate(2048);
  std::vector<Sample> samples = ClientCommands(key->PublicKeyDer());
  CommandCorpus(samples);
  FrameCorpus(samples);
  ConfigCorpus();
  ProfileCorpus();
  JsonCorpus();
  for (const Sample& s : samples) {
    if (s.header == kavora::wire::number::JsonMessage) Write("json_message", "from-" + s.name, s.body);
  }
  return 0;
}
