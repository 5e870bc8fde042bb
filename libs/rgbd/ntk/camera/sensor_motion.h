#pragma once

// Device motion reported with a frame (attitude, rates, gravity, magnetic field), as recorded by
// mobile-device sensors and stored in a frame directory's "sensor_motion.txt".

#include <iosfwd>

namespace ntk {

struct SensorMotion
{
    float attitude[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0}; // rotation matrix, row by row
    double rotationRate[3] = {0, 0, 0};               // x, y, z
    double gravity[3] = {0, 0, 0};                    // x, y, z; the up axis of floor-aligned views
    double userAcceleration[3] = {0, 0, 0};           // x, y, z
    int magneticFieldAccuracy = 0;
    double magneticField[3] = {0, 0, 0};              // x, y, z
    double timestamp;                                 // NaN: the frame has no motion data

    SensorMotion();

    bool hasData() const;

    // Reads the 22 numbers of the text form in order; true when all were read. `*this` changes
    // only on success.
    bool readFrom(std::istream& in);
    // Writes the seven lines of the text form (attitude numbers each followed by a blank; vectors
    // as three numbers separated by blanks; accuracy; magnetic field; time stamp), each ending
    // with a line feed. True when the stream is still good.
    bool writeTo(std::ostream& out) const;
};

} // namespace ntk
