#pragma once

// Tone curves of the camera image pipeline as lookup tables. A builder fills its vector only when
// the vector is empty, so a curve keeps the parameters it was first built with. Black levels are
// clamped to 0 … 254 (0 … 1022 for the 10-bit curve): a black level at full scale would divide by
// zero.

#include <cstdint>
#include <vector>

// 1,024 entries, 10-bit to 8-bit: with apply the BT.709 transfer function, else v / 4.
void buildToneLut10(bool apply, int blackLevel, std::vector<uint8_t>& curve);
// 256 entries, the sRGB encoding curve; nothing when build is false.
void buildSrgbLut(bool build, int blackLevel, std::vector<uint8_t>& curve);
// 256 entries each, the BT.709 and sRGB decoding curves scaled onto blackLevel … 255; nothing
// when build is false.
void buildInverseBt709Lut(bool build, int blackLevel, std::vector<uint8_t>& curve);
void buildInverseSrgbLut(bool build, int blackLevel, std::vector<uint8_t>& curve);
