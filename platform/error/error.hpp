#pragma once

#include <stdexcept>
#include <string>

#include <boost/assert/source_location.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

namespace platform {

// A failure as a value: the code the system or a library reported, and the whole text a person
// reads, context included ("listen tcp :8080: bind: address already in use").
struct Error {
  boost::system::error_code code;
  std::string message;
};

template <class T>
using Result = boost::system::result<T, Error>;

// Lets Result<T>::value() raise a failure that the caller chose not to handle.
[[noreturn]] inline void throw_exception_from_error(const Error& err,
                                                    const boost::source_location& /*loc*/) {
  throw std::runtime_error(err.message);
}

}  // namespace platform
