#include "base/Config.h"

#include <boost/json/basic_parser_impl.hpp>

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

template <class T>
void ReadNumber(const Node& root, std::string_view key, T& field) {
  if (const Node* node = root.Find(key)) {
    if (auto value = ReadWhole<T>(node->text)) field = *value;
  }
}

void ReadText(const Node& root, std::string_view key, std::string& field) {
  if (const Node* node = root.Find(key)) field = node->text;
}

}  // namespace

Config::Config(const std::string& fileName) {
  // An unreadable file (a directory, an I/O error) gives the defaults too.
  try {
    std::ifstream in(fileName, std::ios::binary);
    if (!in) return;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return;
    *this = FromText(text);
  } catch (const std::exception&) {
    *this = Config{};
  }
}

Config Config::FromText(std::string_view text) {
  Config config;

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
  // Anything after the document is garbage, not a second document.
  if (error || !parser.done() || used != text.size()) return config;

  const TreeBuilder& tree = parser.handler();
  if (!tree.rootIsObject) return config;
  const Node& root = tree.root;

  ReadNumber(root, "port", config.port);
  ReadText(root, "server_name", config.server_name);
  ReadText(root, "stage", config.stage);
  ReadNumber(root, "capacity", config.capacity);
  ReadNumber(root, "receive_limit_1", config.receive_limit_1);
  ReadNumber(root, "receive_limit_2", config.receive_limit_2);
  ReadNumber(root, "max_users", config.max_users);
  if (config.max_users < 1) config.max_users = Config{}.max_users;

  if (const Node* patterns = root.Find("blocking_address_patterns")) {
    for (const auto& child : patterns->children) {
      config.blocking_address_patterns.push_back(child.second.text);
    }
  }
  return config;
}
