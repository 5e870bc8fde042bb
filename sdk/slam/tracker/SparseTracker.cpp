/*
 * Builds the tracker's state, ties a World to its tracker, and carries biases, gravity and filter
 * feedback between callers and that World. Construction builds the front end, links the World,
 * then installs the per-frame steps; destruction drains the World's queue before the members go.
 * Bias priors are kept in the tracker and may also be written to the World as a queued task,
 * whereas the filter setters and inertialEstimate reach the World directly from the calling
 * thread.
 */
#include "slam/tracker/SparseTracker.h"
#include "slam/tracker/SparseTrackerImpl.h"

#include "slam/frontend/FrontEndConstruction.h"
#include "slam/frontend/PerFrameSteps.h"
#include "slam/tracker/TrackingQualityClassifier.h"
#include "slam/world/PosePredictionHistory.h"

#include "frames/session/CaptureSessionSample.h"
#include "slam/world/ModelDepthFill.h"
#include "slam/world/World.h"
#include "slam/world/WorldQueue.h"

#include "base/Log.h"

#include <algorithm>
#include <exception>

#include <cmath>
#include <limits>
#include <utility>

namespace bv {

namespace {

// A prior with even one NaN component, such as {0.01, NaN, 0}, is treated as not given.
bool hasNaN(const SparseTracker::BiasPrior& prior)
{
    return std::isnan(prior[0]) || std::isnan(prior[1]) || std::isnan(prior[2]);
}

// The lengths of the two arrays a caller of inertialEstimate must supply.
constexpr int kBiasValues = 12;
constexpr int kVectorValues = 3;

} // namespace

// The World and the classifier are built from the member config, not from the argument, so config
// has to be declared before both in the class.
SparseTracker::Impl::Impl(SparseTracker& tracker, const SparseConfig& configuration,
                          std::shared_ptr<void> sharedObject)
    : owner(tracker), config(configuration), world(std::make_shared<slam::World>(config)),
      recentStates(slam::PosePredictionHistory::create()),
      quality(std::make_unique<TrackingQualityClassifier>(config)), shared(std::move(sharedObject))
{
    // The front end (extractors, pose predictor, queues, first session) and the World's per-frame
    // steps the frame road runs.
    slam::buildFrontEnd(config, *world);
    linkWorld(world);
    // The underlying step takes the pose prior as a separate argument; the lambda supplies the one
    // held in the World's frame input, so callers need only the configuration and the World.
    frameSteps.processFrame = [](const SparseConfig& c, slam::World* w) {
        slam::processFrame(c, w, &w->frameInput.posePrior);
    };
    frameSteps.processFrameWithWindowRefinement = slam::processFrameWithWindowRefinement;
    frameSteps.finishFrame = slam::finishFrame;
    frameSteps.finishFrameWithMotionPrior = slam::finishFrameWithMotionPrior;
}

void SparseTracker::Impl::linkWorld(const std::shared_ptr<slam::World>& taken)
{
    // A World copied for a snapshot or read from a saved form has no keypoint extractors and no
    // front-end queue of its own: its front end is built from the configuration.
    if (!taken->keypointExtractor)
        slam::buildFrontEnd(config, *taken);
    // The World's stages reach the tracker through its context pointer.
    taken->trackerContext = &owner;
    taken->selfReference = taken;
    // This member belongs to the base class, which is complete before m_impl is made, so it can be
    // read even when the Impl constructor makes this call.
    taken->groundTruthSource = owner.m_groundTruthSource;
    // Both switches must be set; a null shared object leaves the World without a renderer even
    // then.
    taken->sceneRenderer = config.miscValue7 && config.miscValue8 ? shared : nullptr;
    // One source for every World the tracker takes: the renderer keeps publishing into it.
    if (taken->sceneRenderer && !modelDepth)
        modelDepth = std::make_shared<slam::ModelDepthSource>();
    // Assigned in both cases, so a World taken over from elsewhere does not keep a source it
    // brought along.
    taken->modelDepthSource = taken->sceneRenderer ? modelDepth : nullptr;
}

SparseTracker::Impl::~Impl()
{
    // Queued tasks may still use the World, and the tracker through its context pointer, so they
    // have to end while both exist. An exception leaving a destructor would end the program, so a
    // failed drain is logged and destruction goes on.
    try {
        waitForWorldQueue(config, world.get());
    } catch (const std::exception& error) {
        BV_LOG_ERROR("sparse tracker: the World's queue did not drain: %s", error.what());
    }
}

SparseTracker::SparseTracker(const SparseConfig& config, std::shared_ptr<void> shared)
    : m_impl(std::make_unique<Impl>(*this, config, std::move(shared)))
{
}

// Defaulted here because unique_ptr needs the complete Impl type to delete it, and the header only
// declares that type.
SparseTracker::~SparseTracker() = default;

slam::World* SparseTracker::world() const { return m_impl->world.get(); }
const SparseConfig& SparseTracker::config() const { return m_impl->config; }
const std::shared_ptr<void>& SparseTracker::shared() const { return m_impl->shared; }
std::shared_ptr<slam::ModelDepthSource> SparseTracker::modelDepthSource() const { return m_impl->modelDepth; }
const std::optional<SparseTracker::BiasPrior>& SparseTracker::firstBiasPrior() const
{
    return m_impl->firstBiasPrior;
}
const std::optional<SparseTracker::BiasPrior>& SparseTracker::secondBiasPrior() const
{
    return m_impl->secondBiasPrior;
}
bool SparseTracker::biasPriorMode() const { return m_impl->biasPriorMode; }
slam::ImuInputBuffer& SparseTracker::imuInput() { return m_impl->imuInput; }
double SparseTracker::lastProcessingMs() const { return m_impl->lastProcessingMs; }
double SparseTracker::inertialInitProgress() const { return m_impl->lastResult.imuInitProgress; }
const FrameTrackingResult& SparseTracker::lastFrameResult() const { return m_impl->lastResult; }
bool SparseTracker::lostFlag() const { return m_impl->lostFlag.load(); }
void SparseTracker::setUsageFlag(bool flag) { m_impl->usageFlag.store(flag); }
bool SparseTracker::usageFlag() const { return m_impl->usageFlag.load(); }
// Reports true for every front-end mode except 1.
bool SparseTracker::supportsSerialization() { return m_impl->config.frontEndMode != 1; }
bool SparseTracker::capabilityFlagB() { return m_impl->config.option1069; }

void SparseTracker::setImuBiasPriors(const BiasPrior& first, const BiasPrior& second, bool mode)
{
    if (m_impl->config.withoutImu)
        return;
    // Each prior is judged alone: with a NaN in first and none in second, the earlier first stays
    // and second is replaced. The mode is stored either way.
    if (!hasNaN(first))
        m_impl->firstBiasPrior = first;
    if (!hasNaN(second))
        m_impl->secondBiasPrior = second;
    m_impl->biasPriorMode = mode;
    // With no IMU quantities estimated, the priors stay in the tracker and the World's inertial
    // state is left as it was.
    if (m_impl->config.estimatedImuBiases == 0)
        return;
    // Capturing by reference works because the call returns only once the task has run; a task
    // that outlived the call would read dead arguments.
    runOnWorldQueue(m_impl->config, m_impl->world.get(), slam::kWorldOperationPriority, "biasPriors",
                    [&](const SparseConfig&, slam::World* world) {
                        slam::InertialState& inertial = world->inertialState;
                        if (!hasNaN(first))
                            inertial.gyroBiasPrior = first;
                        if (!hasNaN(second))
                            inertial.accelBiasPrior = second;
                        inertial.biasPriorMode = int8_t(mode ? 1 : 0);
                    });
}

void SparseTracker::setFilterState(const double state[9], double time)
{
    // The nine values are three triples laid end to end: gyroscope bias at 0 to 2, accelerometer
    // bias at 3 to 5, gravity at 6 to 8. For i = 1 the loop reads state[1], state[4] and state[7].
    slam::ImuBiases biases;
    for (int i = 0; i < 3; ++i) {
        biases.gyroBias[size_t(i)] = state[i];
        biases.accelBias[size_t(i)] = state[3 + i];
        biases.gravity[size_t(i)] = state[6 + i];
    }
    m_impl->world->setExternalBiases(biases, time);
}

void SparseTracker::setFilterPosePrior(const Pose3d& pose, int32_t mode, const double a[3],
                                       const double b[3])
{
    // The mode shrinks to a flag here, so 1, 2 and -1 all mean the same to the World.
    m_impl->world->setFilterState(pose.inversed(), mode != 0, {a[0], a[1], a[2]}, {b[0], b[1], b[2]});
}

int32_t SparseTracker::cameraIndex() const { return 0; }

int32_t SparseTracker::configurationMode() const { return m_impl->config.frontEndMode; }

void SparseTracker::inertialEstimate(double& timestamp, double biases[12], double vector[3]) const
{
    // Held across all the copies, so that the time, the biases and the gravity come from one
    // publication, provided the writer takes the same mutex.
    std::lock_guard<std::mutex> lock(m_impl->world->publishedInertialMutex);
    const slam::World::PublishedInertial& published = m_impl->world->publishedInertial;
    timestamp = published.time;
    for (int i = 0; i < kBiasValues; ++i)
        biases[i] = published.block[size_t(i)];
    for (int i = 0; i < kVectorValues; ++i)
        vector[i] = published.gravity[size_t(i)];
}

void SparseTracker::setInertialBiasesAndGravity(const InertialBiasesAndGravity& record, double time)
{
    // The packing order must match the one setFilterState unpacks. All three triples have the same
    // type, so swapping two of them would compile and silently exchange the quantities.
    double state[9];
    std::copy(record.gyroscopeBias, record.gyroscopeBias + 3, state);
    std::copy(record.accelerometerBias, record.accelerometerBias + 3, state + 3);
    std::copy(record.gravity, record.gravity + 3, state + 6);
    setFilterState(state, time);
}

void SparseTracker::setCameraToImuEstimate(const Pose3d& estimate, bool flag, const double translationSigma[3],
                                           const double rotationSigmaDeg[3])
{
    // The estimate is passed on as it is, because setFilterPosePrior does the inverting; inverting
    // here too would undo it. The translation sigmas travel as a and the rotation sigmas, still in
    // degrees, as b.
    setFilterPosePrior(estimate, flag ? 1 : 0, translationSigma, rotationSigmaDeg);
}

} // namespace bv
