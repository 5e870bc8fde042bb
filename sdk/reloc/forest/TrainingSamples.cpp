/*
 * Sample handling for growing trees: a keyframe is copied whole and given views into its copies,
 * samples are divided by one feature's response on their own keyframe, and the scatter of a
 * group's scene points is measured. Samples are shared by pointer, so dividing a list copies no
 * sample data. The keyframe index in a sample ties it to the list passed as frames, so the two
 * must come from the same subset.
 */
#include "reloc/forest/TrainingSamples.h"

#include <limits>

namespace bv::reloc {

namespace {

// Works on both sample types through their common scenePoint. For points at x = 0 and x = 2, the
// mean is 1, the squares sum to 2 and the result is 1.
template <typename List>
float spreadOf(const List& samples)
{
    if (samples.empty())
        return std::numeric_limits<float>::quiet_NaN();
    const float n = static_cast<float>(samples.size());
    ScenePoint mean{};
    for (const auto& sample : samples)
        for (int k = 0; k < 3; ++k)
            mean[k] += sample->scenePoint[k];
    for (int k = 0; k < 3; ++k)
        mean[k] /= n;
    float sum = 0.0f;
    for (const auto& sample : samples) {
        float squared = 0.0f;
        for (int k = 0; k < 3; ++k) {
            const float d = sample->scenePoint[k] - mean[k];
            squared += d * d;
        }
        sum += squared;
    }
    return sum / n;
}

} // namespace

TrainingKeyframe::TrainingKeyframe(const DepthImage& depthImage, const CameraImage& greyImage,
                                   const CameraImage& colourImage, const RollMatrix& rollMatrix,
                                   const Pose3f& colourPose)
    : grey(greyImage), colour(colourImage), roll(rollMatrix), pose(colourPose)
{
    // The views below point into the member images, so each image must be filled before its view
    // is taken.
    depth.assign(depthImage);
    m_frame.depth = FeatureImage::of(depth);
    m_frame.grey = FeatureImage::of(grey, 1);
    m_frame.colour = FeatureImage::of(colour, 3);
    m_frame.roll = roll;
}

void partitionSamples(const SplitFeature& feature, const TrainingKeyframeList& frames,
                      const KeyframeSampleList& samples, KeyframeSampleList& left,
                      KeyframeSampleList& right)
{
    // The outputs are emptied before samples is read, so neither may be the input list itself.
    left.clear();
    right.clear();
    left.reserve(samples.size());
    right.reserve(samples.size());
    const float threshold = feature.threshold();
    for (const auto& sample : samples) {
        const int32_t k = sample->keyframe;
        const bool known = k >= 0 && static_cast<size_t>(k) < frames.size() && frames[k];
        if (known && featureResponse(feature, frames[k]->featureFrame(), sample->featureSample()) >= threshold)
            right.push_back(sample);
        else
            left.push_back(sample);
    }
}

float sceneCoordinateSpread(const KeyframeSampleList& samples) { return spreadOf(samples); }

float sceneCoordinateSpread(const OnlineSampleList& samples) { return spreadOf(samples); }

} // namespace bv::reloc
