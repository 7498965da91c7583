/*
 * Parses a change record through the wire layer and rethrows its MalformedBody as ClientError,
 * with the original reason kept.
 */
#include <kavora/client/ChangeRecord.h>

#include <kavora/client/Client.h>
#include <kavora/wire/Encoding.h>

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
