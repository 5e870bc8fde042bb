/*
 * Converts setting indices to their stored texts and back, with one table per setting serving both
 * directions, in which a text's position is its index.
 */
#include "uplink_setting_names.h"

namespace marv {

namespace {

// The order is the mapping: moving an entry makes an already stored text load as a different
// index.
const char* const kSessionConfigNames[kUplinkSessionConfigCount] = {
    "depth-only",
    "sporadic-color",
    "sporadic-high-res-color",
    "continuous-color",
    "continuous-high-res-color",
    "on-demand-color",
    "on-demand-high-res-color",
};

const char* const kColorGainModeNames[kUplinkColorGainModeCount] = {
    "locked-on-record",
    "always-automatic",
};

template <int N>
QString nameOf(const char* const (&names)[N], int index)
{
    // N is deduced from the array: with seven entries 6 is the last valid index, and 7 or -1 gives
    // a null QString.
    return index >= 0 && index < N ? QString::fromLatin1(names[index]) : QString();
}

template <int N>
int indexOf(const char* const (&names)[N], const QString& name)
{
    for (int i = 0; i < N; ++i) {
        if (name == QLatin1String(names[i]))
            return i;
    }
    return -1;
}

} // namespace

QString uplinkSessionConfigName(int index)
{
    return nameOf(kSessionConfigNames, index);
}

int uplinkSessionConfigFromName(const QString& name)
{
    return indexOf(kSessionConfigNames, name);
}

QString uplinkColorGainModeName(int index)
{
    return nameOf(kColorGainModeNames, index);
}

int uplinkColorGainModeFromName(const QString& name)
{
    return indexOf(kColorGainModeNames, name);
}

} // namespace marv
