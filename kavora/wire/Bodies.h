#pragma once

#include <kavora/wire/CommandNumber.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The bodies of the commands, one struct each, shared by the server and the
// client. Encode writes the body; Parse reads it and throws MalformedBody
// naming the field a body ends inside. Commands without a struct have an
// empty body (CipherOn, NoAccount, Welcome, ServerFull, StageRequest) or an
// opaque one (Register: the public key; JsonMessage: the text).
namespace kavora::wire {

struct Login {
  std::string key;
  uint16_t version = 0;
  uint16_t udpPort = 0;
  std::string Encode() const;
  static Login Parse(std::string_view body);
};

// The body is empty or names a user.
struct Logout {
  std::optional<UserId> user;
  std::string Encode() const;
  static Logout Parse(std::string_view body);
};

struct StateUpdate {
  uint16_t a = 0, b = 0, c = 0;
  uint8_t d = 0, e = 0;
  std::string Encode() const;
  static StateUpdate Parse(std::string_view body);
};

struct UserChangesRequest {
  UserId userId = NoUser;
  Revision since = 0;
  std::string Encode() const;
  static UserChangesRequest Parse(std::string_view body);
};

struct ProfileFieldUpdate {
  uint32_t key = 0;
  std::string value;
  std::string Encode() const;
  static ProfileFieldUpdate Parse(std::string_view body);
};

// One field of a ProfileUpdate record: a 16-bit key and, for the profile
// keys, a string. Other keys carry no value: the next field starts right
// after them.
struct ProfileField {
  uint16_t key = 0;
  std::optional<std::string> value;
  std::string Encode() const;
  // Takes one field from the front of the record.
  static ProfileField Take(std::string_view& record);
};

struct LoginAccepted {
  std::string keyBlob;
  std::string signature;
  UserId userId = NoUser;
  std::string Encode() const;
  static LoginAccepted Parse(std::string_view body);
};

struct UserState {
  UserId userId = NoUser;
  uint16_t a = 0, b = 0, c = 0;
  uint8_t d = 0, e = 0;
  std::string Encode() const;
  static UserState Parse(std::string_view body);
};

// A user, its current revision and the entries that changed after the
// revision asked about, each a 16-bit key and its value. The record carries
// no type tags, so a key this reader does not know makes Parse throw
// MalformedBody. The store writes these records.
struct UserChanges {
  UserId userId = NoUser;
  Revision revision = 0;
  std::optional<uint8_t> online;
  std::optional<std::string> name;
  std::optional<std::string> trip;  // the digest of the secret
  std::optional<std::string> text;
  std::optional<std::string> address;
  std::optional<uint16_t> udpPort;
  static UserChanges Parse(std::string_view body);
};

struct UserRevision {
  UserId userId = NoUser;
  Revision revision = 0;
  std::string Encode() const;
  static UserRevision Parse(std::string_view body);
};

struct LoginRefused {
  uint32_t reason = 0;
  std::string Encode() const;
  static LoginRefused Parse(std::string_view body);
};

struct Stage {
  std::string stage;
  std::string Encode() const;
  static Stage Parse(std::string_view body);
};

struct JsonRelay {
  std::string serverJson;  // {"id":"N","time":"YYYY-MM-DDTHH:MM:SS"}
  std::string clientJson;  // the sender's text, byte for byte
  std::string Encode() const;
  static JsonRelay Parse(std::string_view body);
};

}  // namespace kavora::wire
