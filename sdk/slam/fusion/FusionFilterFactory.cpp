/*
 * Makes this layer's filters the ones that the tracker wrapper's default factory record creates,
 * by filling in three maker functions. Each maker builds a new filter from the settings record it
 * is given.
 */
#include "slam/fusion/FusionFilterFactory.h"

#include "slam/fusion/ImuFusionFilter.h"
#include "slam/fusion/RelativePoseFusionFilter.h"
#include "tracking/inertial/FloorHeightEstimatorFinder.h"

#include <memory>

namespace bv {
namespace {

void addFusionFilters(WrapperFilterFactory& factory)
{
    factory.makeVisualInertialFilter = [](const VisualInertialFilterSettings& s) -> std::unique_ptr<VisualInertialFilter> {
        return std::make_unique<ImuFusionFilter>(s.cameraToImu, s.mode != 0, s.attitude, s.attitudeSigma, s.gyroBias,
                                                 s.gyroBiasSigma, s.gyroNoise, s.translation, s.translationSigma,
                                                 s.velocity, s.velocitySigma, s.accelBias, s.accelBiasSigma,
                                                 s.accelNoise, s.gravity, s.gravitySigma, s.lastValue);
    };
    factory.makeInertialSmoother = [](const InertialSmootherSettings& s) -> std::unique_ptr<InertialSmoother> {
        return std::make_unique<RelativePoseFusionFilter>(s);
    };
    factory.makeFloorHeightFinder = makeFloorHeightEstimatorFinder;
}

} // namespace

void installFusionFilters()
{
    // Starts from the current default record, so fields that addFusionFilters does not set keep
    // their values when the whole record is stored back.
    WrapperFilterFactory factory = defaultWrapperFilterFactory();
    addFusionFilters(factory);
    setDefaultWrapperFilterFactory(std::move(factory));
}

} // namespace bv
