#pragma once

// The colour-correction matrices of the visible cameras, by key: "IDENTITY", "DEFAULT" and the
// sensors that use the default. A process-wide table built on first use and only read afterwards.

#include <array>
#include <string>

class ColorCorrectionPresets
{
public:
    using Matrix = std::array<float, 9>;
    // The sensor identifier whose entry repeats the "DEFAULT" values.
    static constexpr const char* kDefaultSensorKey = "OV7251";

    // The matrix of the key, or the "DEFAULT" matrix when the table does not hold it.
    static Matrix lookup(const std::string& key);
};
