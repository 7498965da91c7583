/*
 * Parses the body with the wire reader and rethrows its MalformedBody as ClientError, naming the
 * record in the text.
 */
#include <kavora/client/ChangeRecord.h>

#include <kavora/client/Client.h>
#include <kavora/wire/Encoding.h>

#include <string>

namespace kavora::client {

ChangeRecord ChangeRecord::Parse(std::string_view body) {
  try {
    return ChangeRecord{wire::UserChanges::Parse(body)};
  } catch (const wire::MalformedBody& e) {
    throw ClientError(std::string("change record: ") + e.what());
  }
}

}  // namespace kavora::client
