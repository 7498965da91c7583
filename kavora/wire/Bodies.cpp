#include <kavora/wire/Bodies.h>

#include <kavora/wire/Encoding.h>
#include <kavora/wire/UserKeys.h>

namespace kavora::wire {

namespace {

// Reads the fields in order; a body longer than they need is accepted.
template <class Message, class... Fields>
Message Read(std::string_view body, Message message, Fields Message::*... fields) {
  Decode(body, (message.*fields)...);
  return message;
}

}  // namespace

std::string Login::Encode() const { return wire::Encode(key, version, udpPort); }
Login Login::Parse(std::string_view body) {
  return Read(body, Login{}, &Login::key, &Login::version, &Login::udpPort);
}

std::string Logout::Encode() const { return user ? EncodeU32(*user) : std::string(); }
Logout Logout::Parse(std::string_view body) {
  Logout message;
  if (body.empty()) return message;
  uint32_t named = 0;
  Decode(body, named);
  message.user = named;
  return message;
}

std::string StateUpdate::Encode() const { return wire::Encode(a, b, c, d, e); }
StateUpdate StateUpdate::Parse(std::string_view body) {
  return Read(body, StateUpdate{}, &StateUpdate::a, &StateUpdate::b, &StateUpdate::c, &StateUpdate::d,
              &StateUpdate::e);
}

std::string UserChangesRequest::Encode() const { return wire::Encode(userId, since); }
UserChangesRequest UserChangesRequest::Parse(std::string_view body) {
  return Read(body, UserChangesRequest{}, &UserChangesRequest::userId, &UserChangesRequest::since);
}

std::string ProfileFieldUpdate::Encode() const { return wire::Encode(key, value); }
ProfileFieldUpdate ProfileFieldUpdate::Parse(std::string_view body) {
  return Read(body, ProfileFieldUpdate{}, &ProfileFieldUpdate::key, &ProfileFieldUpdate::value);
}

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

std::string LoginAccepted::Encode() const { return wire::Encode(keyBlob, signature, userId); }
LoginAccepted LoginAccepted::Parse(std::string_view body) {
  return Read(body, LoginAccepted{}, &LoginAccepted::keyBlob, &LoginAccepted::signature,
              &LoginAccepted::userId);
}

std::string UserState::Encode() const { return wire::Encode(userId, a, b, c, d, e); }
UserState UserState::Parse(std::string_view body) {
  return Read(body, UserState{}, &UserState::userId, &UserState::a, &UserState::b, &UserState::c,
              &UserState::d, &UserState::e);
}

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

std::string UserRevision::Encode() const { return wire::Encode(userId, revision); }
UserRevision UserRevision::Parse(std::string_view body) {
  return Read(body, UserRevision{}, &UserRevision::userId, &UserRevision::revision);
}

std::string LoginRefused::Encode() const { return EncodeU32(reason); }
LoginRefused LoginRefused::Parse(std::string_view body) {
  return Read(body, LoginRefused{}, &LoginRefused::reason);
}

std::string Stage::Encode() const { return EncodeString(stage); }
Stage Stage::Parse(std::string_view body) { return Read(body, Stage{}, &Stage::stage); }

std::string JsonRelay::Encode() const { return wire::Encode(serverJson, clientJson); }
JsonRelay JsonRelay::Parse(std::string_view body) {
  return Read(body, JsonRelay{}, &JsonRelay::serverJson, &JsonRelay::clientJson);
}

}  // namespace kavora::wire
