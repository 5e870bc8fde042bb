#include "mapping/places/PlaceRecognizer.h"

namespace bv {

void PlaceRecognizer::applyLatestResult(Tracker&) {}

void PlaceRecognizer::processFrameSet(Tracker&, const KV::SynchronizedFrameSet&, BVVector3<float>, bool) {}

bool PlaceRecognizer::lastInsertionTiming(double&, double&) const { return false; }

bool PlaceRecognizer::lastQueryTiming(double&, double&) const { return false; }

RelocalizerResult PlaceRecognizer::relocalize(const DepthImage&, std::shared_ptr<CameraImage> grey,
                                              std::shared_ptr<MultiCameraColorFrame> colour, BVVector3<float>,
                                              std::shared_ptr<CameraImage> debugImage)
{
    // The query keeps nothing: the shared inputs go now, not when the caller drops its copies.
    grey.reset();
    colour.reset();
    debugImage.reset();
    return RelocalizerResult::empty();
}

} // namespace bv
