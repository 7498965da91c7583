#include <kavora/client/ProfileRecord.h>

#include <kavora/wire/Bodies.h>

namespace kavora::client {

ProfileRecord& ProfileRecord::Field(uint16_t key, std::string_view value) {
  bytes_ += wire::ProfileField{key, std::string(value)}.Encode();
  return *this;
}

ProfileRecord& ProfileRecord::BareKey(uint16_t key) {
  bytes_ += wire::ProfileField{key, std::nullopt}.Encode();
  return *this;
}

}  // namespace kavora::client
