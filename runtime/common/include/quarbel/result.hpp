// The error type of the runtime libraries.
//
// Every operation that can fail returns Result<T>: the value, or an Error that owns its message
// text. Integer codes appear only at the C boundary.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace quarbel {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing on success.
using Status = Result<void>;

// The failure of an operation, carrying its message: `return quarbel::fail("...");`.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace quarbel
