/*
 * Reads and writes device motion as whitespace-separated text, with both directions walking the
 * fields in the same order: attitude, the three vectors, accuracy, magnetic field, time stamp. A
 * change to one needs the same change in the other.
 */
#include "sensor_motion.h"

#include <cmath>
#include <istream>
#include <limits>
#include <ostream>

namespace ntk {

namespace {
void writeVector(std::ostream& out, const double* v)
{
    out << v[0] << ' ' << v[1] << ' ' << v[2] << '\n';
}
} // namespace

SensorMotion::SensorMotion() : timestamp(std::numeric_limits<double>::quiet_NaN()) {}

bool SensorMotion::hasData() const
{
    return !std::isnan(timestamp);
}

bool SensorMotion::readFrom(std::istream& in)
{
    SensorMotion m;
    for (float& a : m.attitude)
        in >> a;
    for (double* v : {m.rotationRate, m.gravity, m.userAcceleration})
        in >> v[0] >> v[1] >> v[2];
    in >> m.magneticFieldAccuracy;
    in >> m.magneticField[0] >> m.magneticField[1] >> m.magneticField[2];
    in >> m.timestamp;
    // Reaching the end of the input right after the last number sets only eofbit, so text without
    // a final line feed still counts as read.
    if (in.fail())
        return false;
    *this = m;
    return true;
}

bool SensorMotion::writeTo(std::ostream& out) const
{
    for (float a : attitude)
        out << a << ' ';
    out << '\n';
    writeVector(out, rotationRate);
    writeVector(out, gravity);
    writeVector(out, userAcceleration);
    out << magneticFieldAccuracy << '\n';
    writeVector(out, magneticField);
    out << timestamp << '\n';
    return out.good();
}

} // namespace ntk
