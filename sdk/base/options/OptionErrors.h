#pragma once

// The three option errors of the configuration code. Each throws bv::exception whose message is
// the error's name, ": " and the detail, for example
//   "OptionNotRecognizedException: Option key `speed' is not supported".
// Callers catch bv::exception and read its message.

#include <string>
#include <vector>

namespace bv {

inline constexpr const char* kOptionInvalidValueException = "OptionInvalidValueException";
inline constexpr const char* kOptionMissingValueException = "OptionMissingValueException";
inline constexpr const char* kOptionNotRecognizedException = "OptionNotRecognizedException";

// "The value for option key `<key>' is invalid (<text>)"
[[noreturn]] void throwOptionInvalidValue(const std::string& key, const std::string& text);
// "Providing a value for option key `<key>' is mandatory."
[[noreturn]] void throwOptionMissingValue(const std::string& key);
// "Providing a value for the following option keys `<k1>, <k2>, ' is mandatory." (each key is
// followed by ", ", the last one too)
[[noreturn]] void throwOptionsMissingValues(const std::vector<std::string>& keys);
// "Option key `<key>' is not supported"
[[noreturn]] void throwOptionNotRecognized(const std::string& key);

} // namespace bv
