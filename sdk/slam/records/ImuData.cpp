#include "slam/records/ImuData.h"

#include <cmath>

namespace bv {
namespace slam {

namespace {

using Samples = std::vector<ImuEventValues>;

template <typename Keep>
void appendWhere(Samples& to, const Samples& from, Keep keep)
{
    for (const ImuEventValues& sample : from)
        if (keep(IMUData::timeOf(sample)))
            to.push_back(sample);
}

bool listCovers(const Samples& samples, double start, double end)
{
    constexpr size_t kMinSamples = 2;
    return samples.size() >= kMinSamples && !(IMUData::timeOf(samples.front()) > start) &&
           !(IMUData::timeOf(samples.back()) < end);
}

} // namespace

void IMUData::clear()
{
    gyroscope.clear();
    accelerometer.clear();
}

void IMUData::reserve(size_t count)
{
    gyroscope.reserve(count);
    accelerometer.reserve(count);
}

double IMUData::firstTime() const
{
    if (!gyroscope.empty())
        return timeOf(gyroscope.front());
    return accelerometer.empty() ? NAN : timeOf(accelerometer.front());
}

double IMUData::lastTime() const
{
    if (!gyroscope.empty())
        return timeOf(gyroscope.back());
    return accelerometer.empty() ? NAN : timeOf(accelerometer.back());
}

void IMUData::appendAll(const IMUData& other)
{
    gyroscope.insert(gyroscope.end(), other.gyroscope.begin(), other.gyroscope.end());
    accelerometer.insert(accelerometer.end(), other.accelerometer.begin(),
                         other.accelerometer.end());
}

void IMUData::appendFirst(const IMUData& other)
{
    if (!other.gyroscope.empty())
        gyroscope.push_back(other.gyroscope.front());
    if (!other.accelerometer.empty())
        accelerometer.push_back(other.accelerometer.front());
}

void IMUData::appendLast(const IMUData& other)
{
    if (!other.gyroscope.empty())
        gyroscope.push_back(other.gyroscope.back());
    if (!other.accelerometer.empty())
        accelerometer.push_back(other.accelerometer.back());
}

void IMUData::appendLaterThan(const IMUData& other, double t)
{
    const auto later = [t](double time) { return time > t; };
    appendWhere(gyroscope, other.gyroscope, later);
    appendWhere(accelerometer, other.accelerometer, later);
}

void IMUData::appendInRange(const IMUData& other, double from, double to)
{
    const auto inside = [from, to](double time) { return time >= from && time <= to; };
    appendWhere(gyroscope, other.gyroscope, inside);
    appendWhere(accelerometer, other.accelerometer, inside);
}

bool IMUData::covers(double start, double end) const
{
    return listCovers(gyroscope, start, end) && listCovers(accelerometer, start, end);
}

} // namespace slam
} // namespace bv
