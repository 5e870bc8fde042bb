#pragma once

// The texts under which the persistent settings store the uplink session configuration and the
// colour gain mode, and their indices (the uplink controller's SessionConfig and ColorGainMode).

#include <QString>

namespace marv {

// Indices 0 to 6: "depth-only", "sporadic-color", "sporadic-high-res-color", "continuous-color",
// "continuous-high-res-color", "on-demand-color", "on-demand-high-res-color".
constexpr int kUplinkSessionConfigCount = 7;
// Indices 0 and 1: "locked-on-record", "always-automatic".
constexpr int kUplinkColorGainModeCount = 2;

// The text of an index; an empty text for any other index.
QString uplinkSessionConfigName(int index);
// The index of a text (exact, case-sensitive comparison); -1 when it is none of them.
int uplinkSessionConfigFromName(const QString& name);

QString uplinkColorGainModeName(int index);
int uplinkColorGainModeFromName(const QString& name);

} // namespace marv
