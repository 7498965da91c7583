#include <kavora/wire/Bodies.h>

#include <kavora/wire/Encoding.h>
#include <kavora/wire/Protocol.h>
#include <kavora/wire/UserKeys.h>

#include <tuple>
#include <type_traits>

namespace kavora::wire {

namespace {

template <class T>
consteval FieldKind KindOf() {
  if constexpr (std::is_same_v<T, uint8_t>) {
    return FieldKind::U8;
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    return FieldKind::U16;
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return FieldKind::U32;
  } else {
    static_assert(std::is_same_v<T, std::string>, "a member of a kind the codec has no field for");
    return FieldKind::String;
  }
}

// The members a body is written from and read into, in order.
template <class Message, class... Types>
struct Layout {
  std::tuple<Types Message::*...> members;
};

// The layout of the body of command `number`: members that are not the
// fields of its row in the protocol table do not compile.
template <class Message, class... Types>
consteval Layout<Message, Types...> Fields(int32_t number, Types Message::*... members) {
  if (!(CommandOf(number).fields == BodyFields{KindOf<Types>()...})) {
    throw "the members are not the fields of the command's row in the protocol table";
  }
  return {{members...}};
}

template <class Message, class... Types>
std::string Write(const Message& message, const Layout<Message, Types...>& layout) {
  return std::apply([&](auto... member) { return wire::Encode((message.*member)...); }, layout.members);
}

// Reads the fields in order; a body longer than they need is accepted.
template <class Message, class... Types>
Message Read(std::string_view body, const Layout<Message, Types...>& layout) {
  Message message;
  std::apply([&](auto... member) { Decode(body, (message.*member)...); }, layout.members);
  return message;
}

constexpr auto LoginFields = Fields(number::Login, &Login::key, &Login::version, &Login::udpPort);
constexpr auto StateUpdateFields = Fields(number::StateUpdate, &StateUpdate::a, &StateUpdate::b, &StateUpdate::c,
                                          &StateUpdate::d, &StateUpdate::e);
constexpr auto UserChangesRequestFields =
    Fields(number::UserChangesRequest, &UserChangesRequest::userId, &UserChangesRequest::since);
constexpr auto ProfileFieldUpdateFields =
    Fields(number::ProfileFieldUpdate, &ProfileFieldUpdate::key, &ProfileFieldUpdate::value);
constexpr auto LoginAcceptedFields = Fields(number::LoginAccepted, &LoginAccepted::keyBlob,
                                            &LoginAccepted::signature, &LoginAccepted::userId);
constexpr auto UserStateFields = Fields(number::UserState, &UserState::userId, &UserState::a, &UserState::b,
                                        &UserState::c, &UserState::d, &UserState::e);
constexpr auto UserRevisionFields = Fields(number::UserRevision, &UserRevision::userId, &UserRevision::revision);
constexpr auto LoginRefusedFields = Fields(number::LoginRefused, &LoginRefused::reason);
constexpr auto StageFields = Fields(number::Stage, &Stage::stage);
constexpr auto JsonRelayFields = Fields(number::JsonRelay, &JsonRelay::serverJson, &JsonRelay::clientJson);

}  // namespace

std::string Login::Encode() const { return Write(*this, LoginFields); }
Login Login::Parse(std::string_view body) { return Read(body, LoginFields); }

std::string Logout::Encode() const { return user ? EncodeU32(*user) : std::string(); }
Logout Logout::Parse(std::string_view body) {
  Logout message;
  if (body.empty()) return message;
  uint32_t named = 0;
  Decode(body, named);
  message.user = named;
  return message;
}

std::string StateUpdate::Encode() const { return Write(*this, StateUpdateFields); }
StateUpdate StateUpdate::Parse(std::string_view body) { return Read(body, StateUpdateFields); }

std::string UserChangesRequest::Encode() const { return Write(*this, UserChangesRequestFields); }
UserChangesRequest UserChangesRequest::Parse(std::string_view body) { return Read(body, UserChangesRequestFields); }

std::string ProfileFieldUpdate::Encode() const { return Write(*this, ProfileFieldUpdateFields); }
ProfileFieldUpdate ProfileFieldUpdate::Parse(std::string_view body) { return Read(body, ProfileFieldUpdateFields); }

std::string ProfileField::Encode() const { return value ? wire::Encode(key, *value) : EncodeU16(key); }

ProfileField ProfileField::Take(std::string_view& record) {
  ProfileField field;
  field.key = TakeU16(record, "profile key");
  switch (field.key) {
    case KeyName:
      field.value = TakeString(record, "profile name");
      break;
    case KeyTrip:
      field.value = TakeString(record, "profile trip");
      break;
    case KeyText:
      field.value = TakeString(record, "profile text");
      break;
    default:
      break;
  }
  return field;
}

std::string LoginAccepted::Encode() const { return Write(*this, LoginAcceptedFields); }
LoginAccepted LoginAccepted::Parse(std::string_view body) { return Read(body, LoginAcceptedFields); }

std::string UserState::Encode() const { return Write(*this, UserStateFields); }
UserState UserState::Parse(std::string_view body) { return Read(body, UserStateFields); }

UserChanges UserChanges::Parse(std::string_view body) {
  UserChanges record;
  record.userId = TakeU32(body, "user id");
  record.revision = TakeU32(body, "revision");
  while (!body.empty()) {
    const uint16_t key = TakeU16(body, "key");
    switch (key) {
      case KeyOnline:
        record.online = TakeU8(body, "online flag");
        break;
      case KeyName:
        record.name = TakeString(body, "name");
        break;
      case KeyTrip:
        record.trip = TakeString(body, "trip");
        break;
      case KeyText:
        record.text = TakeString(body, "text");
        break;
      case KeyAddress:
        record.address = TakeString(body, "address");
        break;
      case KeyUdpPort:
        record.udpPort = TakeU16(body, "UDP port");
        break;
      default:
        throw MalformedBody("unknown key " + std::to_string(key));
    }
  }
  return record;
}

std::string UserRevision::Encode() const { return Write(*this, UserRevisionFields); }
UserRevision UserRevision::Parse(std::string_view body) { return Read(body, UserRevisionFields); }

std::string LoginRefused::Encode() const { return Write(*this, LoginRefusedFields); }
LoginRefused LoginRefused::Parse(std::string_view body) { return Read(body, LoginRefusedFields); }

std::string Stage::Encode() const { return Write(*this, StageFields); }
Stage Stage::Parse(std::string_view body) { return Read(body, StageFields); }

std::string JsonRelay::Encode() const { return Write(*this, JsonRelayFields); }
JsonRelay JsonRelay::Parse(std::string_view body) { return Read(body, JsonRelayFields); }

}  // namespace kavora::wire
