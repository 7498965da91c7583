/*
 * Parses a change record with the shared wire type and rethrows a malformed body as the client's
 * own ClientError.
 */
#include "client/ChangeRecord.h"

#include "client/Client.h"
#include "network/Encoding.h"

#include <string>

namespace kvclient {

ChangeRecord ChangeRecord::Parse(std::string_view body) {
  try {
    return ChangeRecord{network::wire::UserChanges::Parse(body)};
  } catch (const network::MalformedBody& e) {
    throw ClientError(std::string("change record: ") + e.what());
  }
}

}  // namespace kvclient
