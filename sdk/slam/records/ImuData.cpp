/*
 * Copies, cuts and moves gyroscope and accelerometer samples by time. Bisection turns time limits
 * into index ranges, and the slice helpers then copy or erase those ranges, so the lists have to
 * be in time order. Most range operations search each list by its own times; moveSamples instead
 * applies gyroscope indices to both lists and depends on their being parallel. The interpolation
 * and coverage functions at the end leave the samples they read unchanged.
 */
#include "slam/records/ImuData.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace bv {
namespace slam {

namespace {

using Samples = std::vector<ImuEventValues>;

// Tests every sample in turn, so unlike the bisection helpers it does not need time order; the
// source order is kept.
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

// Index of the first sample at or after t (from index from on); the list's size when none.
size_t firstAtOrAfter(const Samples& samples, double t, size_t from = 0)
{
    // The start index is clamped to the size, so an index past the end gives an empty search and
    // not an invalid iterator. The result is never below that clamped index, which keeps a range
    // built from two searches from running backwards.
    const auto it = std::lower_bound(
        samples.begin() + static_cast<std::ptrdiff_t>(std::min(from, samples.size())),
        samples.end(), t,
        [](const ImuEventValues& sample, double time) { return IMUData::timeOf(sample) < time; });
    return static_cast<size_t>(it - samples.begin());
}

// Index of the first sample later than t; the list's size when none.
size_t firstAfter(const Samples& samples, double t)
{
    const auto it = std::upper_bound(
        samples.begin(), samples.end(), t,
        [](double time, const ImuEventValues& sample) { return time < IMUData::timeOf(sample); });
    return static_cast<size_t>(it - samples.begin());
}

void appendSlice(Samples& to, const Samples& from, size_t begin, size_t end)
{
    // Clamping lets an index range found on one list be used on a shorter one. An empty or
    // reversed range then copies nothing.
    end = std::min(end, from.size());
    if (begin < end)
        to.insert(to.end(), from.begin() + static_cast<std::ptrdiff_t>(begin),
                  from.begin() + static_cast<std::ptrdiff_t>(end));
}

void eraseSlice(Samples& samples, size_t begin, size_t end)
{
    end = std::min(end, samples.size());
    if (begin < end)
        samples.erase(samples.begin() + static_cast<std::ptrdiff_t>(begin),
                      samples.begin() + static_cast<std::ptrdiff_t>(end));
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

void IMUData::append(const IMUData& source)
{
    gyroscope.insert(gyroscope.end(), source.gyroscope.begin(), source.gyroscope.end());
    accelerometer.insert(accelerometer.end(), source.accelerometer.begin(),
                         source.accelerometer.end());
}

void IMUData::appendFirstOf(const IMUData& source)
{
    if (!source.gyroscope.empty())
        gyroscope.push_back(source.gyroscope.front());
    if (!source.accelerometer.empty())
        accelerometer.push_back(source.accelerometer.front());
}

void IMUData::appendLastOf(const IMUData& source)
{
    if (!source.gyroscope.empty())
        gyroscope.push_back(source.gyroscope.back());
    if (!source.accelerometer.empty())
        accelerometer.push_back(source.accelerometer.back());
}

void IMUData::appendAfter(const IMUData& source, double x)
{
    // Searching for the first sample strictly later than x leaves out a sample exactly at x, so
    // appending after the last time already held does not repeat it.
    appendSlice(gyroscope, source.gyroscope, firstAfter(source.gyroscope, x),
                source.gyroscope.size());
    appendSlice(accelerometer, source.accelerometer, firstAfter(source.accelerometer, x),
                source.accelerometer.size());
}

void IMUData::appendRange(const IMUData& source, double a, double b)
{
    // The range is half open: of samples at 1, 2 and 3, limits 1 and 3 take the first two. Ranges
    // that share a limit therefore neither repeat nor lose the sample on it. The second search
    // starts at the first one's result.
    const size_t gBegin = firstAtOrAfter(source.gyroscope, a);
    appendSlice(gyroscope, source.gyroscope, gBegin, firstAtOrAfter(source.gyroscope, b, gBegin));
    const size_t aBegin = firstAtOrAfter(source.accelerometer, a);
    appendSlice(accelerometer, source.accelerometer, aBegin,
                firstAtOrAfter(source.accelerometer, b, aBegin));
}

void IMUData::appendInRange(const IMUData& source, double from, double to)
{
    // Both ends are included, so two ranges that share a limit would both take a sample lying
    // exactly on it.
    const auto inside = [from, to](double time) { return time >= from && time <= to; };
    appendWhere(gyroscope, source.gyroscope, inside);
    appendWhere(accelerometer, source.accelerometer, inside);
}

void IMUData::eraseBefore(double x)
{
    // A sample exactly at x stays, as the erased range ends at the first sample not earlier than
    // x.
    eraseSlice(gyroscope, 0, firstAtOrAfter(gyroscope, x));
    eraseSlice(accelerometer, 0, firstAtOrAfter(accelerometer, x));
}

void IMUData::moveSamples(IMUData& source, double a, double b, double c, double d)
{
    const Samples& times = source.gyroscope;
    // All indices come from the gyroscope times and are found before anything is erased, so they
    // stay valid for both lists.
    const size_t p = firstAtOrAfter(times, a);
    if (p >= times.size())
        return;
    const size_t q = firstAtOrAfter(times, b, p);
    if (std::isnan(c)) {
        appendSlice(gyroscope, source.gyroscope, p, q);
        appendSlice(accelerometer, source.accelerometer, p, q);
    } else {
        // Start window [p, startEnd), end window [endBegin, q).
        const size_t startEnd = firstAtOrAfter(times, c, p);
        // With samples at 0 to 9, a = 2, b = 8, c = 4 and d = 6, the windows are indices 2 to 3
        // and 6 to 7; 4 and 5 are dropped and 0, 1, 8 and 9 stay in source. Limiting the start
        // window to q keeps a c beyond b from taking samples outside the range.
        const size_t windowEnd = std::min(startEnd, q);
        // If d is earlier than c, the end window begins where the start window stops, so no sample
        // is appended twice.
        const size_t endBegin = std::max(firstAtOrAfter(times, d, p), windowEnd);
        appendSlice(gyroscope, source.gyroscope, p, windowEnd);
        appendSlice(accelerometer, source.accelerometer, p, windowEnd);
        appendSlice(gyroscope, source.gyroscope, endBegin, q);
        appendSlice(accelerometer, source.accelerometer, endBegin, q);
    }
    // Erases the full range, including the samples between the windows. It has to follow the
    // copies, which read from these same lists.
    eraseSlice(source.gyroscope, p, q);
    eraseSlice(source.accelerometer, p, q);
}

bool IMUData::covers(double start, double end) const
{
    return listCovers(gyroscope, start, end) && listCovers(accelerometer, start, end);
}

ImuEventValues interpolateImuSample(const ImuEventValues& a, const ImuEventValues& b, double t)
{
    const double tb = IMUData::timeOf(b);
    // The weight of a: 1 at a's time and 0 at b's. The two times must differ, since their distance
    // is the divisor.
    const double c = (tb - t) / (tb - IMUData::timeOf(a));
    ImuEventValues out = b;
    out.deviceTimestamp = t;
    out.correctedTimestamp = t;
    out.offset = 0.0;
    out.deviceCode = -1;
    out.x = (1.0 - c) * b.x + c * a.x;
    out.y = (1.0 - c) * b.y + c * a.y;
    out.z = (1.0 - c) * b.z + c * a.z;
    return out;
}

bool imuSamplesCover(double t0, double t1, const IMUData& samples)
{
    constexpr size_t kMinSamples = 2;
    const Samples& gyro = samples.gyroscope;
    // Only the gyroscope list is looked at. The comparisons are written directly, so a NaN limit
    // makes them false.
    return gyro.size() >= kMinSamples && t0 >= IMUData::timeOf(gyro.front()) &&
           t1 <= IMUData::timeOf(gyro.back());
}

} // namespace slam
} // namespace bv
