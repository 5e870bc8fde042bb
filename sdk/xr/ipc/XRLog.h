#pragma once

// The XR channel's debug lines and system-call failure reports, on standard error:
// "[<program> (<thread id>)] - <message>".

#include <string>

namespace KV {

// printf-style; the message is cut at 16,384 bytes.
void xrLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "System call failure in <function> [<step>]: <text> (context: <context>)"; with `error`, an
// ERROR line asking the user to end the other XR processes follows.
void reportSystemCallFailure(const char* function, const char* step, const std::string& text,
                             const std::string& context, bool error);

} // namespace KV
