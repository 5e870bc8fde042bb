#pragma once

// The sparse visual-inertial tracker: a bv::Tracker that owns one sparse SLAM World and touches it
// only through named tasks on the World's queue. Built so far: construction from a sparse
// configuration, the IMU bias priors and input buffer, saving and loading the World (as bytes and
// as files), the metrics export and the run-time options. The frame road is not built yet: the
// frame operations and every SparseTrackerAccess query give the base's neutral answer.

#include "base/serialization/Serializable.h"
#include "slam/records/SparseConfig.h"
#include "slam/records/TrackerSideInputs.h"
#include "slam/world/ImuInputBuffer.h"
#include "slam/world/WorldTask.h"

#include "tracking/tracker/SparseTrackerAccess.h"
#include "tracking/tracker/Tracker.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <string>

class JsonDataRecord;

namespace kvjson {
class Json;
}

namespace bv {

class TrackerObserver;

class SparseTracker : public Tracker, public SparseTrackerAccess, public Serializable
{
public:
    using BiasPrior = std::array<double, 3>;

    // Format version of the saved form's first record.
    static constexpr uint8_t kFormatVersion = 1;

    // Copies the configuration and makes the World from it; `shared` is the tracker factory's
    // shared object, kept alive with the tracker.
    SparseTracker(const SparseConfig& config, std::shared_ptr<void> shared);
    // Waits for every task queued on the World's queue, then lets the World go.
    ~SparseTracker() override;

    // The World; read or change it only through runOnWorldQueue.
    slam::World* world() const { return m_world.get(); }

    // The saved form: a record of tag 0 holding the format version byte, then the World as the
    // record of tag 1. Both run after the World's queue has drained; the World is written and
    // read inside a World task. A load reads into a fresh World and takes it only when the bytes
    // read whole: a damaged or cut form leaves the tracker as it was and returns 0.
    uint64_t serialize(SerializationBuffer& buffer) const override;
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    // 9 + 8 + the World's size.
    uint64_t serializedSize() const override;
    // Saves into a file beside path, then renames it over path once every byte reached the disk:
    // a failed save leaves an existing file as it was.
    bool serializeToFile(const std::string& path) override;
    // True when the whole file was read; anything else leaves the tracker as it was.
    bool deserializeFromFile(const std::string& path) override;

    // Waits for the World's queue, resets the World as a World task (keeping the inertial state
    // and loop queries, not the IMU samples), then the base tracker.
    void reset() override;

    // A relative pose P measured from t0 to t1 in the frame X: kind 1 takes P as it is, kind 0
    // re-expresses it as X⁻¹·P·X, any other kind queues an unset pose. Times are ordered (the
    // inverse pose spans t1 to t0 when t1 ≤ t0). Queued only while the configuration accepts
    // external relative poses (option891). Any thread.
    void addExternalPoseSample(double t0, double t1, const Pose3f& pose, int32_t kind,
                               const Pose3f& frame);
    // The queued relative poses, emptied (the frame road moves them into the World).
    std::vector<std::shared_ptr<slam::ExternalPoseRecord>> takeExternalPoses();

    // Queues a copy of the event, then, outside the queue's lock, hands it to the observer: kind 0
    // to its first callback, 2 to its second, 1 to its third; other kinds are only queued. Any
    // thread.
    void enqueueInput(int32_t kind, const slam::TrackerInputEvent& event);
    // Not owned; null stops the notifications.
    void setInputObserver(TrackerObserver* observer);
    std::vector<std::shared_ptr<slam::TrackerInputEvent>> takePendingInputs();

    // Annotations of a recording (tag kAnnotationTag; others are ignored): kind 1 sets the
    // World's initialisation deadline to its time plus relaxationValue4 while the configuration's
    // deadline switch is on; kind 6 carries a map header (applyMapHeader). As a World task.
    static constexpr int32_t kAnnotationTag = 0x53776526;
    void handleJsonAnnotation(const JsonDataRecord& annotation);
    // A map header: {"formatVersion": 1, "mapInitFrames": {"refFrameTimestamp",
    // "liveFrameTimestamp", "refWorldFromColor", "liveWorldFromColor"}}, the poses 16 numbers of
    // a row-major 4×4 matrix. Stored in the World's map-initialisation record only when the whole
    // header is good; false (nothing changed, logged) otherwise.
    bool applyMapHeader(const std::string& text);

    // Empties the registry and fills it from the World (see exportSparseMetrics), as a World task.
    void clearMetrics(MetricsRegistry* registry) override;
    // The run-time options of a JSON object (see SparseDynamicOptions.h), each as a World task;
    // the global bundle adjustment's option waits for the World's queue and runs it.
    void applyDynamicOptions(const kvjson::Json& options);

    const SparseConfig& config() const { return m_config; }
    const std::shared_ptr<void>& shared() const { return m_shared; }
    // The synchronous reference update the base keeps (set through setSynchronousImuIntake).
    bool synchronousReferenceUpdate() const { return m_synchronousImuIntake.load(); }

    // While the tracker runs with inertial data (its configuration does not turn the IMU off),
    // stores each prior that holds no NaN and the mode; without inertial data it stores nothing.
    // The first prior is the gyroscope bias (radians per second), the second the accelerometer
    // bias.
    // With IMU quantities estimated (estimatedImuBiases not 0) the World's inertial state takes
    // the same priors (each only without a NaN) and always the mode, as a World task.
    void setImuBiasPriors(const BiasPrior& first, const BiasPrior& second, bool mode);
    // Feedback of the post-tracking filter, stored in the World under the World's own mutexes
    // from the calling thread: its state (gyroscope bias, accelerometer bias, gravity, three
    // values each) with its time, and its pose prior (stored inverted) with the two vectors and, as the record's flag, whether
    // the mode is not 0.
    void setFilterState(const double state[9], double time);
    void setFilterPosePrior(const Pose3d& pose, int32_t mode, const double a[3], const double b[3]);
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
    std::shared_ptr<slam::World> m_world;
    std::shared_ptr<void> m_shared;
    std::optional<BiasPrior> m_firstBiasPrior;
    std::optional<BiasPrior> m_secondBiasPrior;
    bool m_biasPriorMode = false;
    slam::ImuInputBuffer m_imuInput;
    std::mutex m_externalPoseMutex;
    std::vector<std::shared_ptr<slam::ExternalPoseRecord>> m_externalPoses;
    std::mutex m_inputMutex;
    std::vector<std::shared_ptr<slam::TrackerInputEvent>> m_pendingInputs;
    std::atomic<TrackerObserver*> m_observer{nullptr};
};

} // namespace bv
