#pragma once

// The records forest training works on: the posed keyframes it keeps whole, the pixels drawn
// from them with their scene coordinates, and the samples of online training with one response
// bit per pool feature. Also the two helpers that choose among candidate splits: the partition of
// samples by a feature and the spread of their scene points.

#include "base/geometry/Pose3.h"
#include "frames/images/CameraImage.h"
#include "frames/images/DepthImage.h"
#include "reloc/forest/ModeSeeker.h"
#include "reloc/forest/SplitFeature.h"

#include <memory>
#include <vector>

namespace bv::reloc {

// A posed keyframe kept for training: deep copies of its images, its roll and the colour
// camera's pose in the scene (camera to scene, metres). Not copyable: its feature view points
// into its own images.
class TrainingKeyframe
{
public:
    TrainingKeyframe(const DepthImage& depth, const CameraImage& grey, const CameraImage& colour,
                     const RollMatrix& roll, const Pose3f& pose);
    TrainingKeyframe(const TrainingKeyframe&) = delete;
    TrainingKeyframe& operator=(const TrainingKeyframe&) = delete;

    DepthImage depth;   // millimetres, with its intrinsics
    CameraImage grey;   // luma
    CameraImage colour; // three bytes a pixel, with the colour intrinsics
    RollMatrix roll;
    Pose3f pose;

    // The images as split features read them.
    const FeatureFrame& featureFrame() const { return m_frame; }

private:
    FeatureFrame m_frame;
};

using TrainingKeyframeList = std::vector<std::shared_ptr<TrainingKeyframe>>;

// One accepted keyframe pixel.
struct KeyframeSample {
    int32_t keyframe = 0;     // index into the tree's keyframe subset
    float depthPixel[2] = {}; // column, row
    float colourPixel[2] = {};
    ScenePoint cameraPoint{}; // metres, colour camera
    ScenePoint scenePoint{};  // the camera point in the scene

    FeatureSample featureSample() const
    {
        return {depthPixel[0], depthPixel[1], colourPixel[0], colourPixel[1], cameraPoint[2]};
    }
};

// One accepted pixel of online training, with bit i set when pool feature i sent it right.
struct OnlineSample {
    float colourPixel[2] = {};
    ScenePoint scenePoint{};
    std::vector<bool> responses;
};

using KeyframeSampleList = std::vector<std::shared_ptr<KeyframeSample>>;
using OnlineSampleList = std::vector<std::shared_ptr<OnlineSample>>;

// Empties left and right and sends every sample right when the feature's response on its frame
// is at least the threshold, else (NaN and a sample whose frame index is not in frames included)
// left; each side keeps the input order.
void partitionSamples(const SplitFeature& feature, const TrainingKeyframeList& frames,
                      const KeyframeSampleList& samples, KeyframeSampleList& left,
                      KeyframeSampleList& right);

// The mean squared distance of the samples' scene points from their mean (float arithmetic in
// list order); NaN for no samples.
float sceneCoordinateSpread(const KeyframeSampleList& samples);
float sceneCoordinateSpread(const OnlineSampleList& samples);

} // namespace bv::reloc
