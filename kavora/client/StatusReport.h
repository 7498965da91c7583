#pragma once

#include <kavora/client/StatusQuery.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kavora::client {

// Renders status results for people (a table) and for programs (one JSON
// object per line). Names and stages come from servers unescaped and may hold
// any byte; neither rendering lets them break out of their field.
class StatusReport {
 public:
  // The table: a header line and one line per result, columns padded to the
  // widest entry.
  static std::string Table(const std::vector<StatusResult>& results);

  // One JSON object, without a line end.
  static std::string JsonLine(const StatusResult& result);

  // Text safe for a terminal: valid UTF-8 is kept; control characters (C0,
  // DEL, C1), invalid bytes and the backslash are written as \xNN, \\, and the
  // bidirectional overrides as \u{NNNN}, so that nothing moves the cursor or
  // reorders the line.
  static std::string Visible(std::string_view text);

  // A quoted JSON string. Invalid UTF-8 bytes become U+FFFD, since JSON text
  // cannot carry them.
  static std::string JsonString(std::string_view text);

  // Columns taken by text made by Visible: one per code point, two for the
  // wide East Asian ranges.
  static std::size_t Width(std::string_view visible);

  // The word for a result that carries no status ("no answer", ...).
  static std::string_view OutcomeText(const StatusResult& result);
};

}  // namespace kavora::client
