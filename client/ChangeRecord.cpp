#include "client/ChangeRecord.h"

#include "client/Client.h"
#include "network/Encoding.h"
#include "network/UserKeys.h"

namespace kvclient {

ChangeRecord ChangeRecord::Parse(std::string_view body) {
  ChangeRecord record;
  try {
    record.userId = network::TakeU32(body, "user id");
    record.revision = network::TakeU32(body, "revision");
    while (!body.empty()) {
      uint16_t key = network::TakeU16(body, "key");
      switch (key) {
        case KeyOnline: record.online = network::TakeU8(body, "online flag"); break;
        case KeyName: record.name = network::TakeString(body, "name"); break;
        case KeyTrip: record.trip = network::TakeString(body, "trip"); break;
        case KeyText: record.text = network::TakeString(body, "text"); break;
        case KeyAddress: record.address = network::TakeString(body, "address"); break;
        case KeyUdpPort: record.udpPort = network::TakeU16(body, "UDP port"); break;
        default: throw ClientError("change record: unknown key " + std::to_string(key));
      }
    }
  } catch (const network::MalformedBody& e) {
    throw ClientError(std::string("change record: ") + e.what());
  }
  return record;
}

}  // namespace kvclient
