// The choosers of the tracker set. The voting chooser ranks the trackers by their window of
// results: fewer failed results first, then fewer weak ones, then (by mode) the smaller latest
// disagreement with the gyroscope's rotation or the smaller disagreement with the other trackers,
// then more good results and the higher priority. With priority stickiness a higher-priority
// tracker ranked last keeps the choice while at most half of the window was weak.

#include "engine/trackers/TrackerSet.h"

#include "engine/trackers/PoseRotations.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>

namespace bv {

namespace {

constexpr double kLargestDistance = std::numeric_limits<double>::max();

// Counts over one window. They overlap: status -1 is both weak and failed, 0 to 2 only weak, 3
// none of them, 4 and up good.
struct Votes {
    int32_t good = 0;
    int32_t weak = 0;
    int32_t failed = 0;
};

Votes countVotes(const TrackerSetEntry& entry)
{
    Votes v;
    for (const TrackerFrameResult& result : entry.history.results()) {
        if (result.status >= TrackerSet::kGoodStatus)
            ++v.good;
        if (result.status < TrackerSet::kWeakStatus)
            ++v.weak;
        if (result.status < TrackerSet::kFailedStatus)
            ++v.failed;
    }
    return v;
}

} // namespace

// Ignores priority: under this chooser the first tracker added becomes primary at the next choice,
// even if addTracker had preferred a later one. For an empty set the null result makes
// selectPrimary keep its primary.
std::shared_ptr<TrackerSetEntry> TrackerSet::chooseFirst(const TrackerSetEntries& entries,
                                                         const TrackerChooserParameters&)
{
    return entries.empty() ? nullptr : entries.front();
}

double TrackerSet::trajectoryDistance(const Entry& a, const Entry& b, double rotationWeight,
                                      double translationWeight)
{
    const auto& ra = a.history.results();
    const auto& rb = b.history.results();
    // Results are paired by position, so both windows must cover the same frames; a tracker added
    // in mid-window has fewer results and is not comparable yet.
    if (ra.size() != rb.size() || ra.empty())
        return kLargestDistance;
    double sum = 0.0;
    for (std::size_t k = 0; k < ra.size(); ++k) {
        const TrackerFrameResult& x = ra[k];
        const TrackerFrameResult& y = rb[k];
        // One missing pose rules out the whole pair, since skipping it would make the shorter sum
        // look like better agreement.
        if (!x.tracked || !y.tracked || x.status == -1 || y.status == -1)
            return kLargestDistance;
        const BVVector3<float> ta = x.pose.pose.translation();
        const BVVector3<float> tb = y.pose.pose.translation();
        const double dx = double(ta.x) - tb.x;
        const double dy = double(ta.y) - tb.y;
        const double dz = double(ta.z) - tb.z;
        // Eigen's conversion from matrix to quaternion assumes a pure rotation, hence the
        // orthonormal matrices.
        const Eigen::Matrix3d ra = poserotations::orthonormalRotation(x.pose.pose);
        const Eigen::Matrix3d rb = poserotations::orthonormalRotation(y.pose.pose);
        const Eigen::Quaterniond q(Eigen::Matrix3d(ra.transpose() * rb));
        const double theta = poserotations::signedAngleDeg(q);
        // The poses are compared as they stand, so a constant offset between two trackers' worlds
        // counts at every position. With the default weights, 0.2 units apart and an angle of 3
        // add 0.5 * 0.2 + 1.0 * 3 = 3.1.
        sum += translationWeight * std::sqrt(dx * dx + dy * dy + dz * dz) + rotationWeight * theta;
    }
    return sum;
}

std::shared_ptr<TrackerSetEntry> TrackerSet::chooseByVotes(const TrackerSetEntries& entries,
                                                           const TrackerChooserParameters& params)
{
    if (entries.empty())
        return nullptr;
    const std::size_t n = entries.size();
    std::vector<Votes> votes(n);
    for (std::size_t i = 0; i < n; ++i)
        votes[i] = countVotes(*entries[i]);

    std::vector<double> agreement(n, 0.0);
    // With two trackers both would get the same single distance, which ranks neither.
    if (params.agreementMode && n >= 3) {
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = i + 1; j < n; ++j) {
                const double d = trajectoryDistance(*entries[i], *entries[j],
                                                    params.rotationWeight, params.translationWeight);
                // The largest double marks "no comparison"; sums saturate there.
                agreement[i] = std::min(kLargestDistance, agreement[i] + d);
                agreement[j] = std::min(kLargestDistance, agreement[j] + d);
            }
        }
    }

    // NaN when the window is empty or trackOne had no gyroscope rotation or no pose for the latest
    // frame; the ranking then passes over this criterion.
    auto latestDisagreement = [&](std::size_t i) {
        const auto& d = entries[i]->history.rotationDifferencesDeg();
        return d.empty() ? NAN : d.back();
    };
    // True when p ranks ahead of q; each criterion is consulted only if the earlier ones tie.
    auto before = [&](std::size_t p, std::size_t q) {
        if (votes[p].failed != votes[q].failed)
            return votes[p].failed < votes[q].failed;
        if (votes[p].weak != votes[q].weak)
            return votes[p].weak < votes[q].weak;
        if (params.rotationHistoryMode) {
            const double dp = latestDisagreement(p);
            const double dq = latestDisagreement(q);
            if (!std::isnan(dp) && !std::isnan(dq) && dp != dq)
                return dp < dq;
        }
        if (params.agreementMode)
            return agreement[p] < agreement[q];
        if (votes[p].good != votes[q].good)
            return votes[p].good > votes[q].good;
        return entries[p]->priority > entries[q]->priority;
    };
    // Indices are sorted instead of entries, so votes and agreement keep matching their tracker.
    // std::sort leaves the order of full ties unspecified.
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), before);

    const auto& best = entries[order.front()];
    const auto& last = entries[order.back()];
    if (params.priorityStickiness && best->priority < last->priority) {
        const double window = double(entries.front()->history.results().size());
        // In a window of 10 results, 5 weak ones still keep the higher-priority tracker, while 6
        // hand the choice to the best-ranked one.
        if (double(votes[order.back()].weak) > window / 2.0)
            return best;
        return last;
    }
    return best;
}

} // namespace bv
