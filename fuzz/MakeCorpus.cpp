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

// Set by main before the first Write. While it is empty, the seed paths would be relative to the
// working directory.
fs::path root;

// Creates the target's directory when it is missing and truncates, so a second run replaces a seed
// in place. The "seed-" prefix keeps these files apart from the fuzzers' own finds. Two calls with
// the same target and name leave only the later bytes, so names must be unique within a target.
// Binary mode keeps the bytes exactly as built.
void Write(const std::string& target, const std::string& name, const std::string& bytes) {
  fs::create_directories(root / target);
  std::ofstream out(root / target / ("seed-" + name), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One client command before any wrapping: the command number and its plain body. The corpus
// functions each add their own record or frame around it. The name becomes part of the seed's file
// name and is also the key by which CommandCorpus picks commands for its connection.
struct Sample {
  std::string name;
  int32_t header;
  std::string body;
};

// Builds the list that the command, frame and logged-in corpora share, so an entry added here
// gives a seed in all three. The key is passed in so that "register" carries a real DER key beside
// the empty and the overlong one.
std::vector<Sample> ClientCommands(const std::string& publicKeyDer) {
  kavora::client::ProfileRecord profile;
  profile.Name("Mira").Trip("secret").Text("hello there").BareKey(100);
  return {
      {"logout-own", kavora::wire::number::Logout, kavora::wire::EncodeU32(1)},
      {"logout-empty", kavora::wire::number::Logout, ""},
      {"stage-request", kavora::wire::number::StageRequest, ""},
      {"register", kavora::wire::number::Register, publicKeyDer},
      {"register-empty", kavora::wire::number::Register, ""},
      // Longer than any key the server takes.
      {"register-too-long", kavora::wire::number::Register, std::string(2200, '0')},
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
  // The length field has 16 bits, so a body over 65535 bytes would get a length that does not
  // match it; the longest sample has 2200. For "logout-own" the record is 8 bytes: header, sender,
  // two length bytes and the four of the user id.
  return Encode(static_cast<uint8_t>(header), sender, static_cast<uint16_t>(body.size())) + body;
}

// Writes each sample as a seed of its own, sent by session 0, then the cases that need another
// sender or several commands in a row.
void CommandCorpus(const std::vector<Sample>& samples) {
  for (const Sample& s : samples) Write("command", s.name, Record(s.header, 0, s.body));
  // A session without a user, and a connection of user 2 closing.
  Write("command", "unbound-profile", Record(kavora::wire::number::ProfileFieldUpdate, 3, Encode(uint32_t{165}, std::string("t"))));
  // Bit 7 of the sender byte means no session; the target then takes the user whose connection
  // closes from the first four body bytes, here 2.
  Write("command", "session-logout", Record(kavora::wire::number::Logout, 0x80, kavora::wire::EncodeU32(2)));
  // A whole connection: login, register, stage, profile, requests, relay, logout.
  std::string flow;
  // The order of this list is the order of the commands, whatever their order in the samples. It
  // has eight names, as many as the command target runs per input, so a ninth would never be
  // reached.
  for (const char* name : {"login", "register", "stage-request", "profile-update", "user-changes-request",
                           "json-private", "profile-field-update", "logout-own"}) {
    // A lookup by name: a name that no sample carries adds nothing and gives no error, so renaming
    // a sample means changing the list above as well.
    for (const Sample& s : samples) {
      if (s.name == name) flow += Record(s.header, 1, s.body);
    }
  }
  Write("command", "connection", flow);
}

// Writes each sample as a single plain frame and all of them joined as one stream, then the
// layered frames, and last the malformed byte strings that are put together by hand.
void FrameCorpus(const std::vector<Sample>& samples) {
  std::string stream;
  for (const Sample& s : samples) {
    Write("frame_decoder", s.name, kavora::wire::EncodeFrame(s.header, s.body, nullptr));
    stream += kavora::wire::EncodeFrame(s.header, s.body, nullptr);
  }
  Write("frame_decoder", "stream", stream);

  // Compressed, enciphered, and both; the cipher stream runs across frames.
  Encrypter cipher(FuzzKeyMaterial());
  // A run of 300 equal bytes shrinks well, so the same body serves for the compressed frame and
  // for the one that is compressed and enciphered.
  const std::string big(300, 'A');
  Write("frame_decoder", "compressed", kavora::wire::EncodeFrame(kavora::wire::number::JsonMessage, big, nullptr));
  // These three frames share one Encrypter and must be joined in the order they were encoded,
  // because each continues the cipher stream where the one before it stopped.
  std::string enciphered = kavora::wire::EncodeFrame(kavora::wire::number::StageRequest, "", &cipher);
  enciphered += kavora::wire::EncodeFrame(kavora::wire::number::JsonMessage, R"({"say":"~}~}"})", &cipher);
  enciphered += kavora::wire::EncodeFrame(kavora::wire::number::JsonMessage, big, &cipher);
  Write("frame_decoder", "enciphered-stream", enciphered);
  // The body consists only of the bytes 0x7e and 0x7d, which have a meaning in the framing, so the
  // encoder has to escape every one of them.
  Write("frame_decoder", "stuffed", kavora::wire::EncodeFrame(kavora::wire::number::JsonMessage, std::string("\x7e\x7d\x7e", 3), nullptr));
  Write("frame_decoder", "empty-frames", "\x7e\x7e");
  // The escape byte stands right before the delimiter, so there is no byte left for it to escape.
  Write("frame_decoder", "trailing-escape", std::string("\x02\x7d\x7e", 3));
  // The literal is split because a hex escape takes all hex digits that follow: in one piece, "a",
  // "b" and "c" would become part of the escape.
  Write("frame_decoder", "no-delimiter", "\x02" "abc");
  // A compressed prefix that announces more than the block holds.
  Write("frame_decoder", "bad-length", kavora::wire::Escape(std::string("\xf0\xff\xff\x10\x41", 5)) + "\x7e");
}

// Each seed is one configuration text, and most differ from a plain valid one in a single point: a
// wrong type, a value out of range, a key in another case or a syntax slip.
void ConfigCorpus() {
  Write("config", "empty", "");
  // The comments inside the raw string belong to the seed, so the reader meets both the line and
  // the block style.
  Write("config", "full", R"({
  // every key
  "port": 40000, "server_name": "Test", "stage": "stage:Test",
  /* block comment */ "capacity": 5, "receive_limit_1": 1000, "receive_limit_2": 2000,
  "blocking_address_patterns": ["10.0.0.*", "192.168.?.5"]
})");
  Write("config", "trailing-comma", R"({"port": 40000,})");
  Write("config", "port-string", R"({"port": "40000"})");
  // 70000 is above 65535, the highest port number; the capacity beside it is an ordinary value.
  Write("config", "port-out-of-range", R"({"port": 70000, "capacity": 3})");
  Write("config", "port-fraction", R"({"port": 39390.5})");
  Write("config", "port-letters", R"({"port": "abc"})");
  Write("config", "capacity-negative", R"({"capacity": -5})");
  Write("config", "patterns-string", R"({"blocking_address_patterns": "10.0.0.1"})");
  Write("config", "patterns-objects", R"({"blocking_address_patterns": [{}, [], "1.*"]})");
  Write("config", "key-case", R"({"Port": 1})");
  Write("config", "name-object", R"({"server_name": {}})");
  Write("config", "top-array", R"([1, 2, 3])");
  // In a raw string the backslashes reach the file unchanged, so it is the JSON parser that has to
  // resolve the escapes.
  Write("config", "escapes", R"({"stage": "st\u00e9ge\n\"x\""})");
}

// Record bytes for the profile parser: complete ones, then ones with a long, unknown or cut field.
// Where a good field follows a bad one, the seed also covers how parsing goes on after it.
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
  // The field announces 50 bytes but only the five of "short" follow.
  Write("profile", "cut-length", Encode(uint16_t{163}, uint32_t{50}) + "short");
  // One byte is left over after the last field, too little for another 16-bit key.
  Write("profile", "odd-byte", all.Bytes() + "\x01");
  kavora::client::ProfileRecord limits;
  // The second trip is one byte longer than the first, so the record holds the same key on both
  // sides of that length.
  limits.Name(std::string(32, 'x')).Trip(std::string(64, 's')).Text(std::string(64, 't')).Trip(std::string(65, 's'));
  Write("profile", "limits", limits.Bytes());
}

// Most seeds vary the shape of "private": array, string, object, empty, nested or with unusual
// numbers. The rest cover text without that key or without a valid top-level object.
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
  // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit id can hold; cut to 32
  // bits it would turn into 0.
  Write("json_message", "private-big", R"({"private":[4294967296]})");
  // Only the second "private" is a key of the top-level object; the first one belongs to "x".
  Write("json_message", "private-nested", R"({"x":{"private":[2]},"private":[3]})");
  // The escape stands for "a", so the key equals "private" only after unescaping, and a search of
  // the raw text does not find it.
  Write("json_message", "escaped-key", R"({"priv\u0061te":[2]})");
  Write("json_message", "not-json", R"({"say":)");
  Write("json_message", "top-array", R"([{"private":[2]}])");
}


// A request to the admin API (listener byte 0) or the metrics page (1).
void HttpSeed(const std::string& name, uint8_t listener, const std::string& request) {
  Write("http_request", name, std::string(1, static_cast<char>(listener)) + request);
}

// Builds a request with the token. The content headers are added only for a body, with the length
// taken from it, so "[1]" gets Content-Length 3. Seeds that need a wrong length, no token or a
// broken head are written out by hand instead.
std::string AdminRequest(const std::string& method, const std::string& target, const std::string& body = "") {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer fuzz-token\r\n";
  if (!body.empty()) request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return request + "\r\n" + body;
}

void HttpCorpus() {
  HttpSeed("console", 0, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  HttpSeed("console-head", 0, "HEAD /console HTTP/1.0\r\n\r\n");
  HttpSeed("console-post", 0, "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
  HttpSeed("no-token", 0, "GET /api/status HTTP/1.1\r\n\r\n");
  // The token differs from the one in AdminRequest only in its last letter and has the same
  // length; the scheme is in lower case.
  HttpSeed("wrong-token", 0, "GET /api/status HTTP/1.1\r\nAuthorization: bearer fuzz-tokem\r\n\r\n");
  HttpSeed("status", 0, AdminRequest("GET", "/api/status"));
  HttpSeed("sessions", 0, AdminRequest("GET", "/api/sessions"));
  HttpSeed("users", 0, AdminRequest("GET", "/api/users?limit=1"));
  HttpSeed("samples", 0, AdminRequest("GET", "/api/samples"));
  HttpSeed("status-post", 0, AdminRequest("POST", "/api/status"));
  HttpSeed("kick", 0, AdminRequest("POST", "/api/sessions/7/kick", R"({"by":"ops"})"));
  HttpSeed("kick-word", 0, AdminRequest("POST", "/api/sessions/x/kick"));
  HttpSeed("ban-add", 0, AdminRequest("POST", "/api/bans", R"({"pattern":"10.0.*","seconds":60,"reason":"spam","by":"ops"})"));
  HttpSeed("ban-add-bad", 0, AdminRequest("POST", "/api/bans", R"({"pattern":"a b","seconds":1.5,"reason":7})"));
  HttpSeed("ban-list", 0, AdminRequest("GET", "/api/bans"));
  HttpSeed("ban-remove", 0, AdminRequest("DELETE", "/api/bans", R"({"pattern":"10.0.*"})"));
  HttpSeed("ban-put", 0, AdminRequest("PUT", "/api/bans", R"({"pattern":"1"})"));
  HttpSeed("drain", 0, AdminRequest("POST", "/api/drain", R"({"seconds":30,"by":"ops"})"));
  HttpSeed("drain-bad", 0, AdminRequest("POST", "/api/drain", R"({"seconds":0})"));
  HttpSeed("body-not-object", 0, AdminRequest("POST", "/api/bans", "[1]"));
  HttpSeed("no-call", 0, AdminRequest("GET", "/api/nothing"));
  HttpSeed("no-page", 0, "GET /elsewhere HTTP/1.1\r\n\r\n");
  // The chunk size is hexadecimal: "d" is 13, the length of {"pattern":1}. A change to that body
  // needs a new size.
  HttpSeed("chunked", 0, "POST /api/bans HTTP/1.1\r\nAuthorization: Bearer fuzz-token\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "d\r\n{\"pattern\":1}\r\n0\r\n\r\n");
  HttpSeed("body-too-large", 0, "POST /api/bans HTTP/1.1\r\nContent-Length: 999999\r\n\r\n");
  // 70 << 1 is 140: bit 0 stays 0 for the admin listener, and the upper seven bits carry 70. The
  // request is the same as in "status".
  HttpSeed("head-too-large", 0 | (70 << 1), AdminRequest("GET", "/api/status"));
  HttpSeed("bad-grammar", 0, "GET / HTTP/9\r\n\r\n");
  HttpSeed("incomplete", 0, "GET /api/status HTTP/1.1\r\nAuthoriz");
  HttpSeed("metrics", 1, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  HttpSeed("metrics-head", 1, "HEAD /metrics HTTP/1.1\r\n\r\n");
  HttpSeed("metrics-post", 1, "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  HttpSeed("metrics-body", 1, "POST /metrics HTTP/1.1\r\nContent-Length: 1\r\n\r\nx");
  HttpSeed("metrics-elsewhere", 1, "GET /metrics/ HTTP/1.1\r\n\r\n");
}

void BanFileCorpus() {
  // The ban_file target reads with a fixed time of 1800000000, so an end of 1900000000 is still
  // ahead, while 0 marks a ban without an end. In "ended", the end of 2 is long past.
  Write("ban_file", "two", R"({"bans":[{"pattern":"10.0.0.*","reason":"spam","since":1700000000,"until":0},)"
                           R"({"pattern":"192.168.1.7","reason":"","since":1700000000,"until":1900000000}]})");
  Write("ban_file", "ended", R"({"bans":[{"pattern":"1.2.3.4","reason":"x","since":1,"until":2}]})");
  Write("ban_file", "twice", R"({"bans":[{"pattern":"a","reason":"1"},{"pattern":"b"},{"pattern":"a","reason":"2"}]})");
  // Each entry is unusable or odd in its own way; the last "until" is the largest unsigned 64-bit
  // number, beyond what a signed one can hold.
  Write("ban_file", "bad-entries", R"({"bans":[1,"x",{"pattern":""},{"pattern":"a b"},{"pattern":"c","reason":"\u0001"},)"
                                   R"({"pattern":"d","until":-5},{"pattern":"e","until":18446744073709551615}]})");
  Write("ban_file", "no-list", R"({"bans":{}})");
  Write("ban_file", "not-json", R"({"bans":[)");
  Write("ban_file", "empty", "");
}

// One record of the logged-in target: a command, an enciphered payload or a plain one.
std::string LoggedInRecord(uint8_t kind, const std::string& bytes) {
  return Encode(kind, static_cast<uint16_t>(bytes.size())) + bytes;
}

void LoggedInCorpus(const std::vector<Sample>& samples) {
  std::string flow;
  for (const Sample& s : samples) {
    // For kind 0 the command number is the first payload byte, so the record's length counts it
    // along with the body.
    const std::string record = LoggedInRecord(0, std::string(1, static_cast<char>(s.header)) + s.body);
    Write("logged_in", s.name, record);
    // The Logout samples come first in the list; left in, they would precede all the other
    // commands of the joined flow. They still have seeds of their own.
    if (s.header != kavora::wire::number::Logout) flow += record;
  }
  Write("logged_in", "all-commands", flow);
  const std::string json = std::string(1, static_cast<char>(kavora::wire::number::JsonMessage)) +
                           R"({"say":")" + std::string(300, 'a') + R"("})";
  // EncodePayload takes the command number separately, so the leading number byte of json is cut
  // off again.
  Write("logged_in", "compressed-payload", LoggedInRecord(1, EncodePayload(kavora::wire::number::JsonMessage, json.substr(1))));
  Write("logged_in", "plain-after-cipher", LoggedInRecord(2, EncodePayload(kavora::wire::number::StateUpdate,
                                                                          Encode(uint16_t{1}, uint16_t{2}, uint16_t{3}, uint8_t{4}, uint8_t{5}))));
  // The explicit length is needed: the literal contains zero bytes, and without it the string
  // would end after the second byte.
  Write("logged_in", "bad-compressed", LoggedInRecord(1, std::string("\xF0\x14\x00\x00\x10\x00junk", 10)));
  Write("logged_in", "nested-cipher", LoggedInRecord(1, std::string("\xF1\x07\x01\x02", 4)));
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  root = argv[1];
  // The key is new on every run, so the seeds that contain the "register" body change with each
  // refresh, while the others are built from fixed values.
  auto key = kavora::client::RsaKeyPair::Generate(2048);
  std::vector<Sample> samples = ClientCommands(key->PublicKeyDer());
  CommandCorpus(samples);
  FrameCorpus(samples);
  ConfigCorpus();
  ProfileCorpus();
  JsonCorpus();
  HttpCorpus();
  BanFileCorpus();
  LoggedInCorpus(samples);
  // The JSON bodies of the command samples also serve the json_message target; "from-" keeps their
  // names clear of those in JsonCorpus.
  for (const Sample& s : samples) {
    if (s.header == kavora::wire::number::JsonMessage) Write("json_message", "from-" + s.name, s.body);
  }
  return 0;
}
