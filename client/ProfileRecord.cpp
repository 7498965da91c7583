#include "client/ProfileRecord.h"

#include "network/Encoding.h"

namespace kvclient {

ProfileRecord& ProfileRecord::Field(uint16_t key, std::string_view value) {
  bytes_ += network::Encode(key, value);
  return *this;
}

ProfileRecord& ProfileRecord::BareKey(uint16_t key) {
  bytes_ += network::EncodeU16(key);
  return *this;
}

}  // namespace kvclient
