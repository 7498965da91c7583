#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

// The protocol's commands, one row each: number, name, direction, the body's
// fields as the codec reads and writes them, what the server needs of the
// sender before it handles one, and whether its receive line is logged.
// Everything else is taken from here or checked against it when it compiles:
// the wire::number constants below, the command names in the log, the body
// codec's field lists (Bodies.cpp), the client's helpers and the server's
// dispatch, which holds only a handling per client command. A test checks the
// wire reference, docs/protocol.md, against the same rows.
namespace kavora::wire {

enum class CommandDirection : uint8_t {
  ToServer,        // a client sends it over its connection
  ToClient,        // the server sends it over a connection
  ToStatusSocket,  // a client sends it as a UDP datagram; over a connection it is ignored
};

// One field of a body, in the terms of the codec (Encoding.h).
enum class FieldKind : uint8_t {
  U8,
  U16,
  U32,          // integers, most significant byte first
  String,       // a 32-bit byte count, then the bytes
  OptionalU32,  // a 32-bit integer, or nothing at all
  Rest,         // the remaining bytes as they are, without a count
  Entries,      // to the end: a 16-bit key each, then what that key holds
};

// What a command needs of its sender before it is handled at all.
enum class Needs : uint8_t {
  Nothing,     // also commands that carry no session
  Connection,  // a session that is still open; else dropped without a line
  User,        // that, bound to a user; else refused with one ERROR line
};

// Whether the handling of a command ends with its "Receive: ..." line, written
// once the command went through.
enum class ReceiveLine : uint8_t { Logged, NotLogged };

// The fields of a body, in order; at most MaxFields.
class BodyFields {
 public:
  static constexpr std::size_t MaxFields = 6;

  constexpr BodyFields(std::initializer_list<FieldKind> fields) : count_(fields.size()) {
    if (fields.size() > MaxFields) throw "a body of more fields than BodyFields::MaxFields";
    std::copy(fields.begin(), fields.end(), fields_.begin());
  }

  constexpr std::span<const FieldKind> View() const { return {fields_.data(), count_}; }
  constexpr bool operator==(const BodyFields& other) const {
    return std::ranges::equal(View(), other.View());
  }

 private:
  std::array<FieldKind, MaxFields> fields_{};
  std::size_t count_ = 0;
};

struct CommandRow {
  int32_t number;  // only the low byte travels
  std::string_view name;
  CommandDirection direction;
  Needs needs;  // Nothing for what the server sends
  ReceiveLine receiveLine;
  BodyFields fields;
};

inline constexpr auto ProtocolTable = [] {
  using enum CommandDirection;
  using enum FieldKind;
  using enum Needs;
  using enum ReceiveLine;
  return std::to_array<CommandRow>({
      // number, name, direction, what the sender needs, its receive line, the body
      {1, "Logout", ToServer, Connection, Logged, {OptionalU32}},  // the user id, or nothing
      {2, "StageRequest", ToServer, Connection, Logged, {}},       // a body is not read
      {3, "CipherOn", ToClient, Nothing, NotLogged, {}},
      {4, "Register", ToServer, Nothing, Logged, {Rest}},  // the public key
      {5, "LoginAccepted", ToClient, Nothing, NotLogged, {String, String, U32}},
      {6, "UserState", ToClient, Nothing, NotLogged, {U32, U16, U16, U16, U8, U8}},
      {7, "StateUpdate", ToServer, User, NotLogged, {U16, U16, U16, U8, U8}},
      {8, "Login", ToServer, Connection, Logged, {String, U16, U16}},
      {9, "NoAccount", ToClient, Nothing, NotLogged, {}},
      {10, "Welcome", ToClient, Nothing, NotLogged, {}},
      {11, "UserChanges", ToClient, Nothing, NotLogged, {U32, U32, Entries}},
      {12, "UserChangesRequest", ToServer, User, Logged, {U32, U32}},
      {13, "UserRevision", ToClient, Nothing, NotLogged, {U32, U32}},
      {15, "ServerFull", ToClient, Nothing, NotLogged, {}},
      {16, "LoginRefused", ToClient, Nothing, NotLogged, {U32}},
      {17, "ProfileUpdate", ToServer, User, Logged, {Entries}},
      {18, "Stage", ToClient, Nothing, NotLogged, {String}},
      {19, "ProfileFieldUpdate", ToServer, User, Logged, {U32, String}},
      // Its handling logs "Receive JSON" in the place of the receive line.
      {20, "JsonMessage", ToServer, User, NotLogged, {Rest}},  // the JSON text
      {21, "JsonRelay", ToClient, Nothing, NotLogged, {String, String}},
      {224, "StatusRequest", ToStatusSocket, Nothing, NotLogged, {}},  // a body is not read
  });
}();

// The row of a command number; nullptr for a number that means nothing.
constexpr const CommandRow* FindCommand(int32_t number) {
  for (const CommandRow& command : ProtocolTable) {
    if (command.number == number) return &command;
  }
  return nullptr;
}

// The same where it must be known when compiling: a number that means
// nothing does not compile.
consteval const CommandRow& CommandOf(int32_t number) {
  for (const CommandRow& command : ProtocolTable) {
    if (command.number == number) return command;
  }
  throw "no command of that number";
}

// The number of the command of that name; naming none does not compile.
consteval int32_t NumberOf(std::string_view name) {
  for (const CommandRow& command : ProtocolTable) {
    if (command.name == name) return command.number;
  }
  throw "no command of that name";
}

// True when `numbers` holds every command of `direction` exactly once and no
// other number: what a table with one entry per such command must hold.
constexpr bool CoversEachOnce(std::span<const int32_t> numbers, CommandDirection direction) {
  std::size_t covered = 0;
  for (const CommandRow& command : ProtocolTable) {
    const auto times = std::ranges::count(numbers, command.number);
    if (times != (command.direction == direction ? 1 : 0)) return false;
    covered += static_cast<std::size_t>(times);
  }
  return covered == numbers.size();  // else some number is no command at all
}

namespace detail {
constexpr bool RowsAreSound() {
  const auto& table = ProtocolTable;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].number < 0 || table[i].number > 255) return false;
    // The server handles only what clients send over their connections.
    if (table[i].direction != CommandDirection::ToServer &&
        (table[i].needs != Needs::Nothing || table[i].receiveLine != ReceiveLine::NotLogged)) {
      return false;
    }
    for (std::size_t j = i + 1; j < table.size(); ++j) {
      if (table[i].number == table[j].number || table[i].name == table[j].name) return false;
    }
  }
  return true;
}
}  // namespace detail
static_assert(detail::RowsAreSound(),
              "every command has a number of one byte and a name of its own, and only the commands the "
              "server handles need something of their sender or log a receive line");

// The protocol's command numbers, by name.
namespace number {
inline constexpr int32_t Logout = NumberOf("Logout");
inline constexpr int32_t StageRequest = NumberOf("StageRequest");
inline constexpr int32_t CipherOn = NumberOf("CipherOn");
inline constexpr int32_t Register = NumberOf("Register");
inline constexpr int32_t LoginAccepted = NumberOf("LoginAccepted");
inline constexpr int32_t UserState = NumberOf("UserState");
inline constexpr int32_t StateUpdate = NumberOf("StateUpdate");
inline constexpr int32_t Login = NumberOf("Login");
inline constexpr int32_t NoAccount = NumberOf("NoAccount");
inline constexpr int32_t Welcome = NumberOf("Welcome");
inline constexpr int32_t UserChanges = NumberOf("UserChanges");
inline constexpr int32_t UserChangesRequest = NumberOf("UserChangesRequest");
inline constexpr int32_t UserRevision = NumberOf("UserRevision");
inline constexpr int32_t ServerFull = NumberOf("ServerFull");
inline constexpr int32_t LoginRefused = NumberOf("LoginRefused");
inline constexpr int32_t ProfileUpdate = NumberOf("ProfileUpdate");
inline constexpr int32_t Stage = NumberOf("Stage");
inline constexpr int32_t ProfileFieldUpdate = NumberOf("ProfileFieldUpdate");
inline constexpr int32_t JsonMessage = NumberOf("JsonMessage");
inline constexpr int32_t JsonRelay = NumberOf("JsonRelay");
inline constexpr int32_t StatusRequest = NumberOf("StatusRequest");
}  // namespace number

}  // namespace kavora::wire
