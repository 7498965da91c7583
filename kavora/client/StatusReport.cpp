#include <kavora/client/StatusReport.h>

#include <kavora/wire/Utf8Text.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

namespace kavora::client {

namespace {

using wire::DecodeUtf8;

bool IsBidiControl(char32_t cp) {
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E ||
         cp == 0x200F || cp == 0x061C;
}

bool IsWide(char32_t cp) {
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF && cp != 0x303F) ||
         (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
         (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
         (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
         (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD);
}

void AppendHex(std::string& out, const char* form, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, form, value);
  out += buf;
}

std::string Number(double value, const char* form) {
  char buf[64];
  std::snprintf(buf, sizeof buf, form, value);
  return buf;
}

std::string Pad(const std::string& text, std::size_t width) {
  std::size_t used = StatusReport::Width(text);
  return used >= width ? text : text + std::string(width - used, ' ');
}

}  // namespace

std::string StatusReport::Visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t cp = 0;
    std::size_t len = DecodeUtf8(text, cp);
    if (len == 0) {
      AppendHex(out, "\\x%02X", static_cast<uint8_t>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
      for (std::size_t i = 0; i < len; ++i) AppendHex(out, "\\x%02X", static_cast<uint8_t>(text[i]));
    } else if (IsBidiControl(cp)) {
      AppendHex(out, "\\u{%04X}", static_cast<unsigned>(cp));
    } else if (cp == '\\') {
      out += "\\\\";
    } else {
      out.append(text.substr(0, len));
    }
    text.remove_prefix(len);
  }
  return out;
}

std::string StatusReport::JsonString(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  while (!text.empty()) {
    char32_t cp = 0;
    std::size_t len = DecodeUtf8(text, cp);
    if (len == 0) {
      out += "\\ufffd";
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // U+2028 and U+2029 are valid JSON but end lines in JavaScript readers.
        if (cp < 0x20 || cp == 0x7F || cp == 0x2028 || cp == 0x2029) {
          AppendHex(out, "\\u%04x", static_cast<unsigned>(cp));
        } else {
          out.append(text.substr(0, len));
        }
    }
    text.remove_prefix(len);
  }
  out += '"';
  return out;
}

std::size_t StatusReport::Width(std::string_view visible) {
  std::size_t width = 0;
  while (!visible.empty()) {
    char32_t cp = 0;
    std::size_t len = DecodeUtf8(visible, cp);
    if (len == 0) len = 1;
    width += (len > 1 && IsWide(cp)) ? 2 : 1;
    visible.remove_prefix(len);
  }
  return width;
}

std::string_view StatusReport::OutcomeText(const StatusResult& result) {
  switch (result.outcome) {
    case StatusResult::Outcome::Answered: return "answered";
    case StatusResult::Outcome::NoAnswer: return "no answer";
    case StatusResult::Outcome::Refused: return "no answer (port closed)";
    case StatusResult::Outcome::Malformed: return "malformed answer";
    case StatusResult::Outcome::Unresolved: return "no answer (unknown host)";
  }
  return "no answer";
}

std::string StatusReport::Table(const std::vector<StatusResult>& results) {
  using Row = std::array<std::string, 6>;
  std::vector<Row> rows;
  rows.push_back({"ADDRESS", "NAME", "VERSION", "CONN/CAP", "STAGE", "RTT MS"});
  for (const StatusResult& r : results) {
    if (r.status) {
      const wire::ServerStatus& s = *r.status;
      rows.push_back({Visible(r.target), Visible(s.name), Visible(s.version),
                      std::to_string(s.connections) + "/" + std::to_string(s.capacity),
                      Visible(s.stage), Number(r.roundTripMs, "%.1f")});
    } else {
      std::string rtt = r.outcome == StatusResult::Outcome::Malformed
                            ? Number(r.roundTripMs, "%.1f")
                            : std::string("-");
      rows.push_back({Visible(r.target), std::string(OutcomeText(r)), "-", "-", "-", rtt});
    }
  }
  std::array<std::size_t, 6> widths{};
  for (const Row& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], Width(row[c]));
  }
  std::string out;
  for (const Row& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      bool last = c + 1 == row.size();
      line += last ? row[c] : Pad(row[c], widths[c]) + "  ";
    }
    out += line + "\n";
  }
  return out;
}

std::string StatusReport::JsonLine(const StatusResult& r) {
  std::string out = "{\"target\":" + JsonString(r.target) + ",\"address\":" + JsonString(r.address);
  if (r.status) {
    const wire::ServerStatus& s = *r.status;
    out += ",\"answered\":true,\"name\":" + JsonString(s.name) + ",\"version\":" +
           JsonString(s.version) + ",\"connections\":" + std::to_string(s.connections) +
           ",\"capacity\":" + std::to_string(s.capacity) + ",\"stage\":" + JsonString(s.stage) +
           ",\"rtt_ms\":" + Number(r.roundTripMs, "%.3f");
  } else {
    out += ",\"answered\":false,\"error\":" + JsonString(OutcomeText(r));
    if (!r.error.empty()) out += ",\"detail\":" + JsonString(r.error);
    if (r.outcome == StatusResult::Outcome::Malformed) {
      out += ",\"reply\":" + JsonString(r.reply) + ",\"rtt_ms\":" + Number(r.roundTripMs, "%.3f");
    }
  }
  return out + "}";
}

}  // namespace kavora::client
