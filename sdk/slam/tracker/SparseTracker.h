#pragma once

// The sparse visual-inertial tracker: a bv::Tracker that feeds the sparse SLAM world. This is its
// construction from a sparse configuration and its IMU bias priors; until the World runs behind
// it, every tracker operation and every SparseTrackerAccess query gives the base's neutral answer.

#include "slam/records/SparseConfig.h"
#include "slam/world/ImuInputBuffer.h"
#include "slam/world/WorldTask.h"

#include "tracking/tracker/SparseTrackerAccess.h"
#include "tracking/tracker/Tracker.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace bv {

class SparseTracker : public Tracker, public SparseTrackerAccess
{
public:
    using BiasPrior = std::array<double, 3>;

    // Copies the configuration; `shared` is the tracker factory's shared object, kept alive with
    // the tracker.
    SparseTracker(const SparseConfig& config, std::shared_ptr<void> shared);
    ~SparseTracker() override;

    const SparseConfig& config() const { return m_config; }
    const std::shared_ptr<void>& shared() const { return m_shared; }
    // The synchronous reference update the base keeps (set through setSynchronousImuIntake).
    bool synchronousReferenceUpdate() const { return m_synchronousImuIntake.load(); }

    // While the tracker runs with inertial data (its configuration does not turn the IMU off),
    // stores each prior that holds no NaN and the mode; without inertial data it stores nothing.
    // The first prior is the gyroscope bias (radians per second), the second the accelerometer
    // bias.
    void setImuBiasPriors(const BiasPrior& first, const BiasPrior& second, bool mode);
    const std::optional<BiasPrior>& firstBiasPrior() const { return m_firstBiasPrior; }
    const std::optional<BiasPrior>& secondBiasPrior() const { return m_secondBiasPrior; }
    bool biasPriorMode() const { return m_biasPriorMode; }

    // Runs a named World task synchronously on the World's queue (frames at priority -2, every
    // other operation at 0); the task's exception is rethrown here. See slam/world/WorldQueue.h.
    static void runOnWorldQueue(const SparseConfig& config, slam::World* world, int32_t priority,
                                const std::string& name, const slam::WorldTask& task);
    // Drains the World's low-priority tasks and background task slots and waits for every block
    // queued before; called before the World is reset, saved, reconfigured or destroyed.
    static void waitForWorldQueue(const SparseConfig& config, slam::World* world);

    // The IMU events also go to the input buffer, from which the World's queue takes time-aligned
    // gyroscope and accelerometer pairs for each frame.
    void handleGyroscopeEvent(const KV::GyroscopeEvent& event) override;
    void handleAccelerometerEvent(const KV::AccelerometerEvent& event) override;
    void handleDeviceMotionEvent(const DeviceMotionEvent& event) override;
    slam::ImuInputBuffer& imuInput() { return m_imuInput; }

    // SparseTrackerAccess.
    int32_t cameraIndex() const override;
    int32_t configurationMode() const override;
    bool liveFrameIsKeyframe() const override;
    void inertialEstimate(double& timestamp, double biases[12], double vector[3]) const override;
    void setInertialBiasesAndGravity(const InertialBiasesAndGravity& record, double time) override;
    void setCameraToImuEstimate(const Pose3d& estimate, bool flag, const double translationSigma[3],
                                const double rotationSigmaDeg[3]) override;

private:
    SparseConfig m_config;
    std::shared_ptr<void> m_shared;
    std::optional<BiasPrior> m_firstBiasPrior;
    std::optional<BiasPrior> m_secondBiasPrior;
    bool m_biasPriorMode = false;
    slam::ImuInputBuffer m_imuInput;
};

} // namespace bv
