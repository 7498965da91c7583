// docs/protocol.md checked against the protocol table, the codec and a
// running server: the commands table, every complete example frame, the
// status line, the test datagram, the worked UserChanges and JsonRelay
// examples, and every quoted log line. An example that drifts from what the
// code does fails here.
#include <kavora/crypto/Encrypter.h>
#include <kavora/wire/CommandNumber.h>
#include <kavora/wire/Encoding.h>
#include <kavora/wire/Frame.h>
#include <kavora/wire/Protocol.h>
#include <kavora/transport/Limits.h>
#include <kavora/wire/Bodies.h>
#include "support/HandlerServer.h"
#include "support/RawTcpClient.h"
#include "support/RawUdpSocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>

using namespace kavora::base;
using namespace kavora::crypto;
using namespace kavora::wire;
using namespace kavora::transport;
using namespace kavora::account;
using namespace kavora::client;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Named by the build: __FILE__ may be relative where the build maps its paths.
const fs::path SourceRoot = fs::path(KAVORA_SOURCE_DIR);

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string& Reference() {
  static const std::string text = ReadFile(SourceRoot / "docs" / "protocol.md");
  return text;
}

// Runs of blanks and line ends as one blank: markdown wraps where it likes.
std::string Flattened(std::string_view text) {
  std::string flat;
  for (const char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!flat.empty() && flat.back() != ' ') flat += ' ';
    } else {
      flat += c;
    }
  }
  return flat;
}

// The bytes of a text of hexadecimal pairs ("0A 7E"); nullopt for anything else.
std::optional<std::string> HexBytes(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string pair, bytes;
  while (in >> pair) {
    if (pair.size() != 2 || !std::isxdigit(static_cast<unsigned char>(pair[0])) ||
        !std::isxdigit(static_cast<unsigned char>(pair[1]))) {
      return std::nullopt;
    }
    bytes += static_cast<char>(std::stoi(pair, nullptr, 16));
  }
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

struct Span {
  std::string text;  // between the backticks
  std::string line;  // the whole source line, for the table row it is in
};

std::vector<Span> CodeSpans(const std::string& text) {
  std::vector<Span> spans;
  std::size_t at = 0;
  while ((at = text.find('`', at)) != std::string::npos) {
    if (text.compare(at, 3, "```") == 0) {  // a fenced block: not a span
      at = text.find("```", at + 3);
      if (at == std::string::npos) break;
      at += 3;
      continue;
    }
    const std::size_t end = text.find('`', at + 1);
    if (end == std::string::npos) break;
    const std::size_t lineStart = text.rfind('\n', at) + 1;
    const std::size_t lineEnd = text.find('\n', end);
    spans.push_back({text.substr(at + 1, end - at - 1), text.substr(lineStart, lineEnd - lineStart)});
    at = end + 1;
  }
  return spans;
}

// The bytes a frame's body re-encodes to through the codec's reader and
// writer; throws when the body does not read. nullopt where the codec has no
// reader (the body is opaque or a sequence).
std::optional<std::string> ReadBack(int header, const std::string& body) {
  static const std::map<int, std::function<std::string(const std::string&)>> readers{
      {number::Logout, [](const std::string& b) { return kavora::wire::Logout::Parse(b).Encode(); }},
      {number::StateUpdate, [](const std::string& b) { return kavora::wire::StateUpdate::Parse(b).Encode(); }},
      {number::Login, [](const std::string& b) { return kavora::wire::Login::Parse(b).Encode(); }},
      {number::UserChangesRequest, [](const std::string& b) { return kavora::wire::UserChangesRequest::Parse(b).Encode(); }},
      {number::ProfileFieldUpdate, [](const std::string& b) { return kavora::wire::ProfileFieldUpdate::Parse(b).Encode(); }},
      {number::UserState, [](const std::string& b) { return kavora::wire::UserState::Parse(b).Encode(); }},
      {number::UserRevision, [](const std::string& b) { return kavora::wire::UserRevision::Parse(b).Encode(); }},
      {number::LoginRefused, [](const std::string& b) { return kavora::wire::LoginRefused::Parse(b).Encode(); }},
      {number::Stage, [](const std::string& b) { return kavora::wire::Stage::Parse(b).Encode(); }},
      {number::JsonRelay, [](const std::string& b) { return kavora::wire::JsonRelay::Parse(b).Encode(); }},
      {number::UserChanges,
       [](const std::string& b) {
         kavora::wire::UserChanges::Parse(b);  // no writer: reading every entry is the check
         return b;
       }},
      // Bodies these commands do not have.
      {number::StageRequest, [](const std::string&) { return std::string(); }},
      {number::CipherOn, [](const std::string&) { return std::string(); }},
      {number::NoAccount, [](const std::string&) { return std::string(); }},
      {number::Welcome, [](const std::string&) { return std::string(); }},
      {number::ServerFull, [](const std::string&) { return std::string(); }},
  };
  const auto reader = readers.find(header);
  if (reader == readers.end()) return std::nullopt;
  return reader->second(body);
}

// A complete example frame: stuffed bytes and the delimiter, one frame.
struct Example {
  std::string frame;  // without the delimiter
  Span span;
};

std::vector<Example> ExampleFrames() {
  std::vector<Example> examples;
  for (const Span& span : CodeSpans(Reference())) {
    const auto bytes = HexBytes(span.text);
    if (!bytes || bytes->size() < 2 || bytes->back() != '\x7E' || bytes->front() == '\x7E') continue;
    // One delimiter only: "7E 7E" and the like are about splitting, not frames.
    if (bytes->find('\x7E') != bytes->size() - 1) continue;
    examples.push_back({bytes->substr(0, bytes->size() - 1), span});
  }
  return examples;
}

// The command number in the first cell of a table row of the commands table.
std::optional<int> RowNumber(const std::string& line) {
  static const std::regex row(R"(^\| (\d+) \| `\w+` \|)");
  std::smatch match;
  if (!std::regex_search(line, match, row)) return std::nullopt;
  return std::stoi(match[1]);
}

// Reads a body field by field as the protocol table's row has it; true when
// the fields take the whole body. Throws MalformedBody when it ends inside one.
bool ReadsAs(const kavora::wire::BodyFields& fields, std::string_view body) {
  for (const FieldKind field : fields.View()) {
    switch (field) {
      case FieldKind::U8:
        TakeU8(body);
        break;
      case FieldKind::U16:
        TakeU16(body);
        break;
      case FieldKind::U32:
        TakeU32(body);
        break;
      case FieldKind::String:
        TakeString(body);
        break;
      case FieldKind::OptionalU32:
        if (!body.empty()) TakeU32(body);
        break;
      case FieldKind::Rest:
      case FieldKind::Entries:
        body = {};
        break;
    }
  }
  return body.empty();
}

// The rows of the commands table: number, name and direction.
struct DocumentedCommand {
  int number;
  std::string name;
  std::string direction;
};

std::vector<DocumentedCommand> DocumentedCommands() {
  const std::string& text = Reference();
  const std::size_t start = text.find("\n## Commands\n");
  if (start == std::string::npos) return {};
  const std::string section = text.substr(start, text.find("\n#", start + 1) - start);
  static const std::regex row(R"(\n\| (\d+) \| `(\w+)` \| ([^|]+) \|)");
  std::vector<DocumentedCommand> rows;
  for (std::sregex_iterator it(section.begin(), section.end(), row), end; it != end; ++it) {
    rows.push_back({std::stoi((*it)[1]), (*it)[2], (*it)[3]});
  }
  return rows;
}

std::string DirectionText(CommandDirection direction) {
  switch (direction) {
    case CommandDirection::ToServer:
      return "C→S";
    case CommandDirection::ToClient:
      return "S→C";
    case CommandDirection::ToStatusSocket:
      return "C→S, UDP";
  }
  return "?";
}

TEST(ProtocolReference, TheCommandsTableHoldsEveryCommandOfTheProtocolTableAndNoOther) {
  const std::vector<DocumentedCommand> documented = DocumentedCommands();
  ASSERT_FALSE(documented.empty()) << "the commands table was not found";
  for (const DocumentedCommand& row : documented) {
    SCOPED_TRACE(std::to_string(row.number) + " " + row.name);
    const CommandRow* command = FindCommand(row.number);
    ASSERT_NE(command, nullptr) << "a command the protocol table lacks";
    EXPECT_EQ(row.name, command->name);
    EXPECT_EQ(row.direction, DirectionText(command->direction));
  }
  for (const CommandRow& command : ProtocolTable) {
    const auto rows = std::count_if(documented.begin(), documented.end(),
                                    [&](const DocumentedCommand& row) { return row.number == command.number; });
    EXPECT_EQ(rows, 1) << command.name << " has no row of its own";
  }
}

TEST(ProtocolReference, EveryExampleFrameIsWhatTheCodecWrites) {
  const auto examples = ExampleFrames();
  ASSERT_GE(examples.size(), 15u) << "the commands table's examples were not found";
  for (const Example& example : examples) {
    SCOPED_TRACE(example.span.text);
    Encrypter unused;
    kavora::wire::DecodedFrame decoded;
    ASSERT_NO_THROW(decoded = kavora::wire::DecodeFrame(example.frame, unused));
    // Stuffing and the choice of compression are the codec's; a compressed
    // example shows what a client may send (the server's answer to it is
    // checked with a server below).
    if (example.frame.front() != '\xF0') {
      EXPECT_EQ(kavora::wire::EncodeFrame(decoded.header, decoded.body, nullptr), example.frame + '\x7E');
    }
    if (const auto row = RowNumber(example.span.line)) {
      EXPECT_EQ(decoded.header, *row) << "the row's number";
    }
    try {
      if (const CommandRow* command = FindCommand(decoded.header)) {
        EXPECT_TRUE(ReadsAs(command->fields, decoded.body)) << "bytes after the protocol table's fields";
      }
      if (const auto again = ReadBack(decoded.header, decoded.body)) {
        EXPECT_EQ(Hex(*again), Hex(decoded.body)) << "bytes the command does not have";
      }
    } catch (const kavora::wire::MalformedBody& error) {
      ADD_FAILURE() << "the body does not read: " << error.what();
    }
    // A quoted value beside the example, ("stage:Velmora") or (name "bot"),
    // is a string of its body.
    static const std::regex quoted(R"re(\((?:\w+ )?"([^"]*)"\))re");
    const std::string cell = example.span.line.substr(example.span.line.find(example.span.text));
    std::smatch match;
    if (std::regex_search(cell, match, quoted)) {
      EXPECT_NE(decoded.body.find(kavora::wire::EncodeString(match[1].str())), std::string::npos) << match[1];
    }
  }
}

TEST(ProtocolReference, FieldExamplesAreTheEncoding) {
  const std::string flat = Flattened(Reference());
  static const std::regex field(R"re("(\w*)" is `([0-9A-F ]+)`)re");
  int found = 0;
  for (std::sregex_iterator it(flat.begin(), flat.end(), field), end; it != end; ++it, ++found) {
    EXPECT_EQ(Hex(kavora::wire::EncodeString((*it)[1].str())), Hex(*HexBytes((*it)[2].str()))) << (*it)[0];
  }
  EXPECT_GE(found, 2);
}

// What the server itself says, on a server with the stated defaults.
class ProtocolReferenceServer : public ::testing::Test {
 protected:
  static Config Defaults() {
    Config config;  // the status line's name, stage and capacity at their defaults
    config.port = 0;
    config.receive_limit_1 = 1 << 30;
    config.receive_limit_2 = 1 << 30;
    return config;
  }
  HandlerServer server_{Defaults()};
};

// The fenced block after `marker`, as bytes.
std::string FencedHexAfter(const std::string& marker) {
  const std::string& text = Reference();
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) return {};
  const std::size_t open = text.find("```\n", at);
  const std::size_t close = text.find("```", open + 4);
  return HexBytes(text.substr(open + 4, close - open - 4)).value_or("");
}

TEST_F(ProtocolReferenceServer, StatusLineAndTestDatagramAreTheServersBytes) {
  static const std::regex statusIntro(R"(these (\d+) bytes:)");
  std::smatch count;
  ASSERT_TRUE(std::regex_search(Reference(), count, statusIntro));
  const std::string documented = FencedHexAfter(count[0].str());
  EXPECT_EQ(documented.size(), std::stoul(count[1]));
  EXPECT_NE(Flattened(Reference()).find("that is `" + documented + "`"), std::string::npos);

  RawUdpSocket udp;
  udp.SendTo(server_.Port(), "\xE0");
  const auto status = udp.Receive();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->bytes, documented);

  // The test datagram: its text, its bytes, and what a Login makes the server send.
  static const std::regex datagram(R"re(bytes "([^"]+)" \(`([0-9A-F ]+)`)re");
  const std::string flat = Flattened(Reference());
  std::smatch packet;
  ASSERT_TRUE(std::regex_search(flat, packet, datagram));
  EXPECT_EQ(*HexBytes(packet[2].str()), packet[1].str());
  auto client = server_.Connect();
  client->Login("", 2, udp.Port());
  const auto sent = udp.Receive();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->bytes, packet[1].str());
}

TEST_F(ProtocolReferenceServer, WorkedExamplesAreWhatTheServerSends) {
  // "For user 1 at revision 4 from 127.0.0.1, port 5000, asked with revision 0:"
  const std::string flat = Flattened(Reference());
  static const std::regex changes(R"(port (\d+), asked with revision 0: `([0-9A-F ]+)`)");
  std::smatch example;
  ASSERT_TRUE(std::regex_search(flat, example, changes));
  auto first = std::make_unique<kavora::client::Client>(HandlerServer::SharedClientKey());
  first->Connect("127.0.0.1", server_.Port());
  kavora::client::LoginOptions options;
  options.udpPort = static_cast<uint16_t>(std::stoi(example[1]));
  ASSERT_EQ(first->LoginSequence(options), 1u);
  first->UserChangesRequest(1, 0);
  const auto answer = Next(*first, number::UserChanges, HandlerServer::ReplyTimeout);
  ASSERT_TRUE(answer);
  EXPECT_EQ(Hex(kavora::wire::EncodeFrame(number::UserChanges, answer->body, nullptr)), Hex(*HexBytes(example[2].str())));

  // `{"to":"bot","text":"hi"}` from user 2 reaches everybody as `15 00 00 00 27` + `{...}` + `00 00 00 18` + `...` + `7E`.
  static const std::regex relay(
      R"re(`([^`]+)` from user (\d+) reaches everybody as `([0-9A-F ]+)` \+ `([^`]+)` \+ `([0-9A-F ]+)` \+ `([^`]+)` \+ `7E`)re");
  std::smatch relayed;
  ASSERT_TRUE(std::regex_search(flat, relayed, relay));
  auto second = server_.LoggedIn();
  ASSERT_EQ(second->User(), static_cast<uint32_t>(std::stoi(relayed[2])));
  second->JsonMessage(relayed[1].str());
  const auto got = Next(*first, number::JsonRelay, HandlerServer::ReplyTimeout);
  ASSERT_TRUE(got);
  std::string serverJson = relayed[4].str();
  static const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)");
  const auto parsed = kavora::wire::JsonRelay::Parse(got->body);
  std::smatch stamp;
  ASSERT_TRUE(std::regex_search(parsed.serverJson, stamp, time)) << parsed.serverJson;
  serverJson = std::regex_replace(serverJson, time, stamp[0].str());
  const std::string documented = *HexBytes(relayed[3].str()) + serverJson + *HexBytes(relayed[5].str()) +
                                 relayed[6].str();
  EXPECT_EQ(Hex(std::string(1, static_cast<char>(number::JsonRelay)) + got->body), Hex(documented));
}

// A server of its own: one log capture at a time.
TEST(ProtocolReference, ABlockedAddressReceivesNoByteNotEvenWelcome) {
  ASSERT_NE(Flattened(Reference()).find("you receive no byte at all, not even `Welcome`"), std::string::npos);
  Config config = HandlerServer::TestConfig();
  config.blocking_address_patterns = {"127.0.0.1"};
  HandlerServer blocking(config);
  RawTcpClient raw(blocking.Port());
  std::string received;
  EXPECT_TRUE(raw.WaitClosed(HandlerServer::ReplyTimeout, &received));
  EXPECT_EQ(Hex(received), "");
  EXPECT_TRUE(blocking.Log().WaitFor("INFO: Blocked IP Address: 127.0.0.1"));
}

// What the reference says a client is not told, or may do unasked: each with
// the bytes that show it.
TEST_F(ProtocolReferenceServer, WhatAClientIsAndIsNotToldIsWhatTheServerDoes) {
  const std::string flat = Flattened(Reference());
  {
    SCOPED_TRACE("a compressed body of any size is taken");
    static const std::regex compressed(R"(is the frame `(F0 [0-9A-F ]+)`)");
    std::smatch frame;
    ASSERT_TRUE(std::regex_search(flat, frame, compressed));
    RawTcpClient raw(server_.Port());
    ASSERT_TRUE(raw.ReadFrame());  // Welcome
    raw.SendBytes(*HexBytes(frame[1].str()));
    const auto answer = raw.ReadFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(static_cast<uint8_t>(answer->front()), number::Stage) << Hex(*answer);
  }
  auto first = server_.LoggedIn();
  first->ProfileUpdate({});
  ASSERT_TRUE(Next(*first, number::UserRevision, HandlerServer::ReplyTimeout));
  ReceiveAll(*first);
  {
    SCOPED_TRACE("Register announces nothing; the first ProfileUpdate does");
    ASSERT_NE(flat.find("`Register` announces nothing"), std::string::npos);
    auto second = server_.LoggedIn();
    server_.Barrier(*second);
    EXPECT_FALSE(Next(*first, number::UserRevision)) << "the newcomer was announced";
    EXPECT_FALSE(Next(*second, number::UserRevision)) << "the newcomer got a list";
    second->ProfileUpdate({});
    const auto announced = Next(*first, number::UserRevision, HandlerServer::ReplyTimeout);
    ASSERT_TRUE(announced);
    EXPECT_EQ(kavora::wire::UserRevision::Parse(announced->body).userId, second->User());
    EXPECT_TRUE(Next(*second, number::UserRevision, HandlerServer::ReplyTimeout)) << "the list";
    ReceiveAll(*second);

    SCOPED_TRACE("a cut ProfileUpdate is stored, its revision raised, and nobody told");
    ASSERT_NE(flat.find("A body cut short inside a field keeps the fields before the cut"), std::string::npos);
    // Name "cut", then key 165 announcing 10 bytes of which 2 came.
    second->Send(number::ProfileUpdate, std::string("\x00\xA3\x00\x00\x00\x03" "cut" "\x00\xA5\x00\x00\x00\x0A" "ab", 17));
    server_.Barrier(*second);
    EXPECT_FALSE(Next(*first, number::UserRevision)) << "the cut update was announced";
    EXPECT_FALSE(Next(*second, number::UserRevision)) << "the cut update fetched a list";
    second->UserChangesRequest(second->User(), 0);
    const auto changes = Next(*second, number::UserChanges, HandlerServer::ReplyTimeout);
    ASSERT_TRUE(changes);
    const auto read = kavora::wire::UserChanges::Parse(changes->body);
    EXPECT_EQ(read.revision, 5u) << "one above the 4 of a new user";
    EXPECT_NE(changes->body.find(kavora::wire::EncodeString("cut")), std::string::npos) << Hex(changes->body);
  }
}

// A quoted log line, INFO "..." or ERROR "...", with its capitals words
// (ID, N, ADDRESS ...) and "…" standing for any text.
struct QuotedLine {
  std::string kind;  // "INFO: " or "ERROR: "
  std::string text;
  std::regex pattern;
  std::vector<std::string> literals;  // the fixed parts between the stand-ins
};

std::vector<QuotedLine> QuotedLogLines() {
  static const std::regex quoted(R"re(\b(INFO|ERROR) "([^"]+)")re");
  static const std::regex standIn(R"(\b(ID|RATE|ADDRESS|NAME|FILE|HEX|N|M)\b|…|\bvN\b|\b0xHEX\b|\bNbyte\b)");
  const std::string flat = Flattened(Reference());
  std::vector<QuotedLine> lines;
  for (std::sregex_iterator it(flat.begin(), flat.end(), quoted), end; it != end; ++it) {
    QuotedLine line{(*it)[1].str() + ": ", (*it)[2].str(), std::regex(), {}};
    std::string pattern;
    std::size_t at = 0;
    auto literal = [&](const std::string& part) {
      static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
      pattern += std::regex_replace(part, special, R"(\$&)");
      // The sources write numbers through format fields: digits part the literals.
      static const std::regex digits(R"(\d+)");
      for (std::sregex_token_iterator piece(part.begin(), part.end(), digits, -1), none; piece != none; ++piece) {
        if (piece->str().find_first_not_of(" :;,()") != std::string::npos) line.literals.push_back(piece->str());
      }
    };
    for (std::sregex_iterator m(line.text.begin(), line.text.end(), standIn), none; m != none; ++m) {
      const auto position = static_cast<std::size_t>(m->position());
      // "vN", "0xHEX", "Nbyte": the letters beside the stand-in belong to the text.
      const std::string before = m->str() == "vN" ? "v" : m->str() == "0xHEX" ? "0x" : "";
      literal(line.text.substr(at, position - at) + before);
      pattern += "(.+)";
      if (m->str() == "Nbyte") literal("byte");
      at = position + static_cast<std::size_t>(m->length());
    }
    literal(line.text.substr(at));
    line.pattern = std::regex(pattern);
    lines.push_back(std::move(line));
  }
  return lines;
}

// The server's own sources: a line no test here provokes must at least be
// made of text the server writes.
bool InServerSources(const QuotedLine& line) {
  static const std::string sources = [] {
    std::string all;
    for (const char* folder : {"base", "wire", "admission", "transport", "listener", "account", "handler", "server", "crypto"}) {
      for (const auto& entry : fs::directory_iterator(SourceRoot / "kavora" / folder)) {
        if (entry.path().extension() == ".cpp") all += ReadFile(entry.path());
      }
    }
    return all;
  }();
  if (line.literals.empty()) return false;
  for (const auto& literal : line.literals) {
    if (sources.find(literal) == std::string::npos) return false;
  }
  return true;
}

TEST(ProtocolReference, EveryQuotedLogLineIsOneTheServerWrites) {
  const std::vector<QuotedLine> quoted = QuotedLogLines();
  ASSERT_GE(quoted.size(), 10u) << "the quoted log lines were not found";
  std::vector<std::string> logged;
  {
    // Bad input, one kind after the other, on a server with high limits.
    Config config = HandlerServer::TestConfig();
    HandlerServer server(config);
    {
      RawTcpClient raw(server.Port());
      ASSERT_TRUE(raw.ReadFrame());  // Welcome
      raw.SendBytes("\x7E\x7E");
      raw.SendFrame(number::Login, kavora::wire::Encode(std::string(), uint16_t{3}, uint16_t{0}));
      raw.SendFrame(number::Login, std::string("\x00\x00", 2));
      raw.SendFrame(number::JsonMessage, "{}");
      raw.SendFrame(number::Register, std::string(2121, 'k'));
      raw.SendFrame(number::Register, "");
      // A PKCS#1 key: the part of the SubjectPublicKeyInfo after its algorithm.
      const std::string spki = HandlerServer::SharedClientKey()->PublicKeyDer();
      raw.SendFrame(number::Register, spki.substr(spki.size() - 270));
      ASSERT_TRUE(server.Log().WaitFor("ERROR: BER decode error"));
      // More errors than a second's budget; the count comes when the connection ends.
      for (int i = 0; i < 60; ++i) raw.SendBytes("\x7E");
    }
    // The close of that connection, without a user, is handled by now; the
    // count of what its share of the log cut comes with its end.
    ASSERT_TRUE(server.Log().WaitFor("INFO: Receive: 0x00000001 0byte"));
    {
      RawTcpClient raw(server.Port());
      ASSERT_TRUE(raw.ReadFrame());
      raw.SendBytes(std::string(kavora::transport::MaxReadBufferBytes + 1, 'x'));
      EXPECT_TRUE(raw.WaitClosed(30s));
    }
    auto sender = server.LoggedIn();
    sender->JsonMessage(R"({"private":[2,2],"text":"x"})");
    server.Barrier(*sender);
    logged = server.Log().Lines();
  }
  {
    // The receive limits, on a server that drops above 1 byte a second.
    Config config = HandlerServer::TestConfig();
    config.receive_limit_1 = 1;
    config.receive_limit_2 = 100000;
    HandlerServer server(config);
    RawTcpClient raw(server.Port());
    ASSERT_TRUE(raw.ReadFrame());
    raw.SendFrame(0x16, std::string(200, 'a'));
    raw.SendFrame(0x16, std::string(1000000, 'a'));
    EXPECT_TRUE(raw.WaitClosed(30s));
    ASSERT_TRUE(server.Log().WaitFor("INFO: Banished session: 0"));
    const auto lines = server.Log().Lines();
    logged.insert(logged.end(), lines.begin(), lines.end());
  }

  for (const QuotedLine& line : quoted) {
    SCOPED_TRACE(line.kind + line.text);
    bool seen = false;
    for (const std::string& entry : logged) {
      if (entry.rfind(line.kind, 0) == 0 && std::regex_match(entry.substr(line.kind.size()), line.pattern)) {
        seen = true;
        break;
      }
    }
    if (!seen) {
      EXPECT_TRUE(InServerSources(line)) << "neither logged here nor text of the server's sources";
    }
  }
}

}  // namespace
