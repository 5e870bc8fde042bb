#pragma once

// The records that travel with a tracker: the capture sample handed to processSample, the details
// of a tracking status, the state query and its answer, the tracker's report, the dataset ground
// truth every tracker holds, and the per-frame result records with which the engine's back ends
// compare several trackers on one frame.

#include "base/geometry/Pose3.h"
#include "tracking/history/PoseHistory.h"
#include "tracking/records/ReferencedPose.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class CameraImage;
struct GroundTruthConfig;
class ColorFrameData;
class DepthFrameData;

namespace bv {

class MultiCameraColorFrame;

// One capture sample as a tracker takes it, its five frames in the roles of a synchronized frame
// set, each shared and each possibly null. The first colour frame is used when set, else the
// second. A given pose without NaN values is fed to the tracker instead of being tracked. A copy
// shares the frames (a completion that runs after the caller returned still finds them alive) and
// clones the completion; when that clone throws, the frames already shared are released again.
struct TrackerInputSample {
    std::shared_ptr<ColorFrameData> colourFrame;
    std::shared_ptr<ColorFrameData> secondColourFrame;
    std::shared_ptr<const DepthFrameData> depthFrame;
    std::shared_ptr<const DepthFrameData> secondDepthFrame;
    std::shared_ptr<MultiCameraColorFrame> multiCameraFrame;
    Pose3f givenPose;                     // NaN when absent
    uint8_t flags = 0;
    std::function<void(bool)> completion; // called with the result when set
};

// The details of a tracker's last status; their meaning belongs to the derived trackers. As the
// engine reads them: flag0 lost, flag1 model out of view (weak), flag2 scene too close, flag3
// move slowly during recovery (anchoring), flag5 orientation only (a held frame), flag6 and
// flag4 the first and second quality flags (a dense tracker's first is its convergence).
struct TrackerStatusDetails {
    bool flag0 = false;
    bool flag1 = false;
    float statusValue = NAN;
    bool flag2 = false;
    bool flag3 = false;
    bool flag5 = false;
    bool flag6 = false;
    bool flag4 = true;

    // After clearStatus: flag0 and flag4 set, everything else cleared.
    static TrackerStatusDetails cleared();
    bool operator==(const TrackerStatusDetails& other) const;
};

// A query of the state at one instant (secondTime NaN) or over two instants.
struct StateQuery {
    double time = NAN;
    bool option = false;
    double secondTime = NAN;
};

// The camera's motion at a queried time, each a 3-vector in the order velocity, acceleration,
// angular rate, angular acceleration; NaN where the tracker does not predict it.
using QueryMotion = std::array<std::array<double, 3>, 4>;
inline QueryMotion unknownQueryMotion()
{
    QueryMotion motion;
    for (auto& vector : motion)
        vector = {NAN, NAN, NAN};
    return motion;
}

// What stateForQuery fills.
struct StateQueryAnswer {
    ReferencedPose state;
    PoseQueryStatus status;
    QueryMotion motion = unknownQueryMotion();
};

// The tracker's report; the values belong to the trackers that fill it. The base hands it out
// with every double NaN, every integer -1 and every pose unset.
struct TrackingReport {
    double time = NAN;
    uint8_t reservedA[8] = {};
    double valuesA[16];
    Pose3f poseA;
    double valuesB[22];
    int64_t countsA[2] = {-1, -1};
    double valuesC[2];
    int32_t code = -1;
    double valuesD[22];
    int64_t countsB[2] = {-1, -1};
    double valuesE[2];
    uint8_t reservedB[8] = {};
    double valuesF[9];
    Pose3d posesB[2];
    uint8_t reservedC[8] = {};
    double valueG = NAN;
    Pose3d poseC;

    TrackingReport();
};

// Dataset ground truth a tracker may consult: the calibration module's description of a
// dataset's reference trajectory. Its default record stands for "no ground truth".
using GroundTruthSource = ::GroundTruthConfig;

// A depth frame copied together with its colour frame and pose.
struct PosedDepthFrame {
    std::shared_ptr<DepthFrameData> depth;
    std::shared_ptr<ColorFrameData> colourFrame;
    int32_t value = 0;
    Pose3f pose;
    bool isSet = false;
};

// One pose of a tracker's refined trajectory with its time in seconds.
struct RefinedPose {
    Pose3f pose;
    double time = NAN;
};

// One tracker's result for one frame.
struct TrackerFrameResult {
    std::shared_ptr<const DepthFrameData> depthPayload;
    std::shared_ptr<ColorFrameData> colourFrame;
    std::shared_ptr<CameraImage> colourImage;
    ReferencedPose pose;
    int32_t status = -1;
    TrackerStatusDetails statusDetails;
    bool tracked = false;
    float gravity[3] = {NAN, NAN, NAN};
};

// The results of all trackers for one frame. In pair mode at most two results are kept (a third
// replaces the second) and no rotation differences are recorded.
class TrackerResultSet
{
public:
    TrackerResultSet() = default;
    explicit TrackerResultSet(bool pairMode) : m_pairMode(pairMode) {}
    TrackerResultSet(const TrackerResultSet& other);
    TrackerResultSet& operator=(const TrackerResultSet& other);
    ~TrackerResultSet() = default;

    void addResult(const TrackerFrameResult& result);
    void addRotationDifference(double degrees);
    void clear();
    bool hasPosedFrame() const { return m_posedFrame && m_posedFrame->isSet; }
    void setPosedFrame(std::unique_ptr<PosedDepthFrame> frame) { m_posedFrame = std::move(frame); }
    const PosedDepthFrame* posedFrame() const { return m_posedFrame.get(); }

    const std::vector<TrackerFrameResult>& results() const { return m_results; }
    const std::vector<double>& rotationDifferencesDeg() const { return m_rotationDifferencesDeg; }
    bool pairMode() const { return m_pairMode; }

private:
    std::vector<TrackerFrameResult> m_results;
    std::vector<double> m_rotationDifferencesDeg;
    bool m_pairMode = false;
    std::unique_ptr<PosedDepthFrame> m_posedFrame;
};

} // namespace bv
