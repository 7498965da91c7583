// The recipients of a JSON message, read by the handler's streaming reader
// and by a plain document reading of the same rule; then the same text as a
// JsonMessage through the real handler, where every session must receive the
// relay exactly as often as the recipient list says.
#include "CommandFixture.h"
#include "FuzzCheck.h"

#include <kavora/handler/JsonRecipients.h>
#include <kavora/wire/CommandNumber.h>
#include <kavora/wire/Encoding.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

using namespace kavora::base;
using namespace kavora::crypto;
using namespace kavora::wire;
using namespace kavora::transport;
using namespace kavora::account;
using namespace kavora::handler;

namespace {

struct Expected {
  bool parses = false;
  bool valid = false;  // parses and every entry is an unsigned 32-bit number
  std::vector<uint32_t> recipients;
  // The document keeps one member of several with the same key, where the
  // message keeps them all: an object under "private" cannot be compared.
  bool privateIsObject = false;
};

std::optional<uint32_t> AsRecipient(const boost::json::value& v) {
  constexpr uint64_t Max = std::numeric_limits<uint32_t>::max();
  if (v.is_int64()) {
    if (v.get_int64() < 0 || static_cast<uint64_t>(v.get_int64()) > Max) return std::nullopt;
    return static_cast<uint32_t>(v.get_int64());
  }
  if (v.is_uint64()) {
    if (v.get_uint64() > Max) return std::nullopt;
    return static_cast<uint32_t>(v.get_uint64());
  }
  if (v.is_string()) {
    const auto& s = v.get_string();
    if (s.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<uint64_t>(c - '0');
      if (value > Max) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
  }
  return std::nullopt;
}

Expected ReadWithDocument(std::string_view text) {
  Expected out;
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec) return out;
  out.parses = true;
  out.valid = true;
  if (!doc.is_object()) return out;
  const auto* member = doc.get_object().if_contains("private");
  if (!member) return out;
  auto take = [&](const boost::json::value& child) {
    std::optional<uint32_t> id = AsRecipient(child);
    if (!id) {
      out.valid = false;
    } else {
      out.recipients.push_back(*id);
    }
  };
  if (member->is_array()) {
    for (const auto& child : member->get_array()) take(child);
  } else if (member->is_object()) {
    out.privateIsObject = true;
    for (const auto& child : member->get_object()) take(child.value());
  }
  if (!out.valid) out.recipients.clear();
  return out;
}

// The document keeps one of several equal keys and decodes escapes; compare
// the lists only where neither can matter.
bool Unambiguous(std::string_view text) {
  if (text.find('\\') != std::string_view::npos) return false;
  std::size_t first = text.find("private");
  return first == std::string_view::npos || text.find("private", first + 1) == std::string_view::npos;
}

void CheckRelays(std::string_view text, const Expected& expected) {
  CommandFixture& fixture = CommandFixture::Instance();
  fixture.Reset();
  const int sender = 0;
  fixture.Deliver(kavora::wire::number::JsonMessage, std::string(text), sender);
  const auto& received = fixture.Settle();

  static const std::regex serverJson(R"(\{"id":"1","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d"\})");
  std::array<std::size_t, CommandFixture::SessionCount> counts{};
  for (int i = 0; i < CommandFixture::SessionCount; ++i) {
    for (const kavora::wire::DecodedFrame& frame : received[i]) {
      FUZZ_CHECK(frame.header == kavora::wire::number::JsonRelay, "session %d received command %d", i, frame.header);
      std::string_view body = frame.body;
      std::string head = kavora::wire::TakeString(body);
      std::string relayed = kavora::wire::TakeString(body);
      FUZZ_CHECK(body.empty(), "relay with trailing bytes");
      FUZZ_CHECK(std::regex_match(head, serverJson), "server JSON %s", head.c_str());
      FUZZ_CHECK(relayed == text, "relayed text differs from the message");
      ++counts[i];
    }
  }
  if (!expected.parses || !expected.valid) {
    for (int i = 0; i < CommandFixture::SessionCount; ++i) {
      FUZZ_CHECK(counts[i] == 0, "session %d received a relay of a message that must fail", i);
    }
    return;
  }
  const bool isPublic = expected.recipients.empty();
  for (int i = 0; i < CommandFixture::SessionCount; ++i) {
    std::size_t want = 1;
    if (!isPublic) {
      const uint32_t user = i < CommandFixture::BoundSessions ? static_cast<uint32_t>(i + 1) : 0;
      // Named once or many times, a user gets one copy.
      want = user != 0 && std::count(expected.recipients.begin(), expected.recipients.end(), user) > 0 ? 1 : 0;
    }
    FUZZ_CHECK(counts[i] == want, "session %d received %zu relays, expected %zu", i, counts[i], want);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Expected document = ReadWithDocument(text);

  bool parsed = true;
  bool valid = true;
  std::vector<uint32_t> recipients;
  try {
    recipients = JsonRecipients::Parse(text);
  } catch (const JsonRecipients::Error& e) {
    valid = false;
    parsed = std::string_view(e.what()).rfind("JSON parse error", 0) != 0;
  }
  FUZZ_CHECK(parsed == document.parses, "streaming reader parses %d, document reader %d", parsed, document.parses);

  if (Unambiguous(text) && !document.privateIsObject) {
    FUZZ_CHECK(valid == (document.parses && document.valid), "streaming reader valid %d, document reader %d", valid,
               document.valid);
    FUZZ_CHECK(!valid || recipients == document.recipients, "recipient lists differ (%zu vs %zu entries)",
               recipients.size(), document.recipients.size());
    CheckRelays(text, document);
  } else {
    Expected streaming{parsed, valid, recipients};
    CheckRelays(text, streaming);
  }
  return 0;
}
