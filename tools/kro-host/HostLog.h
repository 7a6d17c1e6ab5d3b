// Readable lines for what the process sends the SSH server on standard
// error: log records, upload notices, password-change requests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kro_host {

// Longest line written; longer ones are cut and say how much was cut.
inline constexpr size_t kMaxLineBytes = 8192;

// The text with control characters, "\\" and bytes that are not UTF-8
// written as escapes ("\n", "\x1b"), cut at max bytes.
std::string Printable(std::string_view text, size_t max = kMaxLineBytes);

// One line (without the line break) for a frame read from the process's
// standard error.
std::string DescribeErrFrame(std::string_view type, std::string_view body);

}  // namespace kro_host
