/*
 * Builds a dataset's reference trajectory and answers pose and relative-motion queries against it.
 * Loading turns files or a recording into time-sorted poses in seconds, then derives aligned
 * copies when the body pose, world pose and time offset are all set. The raw lists stay as read,
 * so a later change of alignment recomputes the derived lists from them instead of adding to an
 * earlier alignment. Queries pick one list through a selector, interpolate at a time, and express
 * the result in a requested frame with the stored extrinsics. NaN marks a value as unset
 * throughout, and the hook that rebuilds motion segments is shared by the whole process under a
 * mutex.
 */
#include "calibration/groundtruth/GroundTruthData.h"

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "base/geometry/PoseHelpers.h"
#include "frames/geometry/PoseGeometry.h"
#include "recording/BVRFileReader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

namespace {

using F = bv::FrameOfReference;
using Vec3f = BVVector3<float>;

// Lookups behind canExpressIn and trajectoryIn take the extrinsics at the first pose.
constexpr double kFirstPoseTolerance = 0.005;
// Fewer poses than this cannot have their time unit guessed; they are taken as seconds.
constexpr std::size_t kMinPosesForRescaling = 10;
constexpr double kDegreesPerRadian = 57.29577951308232;

// Function-local statics are built on first use, so registering a rebuilder works even during the
// static initialization of another source file.
std::mutex& rebuilderMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Hold rebuilderMutex() whenever the returned reference is read or written.
GroundTruthData::MotionSegmentRebuilder& rebuilder()
{
    static GroundTruthData::MotionSegmentRebuilder function;
    return function;
}

// The path with its tokens replaced, or empty (with a log line) when they cannot be.
std::string expandPath(const std::string& path)
{
    try {
        return bv::resolveSmartPath(path);
    } catch (const bv::exception& e) {
        bv::logMessage("WARNING", nullptr, "%s", e.what());
        return std::string();
    }
}

// Reads one file of the ground truth: whatever its reader throws (a recording the reader cannot
// hold) is logged and read as nothing, since no bad file may end the loading.
template <typename Read>
bool readLogged(const std::string& path, Read read)
{
    // The callback's own false comes back unlogged, so the caller reports that failure itself.
    // Only exceptions are logged here.
    try {
        return read();
    } catch (const std::exception& e) {
        bv::logMessage("WARNING", nullptr, "Ground truth: %s cannot be read: %s", path.c_str(),
                       e.what());
        return false;
    }
}

// Poses whose time is not a finite number cannot be ordered, looked up or rescaled: they are
// dropped, with a log line naming the file.
void dropPosesWithoutFiniteTimes(std::vector<StampedPose>& list, const std::string& path)
{
    // remove_if keeps the remaining poses in their order and changes nothing in size until the
    // erase below.
    const auto kept = std::remove_if(list.begin(), list.end(), [](const StampedPose& stamped) {
        return !std::isfinite(stamped.timestamp);
    });
    if (kept == list.end())
        return;
    bv::logMessage("WARNING", nullptr,
                   "Ground truth: %zu poses of %s have no finite time and are dropped",
                   std::size_t(list.end() - kept), path.c_str());
    list.erase(kept, list.end());
}

// Poses with equal times keep their file order. Times must be free of NaN before this runs,
// because NaN breaks the ordering that the sort relies on; dropPosesWithoutFiniteTimes therefore
// comes first.
void sortByTime(std::vector<StampedPose>& list)
{
    std::stable_sort(list.begin(), list.end(), [](const StampedPose& a, const StampedPose& b) {
        return a.timestamp < b.timestamp;
    });
}

// Multiplies in double and rounds to float once at the end, so that a large world translation
// loses less precision than it would in a chain of float products. A null right factor means there
// is no body side to apply.
Pose3f composeInDouble(const Pose3d& left, const Pose3f& pose, const Pose3d* right)
{
    Pose3d result = left * pose.toPose3d();
    if (right)
        result = result * *right;
    return result.toFloat();
}

Vec3f mul(const BVMatrix3<float>& m, const Vec3f& v)
{
    return {m(0, 0) * v.x + m(0, 1) * v.y + m(0, 2) * v.z,
            m(1, 0) * v.x + m(1, 1) * v.y + m(1, 2) * v.z,
            m(2, 0) * v.x + m(2, 1) * v.y + m(2, 2) * v.z};
}

// For a rotation the transpose is the inverse, so this takes a world vector into the rotated frame
// without forming another matrix.
Vec3f mulTransposed(const BVMatrix3<float>& m, const Vec3f& v)
{
    return {m(0, 0) * v.x + m(1, 0) * v.y + m(2, 0) * v.z,
            m(0, 1) * v.x + m(1, 1) * v.y + m(2, 1) * v.z,
            m(0, 2) * v.x + m(1, 2) * v.y + m(2, 2) * v.z};
}

Vec3f cross(const Vec3f& a, const Vec3f& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

Vec3f add(const Vec3f& a, const Vec3f& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3f sub(const Vec3f& a, const Vec3f& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double norm(const Vec3f& v) { return std::sqrt(double(v.x) * v.x + double(v.y) * v.y + double(v.z) * v.z); }
Vec3f blend(const Vec3f& a, const Vec3f& b, float alpha)
{
    return {a.x + alpha * (b.x - a.x), a.y + alpha * (b.y - a.y), a.z + alpha * (b.z - a.z)};
}

// The velocity poseAt hands out when the lookup fills none in.
const Vec3f kNaNVector{bv::unsetFloat(), bv::unsetFloat(), bv::unsetFloat()};

// Checks a raw integer before it is cast to the enum. The range runs from -2 to 4 and includes
// both unset values, so a caller that needs a real frame must test isUnsetFrame too. It relies on
// the enum values being contiguous.
bool isKnownFrame(std::int32_t value)
{
    return value >= static_cast<std::int32_t>(F::Unknown) &&
           value <= static_cast<std::int32_t>(F::FirstColorCamera);
}

} // namespace

// Extrinsics multiply on the right, since they change which device the pose describes and not the
// world it is in. A conversion between color and visible goes through depth: with no rotations, a
// color pose at x = 1.00, depthFromColor at 0.01 and depthFromVisible at 0.03 give 1.00 - 0.01 +
// 0.03 = 1.02. CoreVisible and FirstColorCamera count as the same target. A pair with no known
// conversion yields a default pose, not an error.
Pose3f PoseInFrame::expressIn(bv::FrameOfReference target) const
{
    const Pose3f& p = pose;
    const Pose3f& e1 = depthFromColor;
    const Pose3f& e2 = depthFromVisible;
    const bool visibleLike = target == F::CoreVisible || target == F::FirstColorCamera;
    switch (frame) {
    case F::Depth:
        if (target == F::Depth) return p;
        if (target == F::iOSColor) return p * e1;
        if (visibleLike) return p * e2;
        break;
    case F::iOSColor:
        if (target == F::Depth) return p * e1.inversed();
        if (target == F::iOSColor) return p;
        if (visibleLike) return p * e1.inversed() * e2;
        break;
    case F::CoreVisible:
        if (target == F::Depth) return p * e2.inversed();
        if (target == F::iOSColor) return p * e2.inversed() * e1;
        if (visibleLike) return p;
        break;
    // No extrinsics link the controller to the cameras, so its poses can only be returned
    // unchanged.
    case F::ControllerIMU:
        if (target == F::ControllerIMU) return p;
        break;
    case F::FirstColorCamera:
        if (target == F::iOSColor || visibleLike) return p;
        break;
    default:
        break;
    }
    return Pose3f();
}

// Replaces the hook for every GroundTruthData in the process. Alignments already applied are not
// rerun, and an empty function switches the rebuilding off.
void GroundTruthData::setMotionSegmentRebuilder(MotionSegmentRebuilder function)
{
    std::lock_guard<std::mutex> lock(rebuilderMutex());
    rebuilder() = std::move(function);
}

// The order of the steps matters: poses are sorted before the period is measured, inverted and
// rescaled before alignment, and gravity is set before it is rotated. A file that cannot be read
// leaves its list without poses and loading goes on.
void GroundTruthData::load(GroundTruthData& data, const GroundTruthConfig& configuration)
{
    // The settings are resolved in this object's own copy, so the time offset, frame and time unit
    // found below never reach the caller's configuration.
    data.config = configuration;
    GroundTruthConfig& config = data.config;
    if (config.type == GroundTruthConfig::Type::None)
        return;

    const bool synchronized =
        config.timestampsSynchronized || config.type == GroundTruthConfig::Type::RecordingPoses;
    // Synchronized clocks need no measured offset. Without this zero the offset would stay NaN and
    // the alignment at the end would be skipped.
    if (synchronized && std::isnan(config.timeOffset))
        config.timeOffset = 0.0;

    std::vector<StampedPose> scratch;
    std::string source;
    F reported = F::Unknown;
    auto readCsv = [&]() {
        std::string path;
        if (!config.groundTruthPath.empty()) {
            path = expandPath(config.groundTruthPath);
        } else {
            // With no ground-truth path, the CSV is looked for beside the dataset: "walk.bin"
            // gives "walk.csv". When there is no dot, rfind returns npos, substr keeps the whole
            // path and ".csv" is appended.
            const std::size_t dot = config.datasetPath.rfind('.');
            path = config.datasetPath.substr(0, dot) + ".csv";
        }
        source = path;
        return !path.empty() && readLogged(path, [&] {
            std::string error;
            if (readTrajectoryTextFile(scratch, TrajectoryFormat::MatrixSeconds, path, &error))
                return true;
            // A CSV that does not exist is an ordinary case and stays silent; only a file that is
            // there but cannot be read is worth a warning.
            if (std::filesystem::exists(path))
                bv::logMessage("WARNING", nullptr, "Ground truth: %s", error.c_str());
            return false;
        });
    };
    auto readRecording = [&]() {
        // Other types never take poses from the recording, even when the format asks for it, and
        // end up with an empty trajectory.
        if (config.type != GroundTruthConfig::Type::RecordingPoses)
            return;
        const std::string path = expandPath(config.datasetPath);
        source = path;
        // The reader appends as it goes, so an exception halfway would leave part of a trajectory
        // behind. Clearing makes it all or nothing.
        if (!path.empty() && !readLogged(path, [&] {
                return readTrajectoryFromRecording(path, scratch, reported);
            }))
            scratch.clear();
    };
    switch (config.format) {
    case GroundTruthConfig::Format::Auto:
        if (!readCsv())
            readRecording();
        break;
    case GroundTruthConfig::Format::Recording:
        readRecording();
        break;
    case GroundTruthConfig::Format::Csv:
        readCsv();
        break;
    }
    // A frame given in the configuration wins; the one found in the recording only fills the gap.
    if (bv::isUnsetFrame(config.frameOfReference) && !bv::isUnsetFrame(reported))
        config.frameOfReference = reported;

    dropPosesWithoutFiniteTimes(scratch, source);
    sortByTime(scratch);
    data.trajectory = std::move(scratch);

    if (config.type == GroundTruthConfig::Type::GravityNegativeY)
        data.gravity = {0.0, -1.0, 0.0};
    else if (config.type == GroundTruthConfig::Type::GravityPositiveY)
        data.gravity = {0.0, 1.0, 0.0};

    if (!config.velocityPath.empty())
        readVelocityFile(config.velocityPath, data.velocities);
    // The few steps of a short list say little about its unit, so the rescaling below is switched
    // off by setting the flag.
    if (data.trajectory.size() < kMinPosesForRescaling)
        config.timestampsInSeconds = true;
    if (config.posesInverted)
        for (StampedPose& stamped : data.trajectory)
            stamped.pose = stamped.pose.inversed();
    // A median step of one second or more is taken as a sign of a finer unit. At 200 Hz,
    // nanosecond times have a step of 5,000,000, and three passes give 5000, 5 and 0.005;
    // millisecond times start at 5 and need one pass. A trajectory truly in seconds but sampled at
    // 1 Hz or slower must set timestampsInSeconds, or it is divided as well.
    if (!config.timestampsInSeconds) {
        // Nanoseconds, microseconds and milliseconds all end in seconds. The times are finite,
        // so the period is too (or NaN when the steps overflow), and each pass shrinks it.
        for (double period = samplingPeriod(data.trajectory);
             std::isfinite(period) && period >= 1.0; period = samplingPeriod(data.trajectory))
            for (StampedPose& stamped : data.trajectory)
                stamped.timestamp /= 1000.0;
    }

    // A file named more than once is read once. The three single extra trajectories take a copy
    // of what it gave; the entries of the list share one list per file, however often it is
    // named.
    std::map<std::string, const std::vector<StampedPose>*> alreadyRead;
    const auto readOnce = [&alreadyRead](const std::string& path, std::vector<StampedPose>& out) {
        const auto found = alreadyRead.find(path);
        if (found != alreadyRead.end()) {
            out = *found->second;
            return;
        }
        readTrajectoryFile(path, out);
        // Stores the address of the output list, so these lists must stay in place and unchanged
        // until the last lookup below.
        alreadyRead.emplace(path, &out);
    };
    readOnce(config.extraTrajectoryPathA, data.extraTrajectoryA);
    readOnce(config.extraTrajectoryPathB, data.extraTrajectoryB);
    readOnce(config.extraTrajectoryPathC, data.extraTrajectoryC);
    std::map<std::string, SharedTrajectory> listed;
    for (const std::string& path : config.extraTrajectoryPaths) {
        SharedTrajectory& shared = listed[path];
        // A null pointer means this path has not come up in the list before. A file that gave no
        // poses still gets an empty list, so it is not read again and the entry's index still
        // matches its place in the configuration.
        if (!shared) {
            const auto found = alreadyRead.find(path);
            auto poses = std::make_shared<std::vector<StampedPose>>();
            if (found != alreadyRead.end())
                *poses = *found->second;
            else
                readTrajectoryFile(path, *poses);
            shared = std::move(poses);
        }
        data.extraTrajectories.push_back(shared);
    }

    // All three parts must be set. With one missing, the aligned lists stay empty instead of being
    // partly aligned.
    if (!config.bodyAlignment.hasNaN() && !config.worldAlignment.hasNaN() &&
        !std::isnan(config.timeOffset))
        data.applyAlignment();
    if (!config.extraTrajectoryTransform.hasNaN())
        data.transformExtraTrajectories();
}

// Replaces the alignment after loading, for example once it has been estimated. Derived lists are
// cleared first, so passing NaN for a part leaves them empty rather than holding results of the
// previous alignment.
void GroundTruthData::setAlignment(GroundTruthData& data, double timeOffset, const Pose3d& body,
                                   const Pose3d& world, const Pose3d& extraTransform)
{
    data.config.timeOffset = timeOffset;
    data.config.bodyAlignment = body;
    data.config.worldAlignment = world;
    data.config.extraTrajectoryTransform = extraTransform;
    data.alignedTrajectory.clear();
    data.alignedVelocities.clear();
    data.alignedExtraA.clear();
    data.alignedExtraB.clear();
    data.alignedExtraC.clear();
    data.alignedExtraTrajectories.clear();
    data.alignedGravity = {bv::unsetDouble(), bv::unsetDouble(), bv::unsetDouble()};
    if (!body.hasNaN() && !world.hasNaN() && !std::isnan(timeOffset))
        data.applyAlignment();
    if (!extraTransform.hasNaN())
        data.transformExtraTrajectories();
}

// Works from the raw lists into the aligned ones, so running it again does not apply the alignment
// twice. Poses must be done before velocities, which use the aligned rotations.
void GroundTruthData::applyAlignment()
{
    const Pose3d& w = config.worldAlignment;
    const Pose3d& b = config.bodyAlignment;
    const double offset = config.timeOffset;

    // Gravity is a direction, so only the rotation of the world alignment acts on it.
    const BVMatrix3<double> wr = w.rotation();
    alignedGravity = {wr(0, 0) * gravity.x + wr(0, 1) * gravity.y + wr(0, 2) * gravity.z,
                      wr(1, 0) * gravity.x + wr(1, 1) * gravity.y + wr(1, 2) * gravity.z,
                      wr(2, 0) * gravity.x + wr(2, 1) * gravity.y + wr(2, 2) * gravity.z};

    alignedTrajectory = trajectory;
    for (StampedPose& stamped : alignedTrajectory) {
        stamped.pose = composeInDouble(w, stamped.pose, &b);
        // With an offset of 2.5, a pose at 12.5 moves to 10.0. Velocities get the same shift below
        // and so keep step with their poses.
        stamped.timestamp -= offset;
    }

    alignedVelocities.clear();
    if (!velocities.empty()) {
        // Rounding can leave a matrix slightly off a true rotation, which would scale the
        // velocities. It is corrected in double before being narrowed to float.
        BVMatrix3<double> qd = wr;
        orthonormalizeRotation3d(qd);
        BVMatrix3<float> q;
        for (int i = 0; i < 9; ++i)
            q.m[i] = static_cast<float>(qd.m[i]);
        // The negated translation of the inverse body alignment is the offset from the old body
        // origin to the new one, in the axes of the new body.
        const BVVector3<double> bInvT = b.inversed().translation();
        const Vec3f lever{static_cast<float>(-bInvT.x), static_cast<float>(-bInvT.y),
                          static_cast<float>(-bInvT.z)};

        // Sample i is taken to belong to pose i; times are not compared. Samples beyond the last
        // pose have no rotation to use.
        const std::size_t paired = std::min(velocities.size(), alignedTrajectory.size());
        if (paired < velocities.size())
            bv::logMessage("WARNING", nullptr,
                           "Ground truth: %zu velocity samples for %zu poses; the last %zu are "
                           "dropped",
                           velocities.size(), alignedTrajectory.size(),
                           velocities.size() - paired);
        alignedVelocities.assign(velocities.begin(), velocities.begin() + paired);
        for (std::size_t i = 0; i < paired; ++i) {
            VelocitySample& v = alignedVelocities[i];
            BVMatrix3<float> r = alignedTrajectory[i].pose.rotation();
            orthonormalizeRotation3f(r);
            v.timestamp -= offset;
            // Turns the angular velocity into the aligned world with q and then into the aligned
            // body with the transposed pose rotation. It must come before the linear velocity,
            // which needs the body-frame value.
            v.angularVelocity = mulTransposed(r, mul(q, v.angularVelocity));
            // A point away from the old origin also moves when the body turns. With lever (1, 0,
            // 0) and angular velocity (0, 0, 2), the cross product adds (0, 2, 0) in body axes,
            // which r turns into the world.
            v.linearVelocity =
                add(mul(q, v.linearVelocity), mul(r, cross(v.angularVelocity, lever)));
        }
    }

    // The function is copied under the lock and called after its release, so a slow rebuild does
    // not block other threads and the hook may itself call setMotionSegmentRebuilder without
    // deadlock.
    MotionSegmentRebuilder function;
    {
        std::lock_guard<std::mutex> lock(rebuilderMutex());
        function = rebuilder();
    }
    if (function)
        function(motionSegments, alignedTrajectory, alignedVelocities);
}

void GroundTruthData::transformExtraTrajectories()
{
    const Pose3d& t = config.extraTrajectoryTransform;
    // Unlike the main trajectory, these poses get no body alignment and keep their times.
    auto transform = [&](const std::vector<StampedPose>& in, std::vector<StampedPose>& out) {
        out = in;
        for (StampedPose& stamped : out)
            stamped.pose = composeInDouble(t, stamped.pose, nullptr);
    };
    transform(extraTrajectoryA, alignedExtraA);
    transform(extraTrajectoryC, alignedExtraC);
    transform(extraTrajectoryB, alignedExtraB);
    alignedExtraTrajectories = extraTrajectories;
}

// The returned reference points into this object, and setAlignment or a new load changes what it
// refers to. Kind 4 is list C and kind 5 is list B. Any kind not listed gives the raw trajectory,
// while a bad index for kind 6 throws.
const std::vector<StampedPose>& GroundTruthData::selectTrajectory(
    const TrajectorySelector& selector) const
{
    switch (selector.kind) {
    case 1: return alignedTrajectory;
    case 2: return extraTrajectoryA;
    case 3: return alignedExtraA;
    case 4: return alignedExtraC;
    case 5: return alignedExtraB;
    case 6:
        if (selector.index < 0 ||
            static_cast<std::size_t>(selector.index) >= alignedExtraTrajectories.size())
            throw std::out_of_range("ground-truth trajectory index out of range");
        return *alignedExtraTrajectories[static_cast<std::size_t>(selector.index)];
    default: return trajectory;
    }
}

// Needs a list sorted by time. On false no output is written, which lets poseAt fill in NaN
// beforehand and read it back as "nothing found".
bool lookupStampedPose(const std::vector<StampedPose>& list, double t, double tolerance,
                       const std::vector<VelocitySample>* velocities, Pose3f& pose,
                       Vec3f& linearVelocity, Vec3f& angularVelocity)
{
    if (list.empty())
        return false;
    auto endPose = [&](std::size_t i) {
        if (!(std::fabs(list[i].timestamp - t) < tolerance))
            return false;
        pose = list[i].pose;
        if (velocities && i < velocities->size())
            linearVelocity = (*velocities)[i].linearVelocity;
        return true;
    };
    if (list.size() == 1)
        return endPose(0);
    const auto it = std::lower_bound(
        list.begin(), list.end(), t,
        [](const StampedPose& stamped, double time) { return stamped.timestamp < time; });
    // Times outside the list are not extrapolated: the nearest end pose is returned as it is,
    // provided it is closer than the tolerance.
    if (it == list.end())
        return endPose(list.size() - 1);
    if (it == list.begin())
        return endPose(0);
    const std::size_t bi = static_cast<std::size_t>(it - list.begin());
    const std::size_t ai = bi - 1;
    const double ta = list[ai].timestamp;
    const double tb = list[bi].timestamp;
    // One close neighbour is enough. For samples at 1.0 and 1.2 and t = 1.05, the nearer one is
    // 0.05 away, so a tolerance of 0.1 accepts and 0.01 refuses. The width of the gap itself is
    // not limited here.
    if (tolerance < std::min(std::fabs(tb - t), std::fabs(ta - t)))
        return false;
    // lower_bound guarantees ta < t <= tb, so the divisor is positive even with duplicate times.
    // In the example above alpha is 0.05 / 0.2 = 0.25, and a time that hits tb exactly gives 1.
    const double alpha = (t - ta) / (tb - ta);
    pose = interpolatePoses(list[ai].pose, list[bi].pose, static_cast<float>(alpha));
    // Once index bi is inside the velocity list, ai = bi - 1 is too.
    if (velocities && bi < velocities->size()) {
        const VelocitySample& va = (*velocities)[ai];
        const VelocitySample& vb = (*velocities)[bi];
        linearVelocity = blend(va.linearVelocity, vb.linearVelocity, static_cast<float>(alpha));
        angularVelocity = blend(va.angularVelocity, vb.angularVelocity, static_cast<float>(alpha));
    }
    return true;
}

// Velocities exist only for the raw and aligned main trajectories, kinds 0 and 1; other kinds
// report NaN velocities. When no pose is close enough, the result is a default PoseInFrame.
PoseInFrame GroundTruthData::poseAt(double t, const TrajectorySelector& selector,
                                    double tolerance, Vec3f* linearVelocity,
                                    Vec3f* angularVelocity) const
{
    const std::vector<VelocitySample>* v = nullptr;
    if (selector.kind == 0 && !velocities.empty())
        v = &velocities;
    else if (selector.kind == 1 && !alignedVelocities.empty())
        v = &alignedVelocities;
    Vec3f linear = kNaNVector;
    Vec3f angular = kNaNVector;
    PoseInFrame result;
    Pose3f pose;
    if (lookupStampedPose(selectTrajectory(selector), t, tolerance, v, pose, linear, angular)) {
        result.pose = pose;
        result.frame = config.frameOfReference;
        result.depthFromColor = depthFromColor;
        result.depthFromVisible = depthFromVisible;
    }
    if (linearVelocity)
        *linearVelocity = linear;
    if (angularVelocity)
        *angularVelocity = angular;
    return result;
}

// The motion from t0 to t1, seen from the pose at t0. A world alignment cancels out, since
// (W·P0)⁻¹·(W·P1) = P0⁻¹·P1, whereas the body alignment and the chosen frame do affect it.
Pose3f GroundTruthData::relativePose(double t0, double t1, bv::FrameOfReference frame,
                                     const TrajectorySelector& selector, double tolerance) const
{
    const PoseInFrame p0 = poseAt(t0, selector, tolerance);
    if (p0.frame == F::Invalid)
        return Pose3f();
    const PoseInFrame p1 = poseAt(t1, selector, tolerance);
    if (p1.frame == F::Invalid)
        return Pose3f();
    return p0.expressIn(frame).inversed() * p1.expressIn(frame);
}

// Compares how far and in which way both trajectories moved between the two times, so they need
// not share a world frame. The estimated poses must describe the device named by frame.
RelativeMotionComparison GroundTruthData::compareRelativeMotion(
    const Pose3f& estimatedAtT0, bv::FrameOfReference frame, double t0,
    const Pose3f& estimatedAtT1, double t1, const TrajectorySelector& selector,
    double tolerance) const
{
    RelativeMotionComparison result;
    const Pose3f g = relativePose(t0, t1, frame, selector, tolerance);
    const Pose3f e = estimatedAtT0.inversed() * estimatedAtT1;
    result.estimatedMotion = e;
    result.groundTruthMotion = g;
    // Both motions are already stored at this point, so a caller can still see which side was
    // missing.
    if (g.hasNaN() || e.hasNaN())
        return result;
    const Vec3f te = e.translation();
    const Vec3f tg = g.translation();
    // An estimate that moved 1.1 where the reference moved 1.0 gives 1.1. A reference that stood
    // still gives infinity, or NaN when the estimate stood still as well.
    result.translationRatio = norm(te) / norm(tg);
    result.translationDifference = sub(te, tg);
    result.translationError = norm(result.translationDifference);
    float values[7];
    (e * g.inversed()).toTranslationAndQuaternion(values);
    // The vector part of a unit quaternion has length sin(θ/2) and the last value is cos(θ/2). For
    // 10 degrees these are about 0.0872 and 0.9962, and twice their atan2 is 10 degrees again.
    // Unlike acos of the last value, this stays accurate for tiny angles.
    const double vectorNorm = std::sqrt(double(values[3]) * values[3] +
                                        double(values[4]) * values[4] +
                                        double(values[5]) * values[5]);
    result.rotationErrorDegrees = 2.0 * std::atan2(vectorNorm, double(values[6])) * kDegreesPerRadian;
    result.valid = true;
    return result;
}

bool GroundTruthData::canExpressIn(bv::FrameOfReference frame) const
{
    if (trajectory.empty())
        return false;
    // The extrinsics are one set for the whole trajectory, so the first pose can stand for all of
    // them. Looking it up at its own time always falls within the tolerance.
    const PoseInFrame first = poseAt(trajectory.front().timestamp, {}, kFirstPoseTolerance);
    switch (frame) {
    case F::Depth:
        return first.frame == F::Depth || !first.depthFromColor.hasNaN();
    case F::iOSColor:
        return first.frame == F::iOSColor || !first.depthFromColor.hasNaN();
    case F::CoreVisible:
        return first.frame == F::CoreVisible || !first.depthFromVisible.hasNaN();
    case F::ControllerIMU:
    case F::FirstColorCamera:
        return first.frame == frame;
    default:
        return false;
    }
}

// Converts the raw trajectory, not the aligned one. The result keeps the length and times of the
// original; where expressIn knows no conversion, the poses become default poses, so ask
// canExpressIn first.
std::vector<StampedPose> GroundTruthData::trajectoryIn(bv::FrameOfReference frame) const
{
    std::vector<StampedPose> result;
    if (trajectory.empty())
        return result;
    const PoseInFrame first = poseAt(trajectory.front().timestamp, {}, kFirstPoseTolerance);
    PoseInFrame converter;
    converter.frame = config.frameOfReference;
    converter.depthFromColor = first.depthFromColor;
    converter.depthFromVisible = first.depthFromVisible;
    result = trajectory;
    for (StampedPose& stamped : result) {
        converter.pose = stamped.pose;
        stamped.pose = converter.expressIn(frame);
    }
    return result;
}

double samplingPeriod(const std::vector<StampedPose>& list)
{
    if (list.size() < 2)
        return bv::unsetDouble();
    std::vector<double> steps(list.size() - 1);
    for (std::size_t i = 1; i < list.size(); ++i)
        steps[i - 1] = list[i].timestamp - list[i - 1].timestamp;
    std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
    return steps[steps.size() / 2];
}

// Reads into a local list and replaces the output only when the file gave at least one usable
// pose; in every other case the output keeps what it held.
void readTrajectoryFile(const std::string& path, std::vector<StampedPose>& out)
{
    if (path.empty())
        return;
    const std::string expanded = expandPath(path);
    if (expanded.empty())
        return;
    std::vector<StampedPose> poses;
    std::string error;
    const bool read = readLogged(expanded, [&] {
        return readTrajectoryTextFile(poses, TrajectoryFormat::MatrixSeconds, expanded, &error);
    });
    if (!read && !error.empty())
        bv::logMessage("WARNING", nullptr, "Ground truth: %s", error.c_str());
    dropPosesWithoutFiniteTimes(poses, expanded);
    if (!read || poses.empty())
        return;
    sortByTime(poses);
    out = std::move(poses);
}

// Unlike readTrajectoryFile, this empties the output first, so a failure leaves no samples.
// Samples stay in file order, because applyAlignment pairs them with poses by index.
void readVelocityFile(const std::string& path, std::vector<VelocitySample>& out)
{
    out.clear();
    const std::string expanded = expandPath(path);
    if (expanded.empty())
        return;
    std::vector<VelocitySample> samples;
    std::string error;
    const bool read = readLogged(expanded, [&] {
        std::ifstream file;
        if (!openTrajectoryTextFile(file, expanded, &error))
            return false;
        std::string line;
        while (readLineAnyEnding(file, line)) {
            VelocitySample sample;
            Vec3f& v = sample.linearVelocity;
            Vec3f& w = sample.angularVelocity;
            // Headers, blank lines and lines with fewer than seven numbers fail the count and are
            // skipped without a message.
            if (std::sscanf(line.c_str(), "%lf,%f,%f,%f,%f,%f,%f", &sample.timestamp, &v.x, &v.y,
                            &v.z, &w.x, &w.y, &w.z) == 7)
                samples.push_back(sample);
        }
        // A stream gone bad rejects the whole file, including the samples already parsed.
        if (file.bad())
            error = expanded + ": a line longer than " +
                    std::to_string(kMaxTrajectoryLineBytes >> 10) + " KiB";
        return !file.bad();
    });
    if (!read) {
        if (!error.empty())
            bv::logMessage("WARNING", nullptr, "Ground truth: %s", error.c_str());
        return;
    }
    out = std::move(samples);
}

// Appends to the output instead of replacing it, and returns false only when the recording cannot
// be opened. A recording without camera poses is a success that adds nothing.
bool readTrajectoryFromRecording(const std::string& path, std::vector<StampedPose>& out,
                                 bv::FrameOfReference& frame)
{
    frame = F::Unknown;
    BVRFileReader reader;
    if (!reader.open(path))
        return false;
    RecordedEvent event;
    while (reader.readNextPacket(event)) {
        if (event.kind != RecordedCameraPose || !event.payload)
            continue;
        const auto* payload = dynamic_cast<const CameraPosePayload*>(event.payload.get());
        if (!payload)
            continue;
        StampedPose stamped;
        stamped.pose = Pose3f::fromExtrinsicsOrNaN(payload->pose.pose);
        // A pose without its own time takes that of the packet that carried it.
        stamped.timestamp = std::isnan(payload->pose.timestamp) ? event.timestamp
                                                                : payload->pose.timestamp;
        out.push_back(stamped);
        const std::int32_t recorded = payload->pose.frameOfReference;
        // The last pose with a real frame decides the frame for the whole trajectory; out-of-range
        // and unset values do not overwrite an earlier one.
        if (isKnownFrame(recorded) && !bv::isUnsetFrame(static_cast<F>(recorded)))
            frame = static_cast<F>(recorded);
    }
    return true;
}
