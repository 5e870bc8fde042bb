#pragma once

// Recorded TUM frames through the sparse tracker as the tracker option catalogue's "sparseBasic"
// preset builds it (the preset's rows resolved by the catalogue, the tracker made by the sparse
// builder), visual only, with the figures a user judges a run by: frames posed, map starts, the
// absolute trajectory error after rigid alignment, the rotation drift over one second, and the
// frames the tracker called "Tracking high" while far from the ground truth. The frames carry the
// colour camera's own calibration (TumStretch::colourCamera), lens distortion included, as a user
// who calibrated the sensor would give it.

#include "tum_tracker_input.h"

#include "slam/tracker/SparseTracker.h"
#include "slam/tracker/SparseTrackerBuilder.h"
#include "slam/world/World.h"

#include "tracking/dense/config/TrackerOptionSet.h"
#include "tracking/dense/config/TrackerOptionWords.h"

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace tumpreset {

// One input frame of a run: the stretch it comes from and its index there.
struct FrameRef {
    const kvtest::TumStretch* stretch;
    size_t index;
};

// The frames of the stretches back to back, in order; with a step of k every k-th frame of the
// whole run (the first included), which turns the camera k times as fast between two frames.
inline std::vector<FrameRef> framesOf(const std::vector<const kvtest::TumStretch*>& stretches,
                                      size_t step = 1)
{
    std::vector<FrameRef> frames;
    size_t n = 0;
    for (const kvtest::TumStretch* stretch : stretches)
        for (size_t i = 0; i < stretch->size(); ++i, ++n)
            if (n % std::max<size_t>(step, 1) == 0)
                frames.push_back({stretch, i});
    return frames;
}

// The tracker of the catalogue's sparse preset (RGB-D input, visual only).
inline std::unique_ptr<bv::SparseTracker> presetTracker(
    const char* preset = bv::trackerwords::kPresetSparseBasic)
{
    bv::TrackerBuildArgs args;
    std::unique_ptr<bv::SparseTracker> tracker = bv::buildSparseTracker(
        kvjson::Json(kvjson::Json::object{}), bv::trackerPresetOptionsJson(preset), args);
    tracker->configure(true, true, 0, true, true);
    return tracker;
}

struct FrameRecord {
    double time = 0;
    bool posed = false;
    bool high = false;     // the state line says "Tracking high"
    bool lost = false;     // the tracker's lost flag
    bool withheld = false; // never given to the tracker
    Eigen::Isometry3d estimated = Eigen::Isometry3d::Identity();
    Eigen::Isometry3d truth = Eigen::Isometry3d::Identity();
    bool hasTruth = false;
    const kvtest::TumStretch* stretch = nullptr; // the frame's, for its truth at other times
};

struct RunRecord {
    std::vector<FrameRecord> frames;
    size_t mapStarts = 0;  // frames that started a map (the first included)
    size_t relocalisations = 0; // frames placed into the map by relocalisation
    // Frames that did not become keyframes but hold point landmarks of their own, and those
    // landmarks.
    size_t framesWithOwnLandmarks = 0;
    size_t ownLandmarks = 0;
    double msPerFrame = 0;
};

inline Eigen::Isometry3d isometryOf(const Pose3f& pose)
{
    Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            t.linear()(r, c) = pose.m[r + 3 * c];
    t.translation() = Eigen::Vector3d(pose.m[9], pose.m[10], pose.m[11]);
    return t;
}

// Runs the frames through the tracker; frames whose index (in `frames`) lies in
// [withheldBegin, withheldEnd) are not given to it. The frames carry `camera` (by default the
// colour camera's own calibration).
inline bool runFrames(bv::SparseTracker& tracker, const std::vector<FrameRef>& frames,
                      RunRecord& run, size_t withheldBegin = 0, size_t withheldEnd = 0,
                      const KV::Intrinsics& camera = kvtest::TumStretch::colourCamera())
{
    run = RunRecord();
    for (size_t i = 0; i < frames.size(); ++i) {
        FrameRecord record;
        const kvtest::TumStretch& stretch = *frames[i].stretch;
        record.time = stretch.frame(frames[i].index).colourTime;
        record.stretch = &stretch;
        Pose3f truth;
        if (stretch.groundTruthPose(record.time, truth)) {
            record.truth = isometryOf(truth);
            record.hasTruth = true;
        }
        if (i >= withheldBegin && i < withheldEnd) {
            record.withheld = true;
            run.frames.push_back(record);
            continue;
        }
        tumtracker::TrackerInput input;
        if (!tumtracker::loadTrackerInput(stretch, frames[i].index, input, 0, camera))
            return false;
        Pose3f pose;
        if (!tracker.trackFrames(input.depth.get(), input.colour, pose))
            return false;
        run.msPerFrame += tracker.lastProcessingMs();
        const bv::slam::World& world = *tracker.world();
        if (world.liveFrameSlot && world.liveFrameSlot->frame) {
            const bv::slam::Frame& live = *world.liveFrameSlot->frame;
            if (world.map.frameCount() == 1 && world.map.findFrameShared(live.frameId()))
                ++run.mapStarts;
            if (world.liveFrameSlot->relocalised)
                ++run.relocalisations;
            if (!world.map.findFrameShared(live.frameId()) && live.pointFeatureCount > 0) {
                ++run.framesWithOwnLandmarks;
                run.ownLandmarks += size_t(live.pointFeatureCount);
            }
        }
        record.posed = !pose.hasNaN();
        record.lost = tracker.lostFlag();
        record.high = tracker.stateText().rfind("Tracking high", 0) == 0;
        if (record.posed)
            record.estimated = isometryOf(pose);
        run.frames.push_back(record);
    }
    run.msPerFrame /= double(std::max<size_t>(1, frames.size()));
    return true;
}

// The figures of a run, over its posed frames with ground truth.
struct RunFigures {
    size_t frames = 0, posed = 0, high = 0;
    double ateMetres = NAN;
    double rpeDegrees = NAN; // root mean square of the rotation drift over 1 s
    size_t confidentWrong = 0; // "Tracking high" more than 5 cm or 3 degrees from the truth
    size_t posedWrong = 0;     // any posed frame beyond the same bounds
    // The largest difference between the distance the estimate moved and the distance the truth
    // moved from one posed frame to the next (across withheld frames too): a jump of the
    // trajectory.
    double largestJumpMetres = 0;
};

inline double angleDegrees(const Eigen::Matrix3d& rotation)
{
    const double c = std::clamp((rotation.trace() - 1.0) / 2.0, -1.0, 1.0);
    return std::acos(c) * 180.0 / M_PI;
}

// The rotation nearest to a sum of rotations (truth times estimate transposed): their chordal
// mean, the rotation that best aligns the estimates onto the truth.
inline Eigen::Matrix3d nearestRotation(const Eigen::Matrix3d& sumRotations)
{
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(sumRotations,
                                                Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d flip = Eigen::Matrix3d::Identity();
    flip(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0 ? -1 : 1;
    return svd.matrixU() * flip * svd.matrixV().transpose();
}

inline RunFigures figuresOf(const RunRecord& run, double wrongMetres = 0.05,
                            double wrongDegrees = 3.0)
{
    RunFigures f;
    std::vector<const FrameRecord*> scored;
    const FrameRecord* last = nullptr;
    for (const FrameRecord& r : run.frames) {
        if (r.withheld)
            continue;
        ++f.frames;
        f.posed += r.posed ? 1 : 0;
        f.high += r.high ? 1 : 0;
        if (r.posed && r.hasTruth)
            scored.push_back(&r);
        if (r.posed && r.hasTruth) {
            if (last) {
                const double moved =
                    (r.estimated.translation() - last->estimated.translation()).norm();
                const double truthMoved = (r.truth.translation() - last->truth.translation()).norm();
                f.largestJumpMetres = std::max(f.largestJumpMetres, std::fabs(moved - truthMoved));
            }
            last = &r;
        }
    }
    if (scored.size() < 3)
        return f;
    Eigen::Matrix3Xd est(3, scored.size()), gt(3, scored.size());
    for (size_t i = 0; i < scored.size(); ++i) {
        est.col(Eigen::Index(i)) = scored[i]->estimated.translation();
        gt.col(Eigen::Index(i)) = scored[i]->truth.translation();
    }
    const Eigen::Matrix4d align = Eigen::umeyama(est, gt, false);
    Eigen::Isometry3d a;
    a.matrix() = align;
    // Orientations are compared after the rotation that best aligns them (the chordal mean of
    // truth times estimate transposed): on a turn about the camera the positions alone leave that
    // rotation poorly fixed.
    Eigen::Matrix3d sumRotations = Eigen::Matrix3d::Zero();
    for (const FrameRecord* r : scored)
        sumRotations += r->truth.linear() * r->estimated.linear().transpose();
    const Eigen::Matrix3d rotationAlign = nearestRotation(sumRotations);
    double sum = 0;
    for (size_t i = 0; i < scored.size(); ++i) {
        const Eigen::Isometry3d aligned = a * scored[i]->estimated;
        const double e = (aligned.translation() - scored[i]->truth.translation()).norm();
        sum += e * e;
        const double angle = angleDegrees((rotationAlign * scored[i]->estimated.linear()).transpose() *
                                          scored[i]->truth.linear());
        const bool wrong = e > wrongMetres || angle > wrongDegrees;
        f.posedWrong += wrong ? 1 : 0;
        if (scored[i]->high && wrong)
            ++f.confidentWrong;
    }
    f.ateMetres = std::sqrt(sum / double(scored.size()));
    double rpeSum = 0;
    size_t rpeCount = 0;
    for (size_t i = 0, j = 0; i < scored.size(); ++i) {
        while (j < scored.size() && scored[j]->time < scored[i]->time + 1.0)
            ++j;
        if (j >= scored.size())
            break;
        if (scored[j]->time > scored[i]->time + 1.1)
            continue;
        const Eigen::Matrix3d de = scored[i]->estimated.linear().transpose() * scored[j]->estimated.linear();
        const Eigen::Matrix3d dt = scored[i]->truth.linear().transpose() * scored[j]->truth.linear();
        const double angle = angleDegrees(de.transpose() * dt);
        rpeSum += angle * angle;
        ++rpeCount;
    }
    if (rpeCount > 0)
        f.rpeDegrees = std::sqrt(rpeSum / double(rpeCount));
    return f;
}

// The rotation that best aligns the estimated orientations of `records` onto the truth's (the
// chordal mean of truth times estimate transposed), and the mean squared angle (degrees²) left
// between them.
inline double meanSquaredAlignedAngle(const std::vector<const FrameRecord*>& records,
                                      const std::vector<Eigen::Matrix3d>& truths)
{
    Eigen::Matrix3d sumRotations = Eigen::Matrix3d::Zero();
    for (size_t i = 0; i < records.size(); ++i)
        sumRotations += truths[i] * records[i]->estimated.linear().transpose();
    const Eigen::Matrix3d align = nearestRotation(sumRotations);
    double sum = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const double angle =
            angleDegrees((align * records[i]->estimated.linear()).transpose() * truths[i]);
        sum += angle * angle;
    }
    return records.empty() ? NAN : sum / double(records.size());
}

// The clock offset of the camera against the motion capture (seconds, the truth of a frame
// stamped t is taken at t - offset): of ±50 ms in 1 ms steps, the one that brings the posed
// frames' orientations nearest the truth's after alignment. The colour images of the TUM
// stretches come out 14 to 15 ms after the instant the truth gives at their stamps (both
// stretches back to back, every frame to every third), which in their turns of up to 95 degrees
// a second is up to 1.4 degrees on a frame. 0 when no frame of the run knows its stretch.
inline double cameraClockOffset(const RunRecord& run)
{
    constexpr int kSteps = 50;
    constexpr double kStepSeconds = 0.001;
    double best = 0, least = INFINITY;
    for (int step = -kSteps; step <= kSteps; ++step) {
        const double offset = kStepSeconds * step;
        std::vector<const FrameRecord*> records;
        std::vector<Eigen::Matrix3d> truths;
        for (const FrameRecord& r : run.frames) {
            Pose3f truth;
            if (r.withheld || !r.posed || !r.stretch ||
                !r.stretch->groundTruthPose(r.time - offset, truth))
                continue;
            records.push_back(&r);
            truths.push_back(isometryOf(truth).linear());
        }
        const double spread = meanSquaredAlignedAngle(records, truths);
        if (records.size() >= 3 && spread < least) {
            least = spread;
            best = offset;
        }
    }
    return best;
}

// The run with each frame's truth taken at its time less `offset` (cameraClockOffset); a frame
// whose stretch has no truth then has none.
inline RunRecord withTruthAtOffset(const RunRecord& run, double offset)
{
    RunRecord shifted = run;
    for (FrameRecord& r : shifted.frames) {
        if (!r.stretch)
            continue;
        Pose3f truth;
        r.hasTruth = r.stretch->groundTruthPose(r.time - offset, truth);
        if (r.hasTruth)
            r.truth = isometryOf(truth);
    }
    return shifted;
}

// The ATE the trajectory evaluator reports for estimated and ground-truth poses paired by time
// (tum_evaluator_ate.cpp: the evaluation's headers stay apart from the tracker's); NaN when the
// evaluation fails. With `withScale` the alignment is a similarity (a map of unknown scale).
double evaluatorAteMetres(const std::vector<double>& times,
                          const std::vector<Eigen::Isometry3d>& truth,
                          const std::vector<Eigen::Isometry3d>& estimated, bool withScale = false);

// The same for the posed frames with ground truth of a run.
inline double evaluatorAteMetres(const RunRecord& run)
{
    std::vector<double> times;
    std::vector<Eigen::Isometry3d> truth, estimated;
    for (const FrameRecord& r : run.frames) {
        if (r.withheld || !r.posed || !r.hasTruth)
            continue;
        times.push_back(r.time);
        truth.push_back(r.truth);
        estimated.push_back(r.estimated);
    }
    return evaluatorAteMetres(times, truth, estimated);
}

} // namespace tumpreset
