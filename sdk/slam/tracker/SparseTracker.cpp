#include "slam/tracker/SparseTracker.h"

#include "slam/tracker/TrackingQualityClassifier.h"
#include "slam/world/PosePredictionHistory.h"

#include "frames/session/CaptureSessionSample.h"
#include "slam/world/World.h"
#include "slam/world/WorldQueue.h"

#include "base/Log.h"

#include <exception>

#include <cmath>
#include <limits>
#include <utility>

namespace bv {

namespace {

bool hasNaN(const SparseTracker::BiasPrior& prior)
{
    return std::isnan(prior[0]) || std::isnan(prior[1]) || std::isnan(prior[2]);
}

constexpr int kBiasValues = 12;
constexpr int kVectorValues = 3;

} // namespace

SparseTracker::SparseTracker(const SparseConfig& config, std::shared_ptr<void> shared)
    : m_config(config), m_world(std::make_shared<slam::World>(m_config)), m_shared(std::move(shared)),
      m_recentStates(slam::PosePredictionHistory::create()),
      m_quality(std::make_unique<TrackingQualityClassifier>(m_config))
{
    // The World's stages reach the tracker through its context pointer.
    m_world->trackerContext = this;
}

SparseTracker::~SparseTracker()
{
    try {
        waitForWorldQueue(m_config, m_world.get());
    } catch (const std::exception& error) {
        BV_LOG_ERROR("sparse tracker: the World's queue did not drain: %s", error.what());
    }
}

void SparseTracker::setImuBiasPriors(const BiasPrior& first, const BiasPrior& second, bool mode)
{
    if (m_config.withoutImu)
        return;
    if (!hasNaN(first))
        m_firstBiasPrior = first;
    if (!hasNaN(second))
        m_secondBiasPrior = second;
    m_biasPriorMode = mode;
    if (m_config.estimatedImuBiases == 0)
        return;
    runOnWorldQueue(m_config, m_world.get(), slam::kWorldOperationPriority, "biasPriors",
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
    slam::ImuBiases biases;
    for (int i = 0; i < 3; ++i) {
        biases.gyroBias[size_t(i)] = state[i];
        biases.accelBias[size_t(i)] = state[3 + i];
        biases.gravity[size_t(i)] = state[6 + i];
    }
    m_world->setExternalBiases(biases, time);
}

void SparseTracker::setFilterPosePrior(const Pose3d& pose, int32_t mode, const double a[3],
                                       const double b[3])
{
    m_world->setFilterState(pose.inversed(), mode != 0, {a[0], a[1], a[2]}, {b[0], b[1], b[2]});
}

int32_t SparseTracker::cameraIndex() const { return 0; }

int32_t SparseTracker::configurationMode() const { return m_config.frontEndMode; }


void SparseTracker::inertialEstimate(double& timestamp, double biases[12], double vector[3]) const
{
    std::lock_guard<std::mutex> lock(m_world->publishedInertialMutex);
    const slam::World::PublishedInertial& published = m_world->publishedInertial;
    timestamp = published.time;
    for (int i = 0; i < kBiasValues; ++i)
        biases[i] = published.block[size_t(i)];
    for (int i = 0; i < kVectorValues; ++i)
        vector[i] = published.gravity[size_t(i)];
}

void SparseTracker::setInertialBiasesAndGravity(const InertialBiasesAndGravity&, double) {}

void SparseTracker::setCameraToImuEstimate(const Pose3d&, bool, const double[3], const double[3])
{
}

} // namespace bv
