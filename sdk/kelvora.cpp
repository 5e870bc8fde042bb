// The shared library is assembled from the kv modules; this unit gives the target a source and
// runs the library's start-up.

#include "inference/RemoteInferenceClient.h"
#include "slam/fusion/FusionFilterFactory.h"
#include "tracking/dense/attitude/UnscentedAttitudeFilter.h"
#include "xr/engine/GroundTruthReference.h"

namespace {

// Runs when the library is loaded, before any of its objects exists: lower modules that make
// their parts through a replaceable creation hook receive the full implementations of the modules
// above them. A function of the library itself, so no linker can leave it out.
__attribute__((constructor)) void startKelvora()
{
    bv::UnscentedAttitudeFilter::install();
    bv::installFusionFilters();
    bv::inference::installRemoteInferenceClient();
    PE::installMotionSegmentRebuilder();
}

} // namespace
