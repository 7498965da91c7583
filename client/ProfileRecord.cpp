/*
 * Builds up bytes from encoded key fields, in the order of the calls, which chain through the
 * returned reference.
 */
#include <kavora/client/ProfileRecord.h>

#include <kavora/wire/Bodies.h>

namespace kvclient {

ProfileRecord& ProfileRecord::Field(uint16_t key, std::string_view value) {
  bytes_ += network::wire::ProfileField{key, std::string(value)}.Encode();
  return *this;
}

// Passes no value at all, which is distinct from an empty one.
ProfileRecord& ProfileRecord::BareKey(uint16_t key) {
  bytes_ += network::wire::ProfileField{key, std::nullopt}.Encode();
  return *this;
}

}  // namespace kvclient
