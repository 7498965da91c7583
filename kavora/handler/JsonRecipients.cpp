#include <kavora/handler/JsonRecipients.h>

#include <kavora/base/Logger.h>

#include <boost/json/basic_parser_impl.hpp>

#include <limits>
#include <optional>
#include <string>

namespace kavora::handler {

namespace {

using boost::json::string_view;
using boost::system::error_code;

constexpr std::string_view PrivateKey = "private";
constexpr uint64_t MaxRecipient = std::numeric_limits<wire::UserId>::max();

// Streams through the text once, without building a document: only the first
// top-level "private" member and its direct children are looked at.
class RecipientCollector {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  std::vector<wire::UserId> recipients;
  // 1-based position of the first child that is not an unsigned number.
  std::optional<std::size_t> badEntry;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_array_begin(error_code&) { return OpenContainer(false); }
  bool on_object_begin(error_code&) { return OpenContainer(true); }
  bool on_array_end(std::size_t, error_code&) { return CloseContainer(); }
  bool on_object_end(std::size_t, error_code&) { return CloseContainer(); }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    MatchKey(s);
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    MatchKey(s);
    const bool isPrivate = keyMatches_ && keyMatched_ == PrivateKey.size();
    keyMatches_ = true;
    keyMatched_ = 0;
    if (depth_ == 1 && topIsObject_ && isPrivate && !privateSeen_) {
      privateSeen_ = true;
      privateValueNext_ = true;
    }
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    if (AtEntry()) ReadDigits(s);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    if (AtEntry()) {
      ReadDigits(s);
      const bool ok = digits_ > 0 && digitsValid_;
      Entry(ok ? std::optional<uint64_t>(digitValue_) : std::nullopt);
    } else {
      OtherScalar();
    }
    digits_ = 0;
    digitValue_ = 0;
    digitsValid_ = true;
    return true;
  }

  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(int64_t i, string_view, error_code&) {
    return Scalar(i >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(i)) : std::nullopt);
  }
  bool on_uint64(uint64_t u, string_view, error_code&) { return Scalar(u); }
  // A fraction or an exponent: its text does not read as an unsigned number.
  bool on_double(double, string_view, error_code&) { return Scalar(std::nullopt); }
  bool on_bool(bool, error_code&) { return Scalar(std::nullopt); }
  bool on_null(error_code&) { return Scalar(std::nullopt); }

  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  // The current value is a direct child of the "private" container.
  bool AtEntry() const { return privateDepth_ != 0 && depth_ == privateDepth_; }

  bool OpenContainer(bool isObject) {
    if (depth_ == 0) topIsObject_ = isObject;
    if (AtEntry()) {
      Entry(std::nullopt);
    } else if (privateValueNext_ && depth_ == 1) {
      privateValueNext_ = false;
      privateDepth_ = depth_ + 1;
    }
    ++depth_;
    return true;
  }

  bool CloseContainer() {
    --depth_;
    if (privateDepth_ != 0 && depth_ + 1 == privateDepth_) privateDepth_ = 0;
    return true;
  }

  bool Scalar(std::optional<uint64_t> value) {
    if (AtEntry()) {
      Entry(value);
    } else {
      OtherScalar();
    }
    return true;
  }

  // A plain value under "private" has no children: the message is public.
  void OtherScalar() {
    if (privateValueNext_ && depth_ == 1) privateValueNext_ = false;
  }

  void Entry(std::optional<uint64_t> value) {
    ++entries_;
    if (value && *value <= MaxRecipient) {
      recipients.push_back(static_cast<wire::UserId>(*value));
    } else if (!badEntry) {
      badEntry = entries_;
    }
  }

  void MatchKey(string_view part) {
    if (!keyMatches_) return;
    if (keyMatched_ + part.size() > PrivateKey.size() ||
        PrivateKey.substr(keyMatched_, part.size()) != std::string_view(part.data(), part.size())) {
      keyMatches_ = false;
      return;
    }
    keyMatched_ += part.size();
  }

  void ReadDigits(string_view part) {
    for (const char ch : part) {
      if (ch < '0' || ch > '9') {
        digitsValid_ = false;
        continue;
      }
      ++digits_;
      if (digitsValid_) {
        digitValue_ = digitValue_ * 10 + static_cast<uint64_t>(ch - '0');
        // Leading zeros keep the value small; anything past 32 bits is out.
        if (digitValue_ > MaxRecipient) digitsValid_ = false;
      }
    }
  }

  std::size_t depth_ = 0;
  bool topIsObject_ = false;
  bool privateSeen_ = false;
  bool privateValueNext_ = false;
  std::size_t privateDepth_ = 0;
  std::size_t entries_ = 0;

  bool keyMatches_ = true;
  std::size_t keyMatched_ = 0;

  std::size_t digits_ = 0;
  uint64_t digitValue_ = 0;
  bool digitsValid_ = true;
};

}  // namespace

std::vector<wire::UserId> JsonRecipients::Parse(std::string_view json) {
  boost::json::basic_parser<RecipientCollector> parser{boost::json::parse_options{}};
  error_code ec;
  const std::size_t used = parser.write_some(false, json.data(), json.size(), ec);
  if (!ec && used < json.size()) ec = boost::json::error::extra_data;
  if (ec) throw Error("JSON parse error: " + ec.message());

  RecipientCollector& collected = parser.handler();
  if (collected.badEntry) {
    throw Error(base::FormatText("JSON private entry %d is not an unsigned number", *collected.badEntry));
  }
  return std::move(collected.recipients);
}

}  // namespace kavora::handler
