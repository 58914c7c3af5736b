#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/fmt/sprintf.hpp"

// The program's console lines. Every one goes to standard output (never standard error), built
// whole first and handed over in one write(2), with no buffering in the program. A write that
// fails is ignored.
namespace errx {

// Writes `line` to standard output as it is. Short writes and EINTR are retried; any other
// failure is ignored and the call returns.
void WriteStdout(std::string_view line);

// Writes "morv: ", `msg` formatted with `k`, and a newline. `msg` is part of a printf-style
// format (see platform::fmt::Sprintf), so a "%" in it begins a conversion and "%%" stands for a
// literal percent. A mismatch between `msg` and `k` never throws; the line is the formatter's
// best effort.
template <class... K>
void Log(std::string_view msg, const K&... k) {
  std::string format = "morv: ";
  format += msg;
  format += '\n';
  WriteStdout(platform::fmt::Sprintf(format, k...));
}

// Writes "error: morv: ", `err` and a newline; `err` is not formatted.
void Error(std::string_view err);

// Writes the Error line for `err.message`.
void Perror(const platform::Error& err);

// Writes the Perror line, then ends the process with status 1 at once: no destructors, no atexit
// handlers, no flushing of anything else.
[[noreturn]] void FatalPerror(const platform::Error& err);

}  // namespace errx
