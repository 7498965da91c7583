#include "base/Config.h"

#include <boost/asio/ip/address.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>

namespace {

// Deepest nesting of objects and arrays that the file may use.
constexpr std::size_t MaxNestingDepth = 1024;

// Every value is kept as its text, numbers included, so that a number field
// reads "40000" and " 40000 " alike and a text field can take a number's text.
// Objects and arrays have the empty text and carry their members as children.
// (A named member type rather than a pair: a pair of an incomplete Node does
// not compile with every compiler.)
struct Member;
struct Node {
  std::string text;
  std::vector<Member> children;

  // The first member of that name, as a keyed tree lookup finds it.
  const Node* Find(std::string_view key) const;
};

struct Member {
  std::string first;  // the key; empty for array elements
  Node second;
};

const Node* Node::Find(std::string_view key) const {
  for (const auto& [name, child] : children) {
    if (name == key) return &child;
  }
  return nullptr;
}

// Builds the Node tree from the parser's events.
class TreeBuilder {
 public:
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  Node root;
  bool rootIsObject = false;

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool on_object_begin(boost::json::error_code&) {
    if (stack_.empty()) rootIsObject = true;
    Open();
    return true;
  }
  bool on_object_end(std::size_t, boost::json::error_code&) { return Close(); }
  bool on_array_begin(boost::json::error_code&) {
    Open();
    return true;
  }
  bool on_array_end(std::size_t, boost::json::error_code&) { return Close(); }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    key_.append(s.data(), s.size());
    haveKey_ = true;
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) { return Scalar(s); }

  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, boost::json::string_view s, boost::json::error_code&) { return Scalar(s); }
  bool on_uint64(uint64_t, boost::json::string_view s, boost::json::error_code&) { return Scalar(s); }
  bool on_double(double, boost::json::string_view s, boost::json::error_code&) { return Scalar(s); }
  bool on_bool(bool b, boost::json::error_code&) { return Scalar(b ? "true" : "false"); }
  bool on_null(boost::json::error_code&) { return Scalar("null"); }

  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  // Array elements get the empty name; object members their key.
  Member& AddChild() {
    std::string name = haveKey_ ? std::move(key_) : std::string();
    key_.clear();
    haveKey_ = false;
    auto& siblings = stack_.back()->children;
    siblings.push_back(Member{std::move(name), Node{}});
    return siblings.back();
  }

  void Open() {
    if (stack_.empty()) {
      stack_.push_back(&root);
      return;
    }
    Node* child = &AddChild().second;
    stack_.push_back(child);
  }

  bool Close() {
    stack_.pop_back();
    return true;
  }

  bool Scalar(boost::json::string_view last) {
    part_.append(last.data(), last.size());
    if (stack_.empty()) {
      root.text = std::move(part_);
    } else {
      AddChild().second.text = std::move(part_);
    }
    part_.clear();
    return true;
  }

  // Pointers stay valid: a node's children only grow while it is the top.
  std::vector<Node*> stack_;
  std::string key_;
  bool haveKey_ = false;
  std::string part_;
};

// A whole number, blanks around it allowed, nothing else left over, and in the
// range of T; what a stream extraction into T accepts.
template <class T>
std::optional<T> ReadWhole(const std::string& text) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  long long value = 0;
  in >> value;
  if (in.fail()) return std::nullopt;
  in >> std::ws;
  if (in.get() != std::char_traits<char>::eof()) return std::nullopt;
  if (value < static_cast<long long>(std::numeric_limits<T>::min()) ||
      value > static_cast<long long>(std::numeric_limits<T>::max())) {
    return std::nullopt;
  }
  return static_cast<T>(value);
}

// The longest part of a found value that a problem line quotes.
constexpr std::size_t MaxShownValueBytes = 64;

// A JSON-style quoted text: control characters escaped, so that a value
// cannot break a log line; long values cut short.
std::string Quote(std::string_view text) {
  const bool cut = text.size() > MaxShownValueBytes;
  if (cut) text = text.substr(0, MaxShownValueBytes);
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  quoted += cut ? "...\"" : "\"";
  return quoted;
}

// The top-level members being read, and the report that hears about them.
struct Fields {
  const Node& members;
  Config::Report* report;

  const Node* Find(std::string_view key) const { return members.Find(key); }
  void Effective(std::string_view key, std::string text) const {
    if (report) report->values.push_back({std::string(key), std::move(text)});
  }
  void Unusable(std::string_view key, const Node& found, const std::string& taken) const {
    if (report) {
      report->problems.push_back("Unusable setting \"" + std::string(key) + "\": " + Quote(found.text) +
                                 "; using the default " + taken);
    }
  }
};

// One line per key: the field, its effective value for the report, and a
// problem for a present value that was unusable.
template <class T>
void ReadNumber(const Fields& root, std::string_view key, T& field, T least = std::numeric_limits<T>::lowest()) {
  if (const Node* node = root.Find(key)) {
    if (auto value = ReadWhole<T>(node->text); value && *value >= least) {
      field = *value;
    } else {
      root.Unusable(key, *node, std::to_string(field));
    }
  }
  root.Effective(key, std::to_string(field));
}

void ReadText(const Fields& root, std::string_view key, std::string& field) {
  if (const Node* node = root.Find(key)) field = node->text;
  root.Effective(key, Quote(field));
}

// A numeric IPv4 or IPv6 address; host names are not looked up.
void ReadAddress(const Fields& root, std::string_view key, std::string& field) {
  if (const Node* node = root.Find(key)) {
    boost::system::error_code error;
    boost::asio::ip::make_address(node->text, error);
    if (error) {
      root.Unusable(key, *node, field);
    } else {
      field = node->text;
    }
  }
  root.Effective(key, field);
}

void ReadList(const Fields& root, std::string_view key, std::vector<std::string>& field) {
  if (const Node* list = root.Find(key)) {
    for (const auto& child : list->children) field.push_back(child.second.text);
  }
  std::string shown = "[";
  for (const auto& item : field) shown += (shown.size() > 1 ? ", " : "") + Quote(item);
  root.Effective(key, shown + "]");
}

// "line L, column C" of a byte offset, both counted from 1.
std::string PositionOf(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1);
}

}  // namespace

Config::Config(const std::string& fileName, Report* report) {
  std::error_code missing;
  const bool found = std::filesystem::exists(fileName, missing);
  if (report) *report = Report{};
  // An unreadable file (a directory, an I/O error) gives the defaults too.
  try {
    std::ifstream in(fileName, std::ios::binary);
    std::string text;
    if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.bad() && in.is_open() && !std::filesystem::is_directory(fileName, missing)) {
      *this = FromText(text, report);
      if (report) report->fileFound = true;
      return;
    }
  } catch (const std::exception&) {
  }
  *this = FromText("{}", report);
  if (report) {
    report->fileFound = found;
    if (found) report->fileError = "could not be read";
  }
}

Config Config::FromText(std::string_view text, Report* report) {
  Config config;
  if (report) *report = Report{};

  // A UTF-8 byte order mark is not part of the document.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

  boost::json::parse_options options;
  options.allow_comments = true;
  options.allow_trailing_commas = false;
  // Text fields keep the file's bytes as they are.
  options.allow_invalid_utf8 = true;
  // The tree is built without recursion, so nesting need not be cut short
  // at the parser's small default.
  options.max_depth = MaxNestingDepth;

  boost::json::basic_parser<TreeBuilder> parser(options);
  boost::json::error_code error;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), error);

  // A broken document gives no members at all: every field its default.
  static const Node NoMembers;
  const Node* members = &NoMembers;
  std::string fileError;
  if (error) {
    fileError = "could not be parsed at " + PositionOf(text, used) + ": " + error.message();
  } else if (!parser.done()) {
    fileError = "could not be parsed at " + PositionOf(text, used) + ": the document is incomplete";
  } else if (used != text.size()) {
    // Anything after the document is garbage, not a second document.
    fileError = "could not be parsed at " + PositionOf(text, used) + ": text after the document";
  } else if (!parser.handler().rootIsObject) {
    fileError = "holds no object at its top level";
  } else {
    members = &parser.handler().root;
  }
  if (report) report->fileError = fileError;

  const Fields root{*members, report};
  ReadNumber(root, "port", config.port);
  ReadText(root, "server_name", config.server_name);
  ReadText(root, "stage", config.stage);
  ReadNumber(root, "capacity", config.capacity);
  ReadNumber(root, "receive_limit_1", config.receive_limit_1);
  ReadNumber(root, "receive_limit_2", config.receive_limit_2);
  ReadNumber(root, "login_timeout_seconds", config.login_timeout_seconds);
  ReadNumber(root, "max_connections_per_address", config.max_connections_per_address);
  ReadNumber(root, "max_users", config.max_users, 1);
  ReadList(root, "blocking_address_patterns", config.blocking_address_patterns);
  ReadAddress(root, "address", config.address);
  ReadNumber(root, "metrics_port", config.metrics_port);
  ReadAddress(root, "metrics_address", config.metrics_address);
  ReadNumber(root, "log_keep_files", config.log_keep_files, 0);
  return config;
}
