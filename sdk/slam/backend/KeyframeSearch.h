#pragma once

// Keyframe search by pose: for a live frame whose pose did not come from matching against the map
// (a pose supplied while tracking is lost, a predicted pose, another frame's camera pose), the
// keyframe of the map that looks at the same scene, chosen by geometry alone. Runs on the World's
// queue; nothing is kept between calls. The World's referenceKeyframeId is the reference
// keyframe.

#include "slam/backend/LocalKeyframeSelection.h"
#include "slam/records/FrameId.h"
#include "slam/records/covisibility/CovisibilityTable.h"

#include "base/geometry/Pose3.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class Frame;
class Map;
class ObservationIndex;
class World;

// One keyframe camera compared with a live camera by the view-direction search.
struct CameraCandidate {
    int32_t camera = -1;      // the keyframe's camera index
    FrameId keyframe;
    double squaredAngle = 0.0; // between the optical axes, radians squared
};

// Per live camera index, the keyframe cameras compared with it, closest first.
using CameraCandidateTable = std::unordered_map<uint32_t, std::vector<CameraCandidate>>;

// The camera index closestCameraByViewDirection returns when no camera qualifies.
constexpr uint32_t kNoCamera = std::numeric_limits<uint32_t>::max();
// findKeyframeNearPose's camera index when nothing was found.
constexpr int32_t kNoKeyframeCamera = -1;

// Squared distance between the translations plus weight times the squared angle (radians)
// between the optical axes.
double keyframePoseScore(const Pose3d& query, const Pose3d& candidate, double weight);

// The keyframe with the smallest score (weight 10) against the query pose, among keyframes with
// more point observations than the configured minimum; with perCamera set, a keyframe with camera
// records is scored by its best camera in use (role not 1). All ones when none qualifies.
FrameId findNearestKeyframe(const SparseConfig& config, const World& world,
                            const Pose3d& queryPose, int perCamera);

// Makes the keyframe whose optical axis is closest to the query pose's the reference keyframe
// (reference poses first, when configured). relativePose becomes the reference-pose relation,
// or all NaN when a keyframe without camera records wins; multi-camera keyframes win only
// through live camera 0. candidates, when given, is refilled. False when nothing qualifies
// (the reference keyframe is then unchanged).
bool findReferenceKeyframeByViewDirection(const SparseConfig& config, World& world,
                                          const Pose3d& queryPose, Pose3d& relativePose,
                                          CameraCandidateTable* candidates);

// The newest recent keyframe becomes the reference keyframe (all ones when there is none).
// Always true.
bool resetReferenceToNewestKeyframe(const SparseConfig& config, World& world);

// A keyframe camera near the query pose, walking the point covisibility graph from the reference
// keyframe (else the newest recent keyframe) to depth 8. Inside angleLimitDegrees the nearest
// camera wins until one lies within 0.25 m; then only cameras within 0.25 m seeing more point
// observations replace it; outside the limit the smallest angle serves until a camera inside is
// taken. cameraFilter -1 takes any camera. Frames the map or the point index lacks are passed
// over. All ones (keyframe and camera) when nothing was found.
KeyframeCameraRef findKeyframeNearPose(const World& world, const Pose3d& queryPose,
                                       double angleLimitDegrees, int32_t cameraFilter);

// The camera of frame (in use, role 0) whose optical axis is closest to the pose's; the first
// wins a tie. kFrameCamera for a frame without camera records, kNoCamera when none qualifies or
// there is no frame.
uint32_t closestCameraByViewDirection(const std::shared_ptr<Frame>& frame, const Pose3d& pose);

// The visitor of findKeyframeNearPose's walk.
class NearestKeyframeVisitor : public CovisibilityVisitor
{
public:
    NearestKeyframeVisitor(const Map& map, const ObservationIndex& index, const Pose3d& queryPose,
                           double angleLimitDegrees, int32_t cameraFilter);

    void visitFrame(const FrameId& id) override;

    FrameId bestKeyframe;
    int32_t bestCamera = kNoKeyframeCamera;
    double bestAngle = std::numeric_limits<double>::max();
    double bestSquaredDistance = std::numeric_limits<double>::max();
    uint32_t bestCount = 0;

private:
    void consider(double angle, double squaredDistance, const FrameId& id, int32_t camera);

    const Map& m_map;
    const ObservationIndex& m_index;
    Pose3d m_query;
    double m_angleLimit;
    int32_t m_cameraFilter;
};

} // namespace slam
} // namespace bv
