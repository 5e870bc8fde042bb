/*
 * Advances a device orientation by integrating gyroscope rates over time. integrateGyroRecords
 * cuts the wanted span at the record times and hands each piece to integrateGyroInterval, which
 * turns it at one constant rate, while rotateOrientationByRate takes the rate from its caller.
 * Both end in applyRotationVector, and o.time moves along with o.q.
 */
#include "tracking/history/PoseHistoryRecords.h"

#include "base/geometry/Rotations.h"
#include "tracking/history/RecordSearch.h"
#include "base/geometry/QuaternionMath3d.h"

namespace bv {

namespace {

void applyRotationVector(OrientationRecord& o, const double v[3])
{
    const BVVector4<double> d = quaternionFromRotationVector3d({v[0], v[1], v[2]});
    const double delta[4] = {d.x, d.y, d.z, d.w};
    // Multiplying on the right applies the turn in the device's own axes, in which the gyroscope
    // measures.
    quaternionProduct3d(o.q, delta, o.q);
}

} // namespace

void integrateGyroInterval(const GyroRecord* before, const GyroRecord* after, OrientationRecord& o,
                           double end, const double bias[3], const double extraRate[3])
{
    const GyroRecord* only = after ? after : before;
    if (!only)
        return;
    double rate[3] = {only->rate[0], only->rate[1], only->rate[2]};
    if (before && after && after->time != before->time) {
        const double mid = 0.5 * (o.time + end);
        // Weight of the earlier record at the middle of the piece: with records at 0 and 10 ms and
        // a piece from 0 to 4 ms, h is 0.8.
        const double h = (after->time - mid) / (after->time - before->time);
        for (int i = 0; i < 3; ++i)
            rate[i] = (1.0 - h) * after->rate[i] + h * before->rate[i];
    }
    const double dt = end - o.time;
    double v[3];
    for (int i = 0; i < 3; ++i)
        v[i] = (rate[i] - bias[i] + extraRate[i]) * dt;
    applyRotationVector(o, v);
    o.time = end;
}

void integrateGyroRecords(const std::vector<GyroRecord>& gyro, OrientationRecord& o, double end,
                          const double bias[3])
{
    const double zero[3] = {0.0, 0.0, 0.0};
    // Nothing is extrapolated past the last record: if end lies beyond it, o.time stays short of
    // end and the caller has to cover the rest.
    for (size_t j = history::firstRecordAfter(gyro, o.time); j < gyro.size() && end > o.time; ++j)
        integrateGyroInterval(j > 0 ? &gyro[j - 1] : nullptr, &gyro[j], o, std::min(gyro[j].time, end),
                              bias, zero);
}

void rotateOrientationByRate(OrientationRecord& o, const double rate[3], double duration)
{
    double v[3];
    for (int i = 0; i < 3; ++i)
        v[i] = rate[i] * duration;
    applyRotationVector(o, v);
    o.time += duration;
}

} // namespace bv
