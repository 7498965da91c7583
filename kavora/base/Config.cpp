#include <kavora/base/Config.h>

#include <kavora/base/SettingsTable.h>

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
#include <type_traits>
#include <utility>
#include <variant>

namespace kavora::base {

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
  enum class Kind { Null, Bool, Number, String, Object, Array };

  Kind kind = Kind::Null;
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
    Open(Node::Kind::Object);
    return true;
  }
  bool on_object_end(std::size_t, boost::json::error_code&) { return Close(); }
  bool on_array_begin(boost::json::error_code&) {
    Open(Node::Kind::Array);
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
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    return Scalar(s, Node::Kind::String);
  }

  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, boost::json::string_view s, boost::json::error_code&) {
    return Scalar(s, Node::Kind::Number);
  }
  bool on_uint64(uint64_t, boost::json::string_view s, boost::json::error_code&) {
    return Scalar(s, Node::Kind::Number);
  }
  bool on_double(double, boost::json::string_view s, boost::json::error_code&) {
    return Scalar(s, Node::Kind::Number);
  }
  bool on_bool(bool b, boost::json::error_code&) { return Scalar(b ? "true" : "false", Node::Kind::Bool); }
  bool on_null(boost::json::error_code&) { return Scalar("null", Node::Kind::Null); }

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

  void Open(Node::Kind kind) {
    if (stack_.empty()) {
      root.kind = kind;
      stack_.push_back(&root);
      return;
    }
    Node* child = &AddChild().second;
    child->kind = kind;
    stack_.push_back(child);
  }

  bool Close() {
    stack_.pop_back();
    return true;
  }

  bool Scalar(boost::json::string_view last, Node::Kind kind) {
    part_.append(last.data(), last.size());
    Node& node = stack_.empty() ? root : AddChild().second;
    node.kind = kind;
    node.text = std::move(part_);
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

// How a found value is shown in a problem line: strings quoted, numbers,
// true, false and null as written, objects and arrays by their kind.
std::string Shown(const Node& node) {
  switch (node.kind) {
    case Node::Kind::String:
      return Quote(node.text);
    case Node::Kind::Object:
      return "an object";
    case Node::Kind::Array:
      return "an array";
    default:
      return node.text.size() > MaxShownValueBytes ? node.text.substr(0, MaxShownValueBytes) + "..." : node.text;
  }
}

// The top-level members being read, the keys asked for, and the report that
// hears about them.
struct Fields {
  const Node& members;
  Config::Report* report;
  mutable std::vector<std::string> known;

  // Once every key has been read: whatever is left is unknown.
  ~Fields() { ReportUnknown(); }

  const Node* Find(std::string_view key) const {
    known.emplace_back(key);
    return members.Find(key);
  }
  void Effective(std::string_view key, std::string text) const {
    if (report) report->values.push_back({std::string(key), std::move(text)});
  }
  void Problem(std::string_view key, std::string what, std::string instead, bool replaced,
               bool unknown = false) const {
    if (report) report->problems.push_back({std::string(key), std::move(what), std::move(instead), replaced, unknown});
  }
  // The whole value is replaced by the field's current (default) value.
  void Unusable(std::string_view key, const Node& found, const std::string& expected,
                const std::string& taken) const {
    Problem(key, "Unusable setting \"" + std::string(key) + "\": " + Shown(found) + " (expected " + expected + ")",
            "using the default " + taken, true);
  }
  // Every member whose key nobody asked for.
  void ReportUnknown() const {
    for (const auto& [name, value] : members.children) {
      if (std::find(known.begin(), known.end(), name) != known.end()) continue;
      Problem(name, "Unknown setting " + Quote(name) + " (expected one of the settings this server reads)",
              "ignored", false, true);
    }
  }
};

// One line per key: the field, its effective value for the report, and a
// problem for a present value that was unusable. Numbers may come as JSON
// numbers or as strings holding them; anything else is the wrong type.
template <class T>
void ReadNumber(const Fields& root, std::string_view key, T& field, int64_t least, int64_t most) {
  if (const Node* node = root.Find(key)) {
    const bool typed = node->kind == Node::Kind::Number || node->kind == Node::Kind::String;
    if (auto value = typed ? ReadWhole<T>(node->text) : std::nullopt; value && *value >= least && *value <= most) {
      field = *value;
    } else {
      root.Unusable(key, *node, "a whole number from " + std::to_string(least) + " to " + std::to_string(most),
                    std::to_string(field));
    }
  }
  root.Effective(key, std::to_string(field));
}

// Text fields take strings only; `longest` bounds the length in bytes.
void ReadText(const Fields& root, std::string_view key, std::string& field, std::size_t longest) {
  if (const Node* node = root.Find(key)) {
    if (node->kind != Node::Kind::String) {
      root.Unusable(key, *node, "a string", Quote(field));
    } else if (node->text.size() > longest) {
      root.Unusable(key, *node, "a string of at most " + std::to_string(longest) + " bytes", Quote(field));
    } else {
      field = node->text;
    }
  }
  root.Effective(key, Quote(field));
}

void ReadBool(const Fields& root, std::string_view key, bool& field) {
  if (const Node* node = root.Find(key)) {
    if (node->kind == Node::Kind::Bool) {
      field = node->text == "true";
    } else {
      root.Unusable(key, *node, "true or false", field ? "true" : "false");
    }
  }
  root.Effective(key, field ? "true" : "false");
}

// A numeric IPv4 or IPv6 address; host names are not looked up.
void ReadAddress(const Fields& root, std::string_view key, std::string& field) {
  if (const Node* node = root.Find(key)) {
    boost::system::error_code error;
    if (node->kind == Node::Kind::String) boost::asio::ip::make_address(node->text, error);
    if (node->kind != Node::Kind::String || error) {
      root.Unusable(key, *node, "a numeric IPv4 or IPv6 address", field);
    } else {
      field = node->text;
    }
  }
  root.Effective(key, field);
}

// An array of strings; an element of another type is skipped.
void ReadList(const Fields& root, std::string_view key, std::vector<std::string>& field) {
  if (const Node* list = root.Find(key)) {
    if (list->kind != Node::Kind::Array) {
      root.Unusable(key, *list, "an array of strings", "[]");
    } else {
      std::size_t position = 0;
      for (const auto& child : list->children) {
        ++position;
        if (child.second.kind == Node::Kind::String) {
          field.push_back(child.second.text);
        } else {
          root.Problem(key,
                       "Unusable setting \"" + std::string(key) + "\" item " + std::to_string(position) + ": " +
                           Shown(child.second) + " (expected a string)",
                       "skipped", false);
        }
      }
    }
  }
  std::string shown = "[";
  for (const auto& item : field) shown += (shown.size() > 1 ? ", " : "") + Quote(item);
  root.Effective(key, shown + "]");
}

// One setting's key into its member, by the member's type.
void Read(const Fields& root, const Setting& setting, Config& config) {
  std::visit(
      [&](auto member) {
        auto& field = config.*member;
        using T = std::remove_reference_t<decltype(field)>;
        if constexpr (std::is_same_v<T, bool>) {
          ReadBool(root, setting.key, field);
        } else if constexpr (std::is_integral_v<T>) {
          ReadNumber(root, setting.key, field, setting.least, setting.most);
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (setting.address) {
            ReadAddress(root, setting.key, field);
          } else {
            ReadText(root, setting.key, field, setting.longest);
          }
        } else {
          ReadList(root, setting.key, field);
        }
      },
      setting.member);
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

bool Config::Report::HasProblem(std::string_view key) const {
  return std::any_of(problems.begin(), problems.end(),
                     [&](const Problem& problem) { return !problem.unknown && problem.key == key; });
}

bool Config::Report::HasUnknownKey() const {
  return std::any_of(problems.begin(), problems.end(), [](const Problem& problem) { return problem.unknown; });
}

bool Config::Report::Given(std::string_view key) const { return std::find(given.begin(), given.end(), key) != given.end(); }

Config::Config() {
  for (const Setting& setting : SettingsTable()) setting.Reset(*this);
}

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
  if (report) {
    report->fileError = fileError;
    for (const auto& member : members->children) report->given.push_back(member.first);
  }

  const Fields root{*members, report, {}};
  for (const Setting& setting : SettingsTable()) Read(root, setting, config);
  return config;
}

}  // namespace kavora::base
