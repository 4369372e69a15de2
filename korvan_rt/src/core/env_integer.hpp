#pragma once

// Integer settings read from environment variables.

namespace korvanrt {

// The value of environment variable `name` read as std::stoi reads it
// (leading blanks and a sign allowed, anything after the digits ignored), or
// `unset` when the variable is not set. A value without digits or out of
// range raises std::invalid_argument or std::out_of_range, as std::stoi does,
// with a message that names the variable and its value.
int envInteger(const char* name, int unset);

}  // namespace korvanrt
