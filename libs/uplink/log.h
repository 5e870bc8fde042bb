#pragma once

// The protocol's log: one line per call, "UPLINK: <LEVEL> : " and the text, written whole under a
// process-wide lock so that lines of different threads never interleave.

#include <functional>
#include <string>

namespace uplink {

enum UplinkLogLevel
{
    UplinkLogLevel_Trace = 0,
    UplinkLogLevel_Debug = 1,
    UplinkLogLevel_Info = 2,
    UplinkLogLevel_Warning = 3,
    UplinkLogLevel_Error = 4,
};

// Writes one line (prefix, text, newline). Levels outside 0..4 are written as errors.
void uplinkLog(int level, const std::string& text);

// printf-style form of uplinkLog.
void uplinkLogf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The prefix of a level, e.g. "UPLINK: ERROR   : ".
const char* uplinkLogPrefix(int level);

// Where complete lines go (standard error by default). The sink is called under the log's lock
// with the whole line, newline included. Returns the previous sink; an empty sink restores the
// default.
using UplinkLogSink = std::function<void(int level, const std::string& line)>;
UplinkLogSink setUplinkLogSink(UplinkLogSink sink);

} // namespace uplink
