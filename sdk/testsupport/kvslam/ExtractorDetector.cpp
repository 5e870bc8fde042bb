/*
 * Wraps a keypoint extractor as the detection callback, running extraction and then converting its
 * descriptor rows to the SLAM's descriptors.
 */
#include "kvslam/ExtractorDetector.h"

#include "features/extractor/KeypointExtractor.h"
#include "frames/images/CameraImage.h"

#include <stdexcept>

namespace kvslam {

using bv::slam::Descriptor;
using bv::slam::DetectionTiming;
using bv::slam::Vector3;

bv::slam::KeypointDetector keypointDetectorOf(std::shared_ptr<const bv::KeypointExtractor> extractor)
{
    // Checked here, so a null extractor fails at set-up and not at the first frame.
    if (!extractor)
        throw std::invalid_argument("keypoint detection: null keypoint extractor");
    // Capturing the shared pointer by value keeps the extractor alive as long as the callback.
    return [extractor](const CameraImage& image, std::shared_ptr<void>&, const Vector3& gravity,
                       const Vector3&, const bv::KeypointPrior&,
                       std::vector<bv::KeyPoint>& keypoints, std::vector<Descriptor>& descriptors,
                       DetectionTiming* timing) {
        const BVVector3<float> g{float(gravity[0]), float(gravity[1]), float(gravity[2])};
        PixelImage rows;
        bv::FeatureTimings timings;
        extractor->extractFromImage(image, g, bv::KeypointMask(), keypoints, rows, false, true,
                                    timing ? &timings : nullptr, nullptr);
        // The rows live in a local image, so they are copied out before the call returns.
        bv::slam::copyDescriptorRows(rows.pixels.data(), rows.stride, rows.width, rows.height,
                                     keypoints.size(), descriptors);
        // A null timing is allowed; the extractor is then given no timings to fill either.
        if (timing) {
            timing->values[0] = timings.detectionMs;
            timing->values[1] = timings.descriptionMs;
        }
    };
}

} // namespace kvslam
