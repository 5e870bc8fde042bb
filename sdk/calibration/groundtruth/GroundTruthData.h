#pragma once

// The reference trajectories of a dataset: loaded from CSV files or from the camera poses of the
// dataset recording, brought to seconds, aligned in time and space with the evaluated
// trajectory, and queried for poses at a time, relative motions and whole trajectories in
// another camera's frame. Also the rules by which a pose in one frame of reference is expressed
// in another.

#include "calibration/groundtruth/GroundTruthConfig.h"

#include "frames/trajectory/TrajectoryText.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// One line of a velocity file: seconds, then the linear velocity and the body-frame angular
// velocity.
struct VelocitySample {
    double timestamp = bv::unsetDouble();
    BVVector3<float> angularVelocity{bv::unsetFloat(), bv::unsetFloat(), bv::unsetFloat()};
    BVVector3<float> linearVelocity{bv::unsetFloat(), bv::unsetFloat(), bv::unsetFloat()};
};

// A pose with the frame it is expressed in and the extrinsics that relate the cameras:
// depthFromColor places the iOSColor camera, depthFromVisible the visible camera (CoreVisible
// and FirstColorCamera) in the depth camera's frame. NaN when not available.
struct PoseInFrame {
    Pose3f pose;
    bv::FrameOfReference frame = bv::FrameOfReference::Invalid;
    Pose3f depthFromColor;
    Pose3f depthFromVisible;

    // The pose expressed in `target`; NaN when the two frames cannot be related.
    Pose3f expressIn(bv::FrameOfReference target) const;
};

// Names one trajectory of a GroundTruthData (see GroundTruthData::selectTrajectory).
struct TrajectorySelector {
    std::int32_t kind = 0;
    std::int32_t index = 0;
};

struct RelativeMotionComparison {
    bool valid = false;
    Pose3f estimatedMotion;
    Pose3f groundTruthMotion;
    double translationRatio = bv::unsetDouble();
    double translationError = bv::unsetDouble();
    double rotationErrorDegrees = bv::unsetDouble();
    BVVector3<float> translationDifference{bv::unsetFloat(), bv::unsetFloat(), bv::unsetFloat()};
};

// The segments the evaluation cuts from the aligned ground truth; defined by the evaluation.
struct MotionSegmentList;

class GroundTruthData
{
public:
    // Rebuilds the evaluation's motion segments from the aligned trajectory and velocities.
    using MotionSegmentRebuilder = std::function<void(std::shared_ptr<MotionSegmentList>& segments,
                                                      const std::vector<StampedPose>& trajectory,
                                                      const std::vector<VelocitySample>& velocities)>;
    // Installed by the evaluation; called at the end of every alignment. Process-wide.
    static void setMotionSegmentRebuilder(MotionSegmentRebuilder rebuilder);

    GroundTruthConfig config;
    std::vector<StampedPose> trajectory;
    std::vector<VelocitySample> velocities;
    std::vector<StampedPose> extraTrajectoryA, extraTrajectoryB, extraTrajectoryC;
    // One entry a path of the configuration's list (never null); a file named more than once is
    // one list shared by its entries.
    using SharedTrajectory = std::shared_ptr<const std::vector<StampedPose>>;
    std::vector<SharedTrajectory> extraTrajectories;
    BVVector3<double> gravity{bv::unsetDouble(), bv::unsetDouble(), bv::unsetDouble()};
    std::vector<StampedPose> alignedTrajectory;
    std::vector<VelocitySample> alignedVelocities;
    std::vector<StampedPose> alignedExtraA, alignedExtraB, alignedExtraC;
    std::vector<SharedTrajectory> alignedExtraTrajectories; // the lists of extraTrajectories
    BVVector3<double> alignedGravity{bv::unsetDouble(), bv::unsetDouble(), bv::unsetDouble()};
    std::shared_ptr<MotionSegmentList> motionSegments;
    Pose3f depthFromColor;
    Pose3f depthFromVisible;

    // Copies the configuration and reads, rescales and aligns what it names. Files that cannot
    // be opened or are refused (not regular files, or beyond the limits of TrajectoryText.h)
    // leave their lists empty, with a warning in the log; poses whose time is not finite are
    // dropped. Nothing here throws on bad files.
    static void load(GroundTruthData& data, const GroundTruthConfig& config);
    // Replaces the alignment and recomputes the aligned lists.
    static void setAlignment(GroundTruthData& data, double timeOffset, const Pose3d& body,
                             const Pose3d& world, const Pose3d& extraTransform);

    // 0 (or unknown): trajectory; 1 alignedTrajectory; 2 extraTrajectoryA; 3 alignedExtraA;
    // 4 alignedExtraC; 5 alignedExtraB; 6 alignedExtraTrajectories[index] (std::out_of_range
    // past the end).
    const std::vector<StampedPose>& selectTrajectory(const TrajectorySelector& selector) const;

    // The pose at time t (seconds) of the selected trajectory, interpolated; frame Invalid and
    // NaN poses when no pose is within `tolerance`. Velocities are given for selector kinds 0
    // and 1 when the record has them, else NaN.
    PoseInFrame poseAt(double t, const TrajectorySelector& selector, double tolerance,
                       BVVector3<float>* linearVelocity = nullptr,
                       BVVector3<float>* angularVelocity = nullptr) const;
    // (pose at t0 in R)⁻¹ · (pose at t1 in R); NaN when either lookup fails.
    Pose3f relativePose(double t0, double t1, bv::FrameOfReference frame,
                        const TrajectorySelector& selector, double tolerance) const;
    // Compares the estimated motion A⁻¹·C (both expressed in `frame`) with the reference motion.
    RelativeMotionComparison compareRelativeMotion(const Pose3f& estimatedAtT0,
                                                   bv::FrameOfReference frame, double t0,
                                                   const Pose3f& estimatedAtT1, double t1,
                                                   const TrajectorySelector& selector,
                                                   double tolerance) const;
    bool canExpressIn(bv::FrameOfReference frame) const;
    // The main trajectory with every pose expressed in `frame` (NaN where it cannot be).
    std::vector<StampedPose> trajectoryIn(bv::FrameOfReference frame) const;

private:
    void applyAlignment();
    void transformExtraTrajectories();
};

// The pose at time t: exact or interpolated between neighbours within `tolerance`, or the end
// pose when strictly closer than `tolerance`. Velocities, when given, pair with poses by
// position; none are given past the end of the velocity list.
bool lookupStampedPose(const std::vector<StampedPose>& trajectory, double t, double tolerance,
                       const std::vector<VelocitySample>* velocities, Pose3f& pose,
                       BVVector3<float>& linearVelocity, BVVector3<float>& angularVelocity);

// Median step between successive timestamps (the upper median for an even count).
double samplingPeriod(const std::vector<StampedPose>& trajectory);

// A trajectory file in the MatrixSeconds layout, sorted, without poses whose time is not finite;
// an empty path, a file that cannot be opened, is refused (readTrajectoryTextFile) or holds no
// such pose leaves `out` unchanged.
void readTrajectoryFile(const std::string& path, std::vector<StampedPose>& out);
// Lines "t,vx,vy,vz,wx,wy,wz"; lines without seven numbers are skipped. A file that cannot be
// opened or is refused (as a trajectory file is) leaves `out` empty.
void readVelocityFile(const std::string& path, std::vector<VelocitySample>& out);

// The camera poses of a recording, in file order, and the frame of reference of the last pose
// record that names one (Unknown when none does). False when the recording cannot be opened.
bool readTrajectoryFromRecording(const std::string& path, std::vector<StampedPose>& out,
                                 bv::FrameOfReference& frame);
