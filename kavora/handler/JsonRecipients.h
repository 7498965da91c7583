#pragma once

#include <kavora/wire/CommandNumber.h>

#include <stdexcept>
#include <string_view>
#include <vector>

namespace kavora::handler {

// The recipients of a JSON message: the children of the top-level member
// "private" (array elements or object member values), in document order with
// duplicates kept. Each must read as an unsigned 32-bit decimal number: a JSON
// integer from 0 to 4294967295, or a string made only of decimal digits with
// that value. No "private" member, or one without children, means public.
class JsonRecipients {
 public:
  // A text that does not parse, or a child that is not such a number.
  class Error : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // Empty for a public message. The first "private" member counts if there
  // are several. Throws Error.
  static std::vector<wire::UserId> Parse(std::string_view json);
};

}  // namespace kavora::handler
