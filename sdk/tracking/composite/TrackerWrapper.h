#pragma once

// A tracker that owns one inner tracker (a dense tracker, the sparse tracker or a multi-tracker)
// and presents it, improved, as itself. Most operations go to the inner tracker unchanged; the
// tracking, IMU and state-query operations put up to three optional stages around the inner
// result:
//  - the post-tracking filter (TrackerWrapperFilter.cpp): a visual-inertial filter over the IMU
//    samples and the inner poses whose prediction replaces the inner pose, blended in over the
//    first 60 measurements, and carries the output over short tracking gaps;
//  - the inertial-smoother mode (TrackerWrapperSmoother.cpp): an inertial smoother driven with the
//    inner RGB-D tracker's keyframe results, with gravity alignment and floor-height correction;
//  - the orientation hold (TrackerWrapperHold.cpp): a second pose history that keeps the IMU
//    orientation and the last good position while the inner tracker is weak.
// The filters are built through the factory record given at construction.
//
// Threads: frames, IMU events and queries arrive on different threads. The wrapper holds no lock
// while tracking; the pose histories and the filters guard themselves. One mutex guards what query
// threads read of the frame thread's results (status details, floor offset, alignment rotation,
// IMU rotation, extrinsic inverses, the last frame state); counters and switches that queries or
// sensor events read are atomic, and the filters are swapped atomically on reset. Frames must not
// be tracked concurrently on one wrapper.

#include "tracking/inertial/WrapperFilterFactory.h"
#include "tracking/records/PoseByTime.h"
#include "tracking/tracker/Tracker.h"
#include "tracking/tracker/TrackerWrapperOptions.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace bv {

class RgbdKeyframeTracking;
class SparseTrackerAccess;

class TrackerWrapper : public Tracker
{
public:
    // Measurements over which the output blends from the inner pose to the filter pose.
    static constexpr int32_t kBlendFrames = 60;
    // Frames in a row without a measurement that the filter predicts through.
    static constexpr int32_t kMaxFramesWithoutMeasurement = 5;
    // Inner status from which a held frame re-anchors the hold.
    static constexpr int32_t kMinStatusForAnchor = 3;
    // Smoother measurements before queries are answered by the smoother's prediction.
    static constexpr int32_t kSmootherQueryMeasurements = 20;
    // Tolerance (metres) of the first floor height above the uncorrected output height.
    static constexpr double kInitialFloorTolerance = 2.0;

    // Takes ownership of inner. Throws std::out_of_range when noiseOverrides holds one to four
    // values, std::invalid_argument when inner is null, when the options need a filter the factory
    // cannot build, or when the inertial-smoother mode is asked of a tracker without keyframe
    // tracking.
    TrackerWrapper(std::unique_ptr<Tracker> inner, const TrackerWrapperOptions& options,
                   WrapperFilterFactory factory);
    ~TrackerWrapper() override;

    Tracker* innerTracker() const { return m_inner.get(); }
    const TrackerWrapperOptions& options() const { return m_options; }
    // A copy of the post-tracking filter's state; the default record without a filter.
    void filterState(TrackerPoseState& out) const;
    // The filter's camera-to-IMU transform; the unset pose without a filter.
    void cameraToImuEstimate(Pose3d& out) const;
    void setFilterTemporarilyDisabled(bool disabled) { m_filterTemporarilyDisabled = disabled; }
    bool isFilterTemporarilyDisabled() const { return m_filterTemporarilyDisabled; }

    // Read-outs for the engine and tests.
    int32_t filterMeasurements() const { return m_filterMeasurements; }
    int32_t totalMeasurements() const { return m_totalMeasurements; }
    double firstFrameTime() const { return m_firstFrameTime; }
    double lastImpactTime() const { return m_lastImpactTime; }
    double floorOffset() const { return m_floorOffset; }
    double lastAppliedBiasTime() const { return m_lastAppliedBiasTime; }
    bool filterFeedingEnabled() const { return m_filterFeedingEnabled; }
    bool anchorValid() const { return m_anchorValid; }
    Pose3f anchorPose() const { return m_anchorPose; }
    const PoseHistory* orientationHistory() const { return m_orientationHistory.get(); }
    // The measurement noise scale at time t (impacts decaying towards noiseScale).
    double noiseScaleAt(double t) const;

    // Forwarded unchanged.
    void requestReset() override;
    bool trackImpl(DepthFrameData& depth, Pose3f& pose) override;
    void handleDeviceMotionEvent(const DeviceMotionEvent& event) override;
    bool wantsRelocalizationKeyframes() override;
    void setRelocalizationKeyframes(
        const std::shared_ptr<RelocalizationKeyframeSet>& keyframes) override;
    void setOptionModeA(int32_t mode) override;
    void setOptionModeB(int32_t mode) override;
    int32_t optionModeB() override;
    void setOptionFlagD(bool value) override;
    void setOptionFlagE(bool value) override;
    void setSynchronousImuIntake(bool synchronous) override;
    void configure(bool motionPrediction, bool velocityPrediction, int32_t imuMode,
                   bool imuDisabled, bool imuAvailable) override;
    void setOptionFlagA(bool value) override;
    void setInitialState(const ReferencedPose& state) override;
    void setInitialCameraPose(const Pose3f& pose, int32_t frameId) override;
    ReferencedPose initialCameraPose() override;
    void applyPoseSample(const ReferencedPose& sample, double time) override;
    void applyLoopClosure(double fromTime, double toTime, const ReferencedPose& pose) override;
    void setPoseAtTime(const Pose3f& pose, double time) override;
    bool isReadyToTrack() override;
    bool isImuFilterReady() override;
    bool imuStatistics(PoseHistoryStatistics& out) override;
    int32_t poseFrameId() override;
    bool gravityAt(float gravity[3], double time) override;
    bool deviceRotationAt(float rotation[9], double time) override;
    double lastDeviceMotionTime() override;
    void attitudeChange(Pose3f& change) override;
    bool predictedOrientationAt(float quaternion[4], double time) override;
    bool refineTrajectory() override;
    bool supportsTrajectoryRefinement() override;
    bool refinedPosesAt(const std::vector<double>& timestamps, bool flag,
                        std::vector<RefinedPose>& poses) override;
    bool correctRollingShutter(DepthFrameData& depth, DepthFrameData& target,
                               float thresholdPixels) override;
    bool providesWorldTransform() override;
    void worldTransform(Pose3f& transform) override;
    bool capabilityFlagC() override;
    void describeCapabilities(PreprocessorConfig& out) override;
    bool renderOptionFlag() override;

    // Forwarded after a local step.
    void clearStatus() override;
    void setGroundTruthSource(std::shared_ptr<GroundTruthSource> source) override;
    void clearMetrics(MetricsRegistry* registry) override;

    // Switched by filterTemporarilyDisabled.
    int32_t lastStatus() override;
    TrackerStatusDetails lastStatusDetails() override;
    bool stateForQuery(const StateQuery& query, StateQueryAnswer& answer) override;
    void lastFrameState(ReferencedPose& state, double* timestamp) override;

    // Own behaviour.
    void reset() override;
    void applyOptions(const OptionSet& options) override;
    TrackingReport trackingReport() override;
    bool processSample(const TrackerInputSample& sample) override;
    bool trackFrames(const DepthFrameData* depthPayload,
                     const std::shared_ptr<ColorFrameData>& colourFrame, Pose3f& pose) override;
    bool trackMultiCamera(const MultiCameraColorFrame& frames, Pose3f& pose) override;
    void feedMultiCameraWithPose(const MultiCameraColorFrame& frames, const Pose3f& pose) override;
    void feedFramesWithPose(const DepthFrameData* depthPayload,
                            const std::shared_ptr<ColorFrameData>& colourFrame,
                            const Pose3f& pose) override;
    void handleGyroscopeEvent(const KV::GyroscopeEvent& event) override;
    void handleAccelerometerEvent(const KV::AccelerometerEvent& event) override;
    bool estimatedGravity(float gravity[3]) override;
    void setOptionFlagB(bool value) override;
    bool enableOptionalFeature(bool enable) override;
    bool stateAtTime(ReferencedPose& state, double time, bool option,
                     PoseQueryStatus* extra) override;
    bool stateAtTimeExtended(ReferencedPose& state, double time, double secondTime, bool option,
                             PoseQueryStatus* extra, StateQueryAnswer* answer) override;

    // The names under which applyOptions finds the three run-time settings.
    static const char* const kVelocityMeasurementOption;
    static const char* const kPreviousPoseSigmaOption;
    static const char* const kPredictThroughGapsOption;
    // The metric series clearMetrics writes.
    static const char* const kCameraToImuMetric;
    static const char* const kCalibratedCameraToImuMetric;

private:
    // What the query threads read of the frame thread's results.
    struct Published {
        TrackerStatusDetails statusDetails;
        double floorOffset = 0.0;
        float alignmentRotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        double imuFromCameraInverse[4];
        Pose3f primaryExtrinsicInverse;
        Pose3f secondaryExtrinsicInverse;
        ReferencedPose lastFrameState;
        double lastFrameStateTime = NAN;
    };

    // Frame paths (TrackerWrapper.cpp).
    bool runPath(const TrackerInputSample& sample, Pose3f& pose);
    bool runInnerPath(const TrackerInputSample& sample, Pose3f& pose);
    bool postProcess(bool innerResult, const TrackerInputSample& sample, const Pose3f& previousOutput,
                     bool previousHeld, double previousOutputTime, Pose3f& pose);
    bool runPoseAtTimePath(const TrackerInputSample& sample, Pose3f& pose);
    void publishStatus();
    void setLastFrameState(const Pose3f& pose, const DepthFrameData* depth, double time);
    // Adds a pose to a history with the wrapper's frame id and extrinsic inverses; false (and the
    // history's derived data dropped) for a negative status.
    bool addPoseToHistory(PoseHistory& history, int32_t status, double time, const Pose3f& pose);
    void updateCameraToImu(int32_t cameraKind);
    void setExtrinsicInversesFromDepth(const DepthFrameData* depth);
    void extrinsicInverses(Pose3f& primary, Pose3f& secondary) const;
    bool historyQuery(const PoseHistory& history, double time, int32_t translationMode,
                      StateQueryAnswer& answer, const float* rotation, double raiseY);

    // Post-tracking filter (TrackerWrapperFilter.cpp).
    void buildFilters();
    void reinitialiseFilters();
    bool filterStep(bool innerResult, double t, bool knownPose, const Pose3f& previousOutput,
                    double previousOutputTime, Pose3f& pose);
    bool filterQuery(const StateQuery& query, const TrackerStatusDetails& details,
                     StateQueryAnswer& answer);
    std::shared_ptr<VisualInertialFilter> postFilter() const;
    std::shared_ptr<InertialSmoother> smoother() const;

    // Inertial-smoother mode (TrackerWrapperSmoother.cpp).
    void resetSmootherState();
    bool runSmootherPath(const TrackerInputSample& sample, Pose3f& pose);
    bool gravityMisalignment(const Pose3f& pose, double t, float axis[3], float& angle);
    bool alignInertialPose(double t);
    bool floorEstimate(const DepthFrameData* depth, const Pose3f& output, double& height);
    // Applies 2 % of the pending gravity correction to the alignment and to out.
    void smoothGravityAlignment(Pose3f& out, double t);
    bool smootherQuery(const StateQuery& query, double floorOffset, const float alignment[9],
                       StateQueryAnswer& answer);

    // Orientation hold (TrackerWrapperHold.cpp).
    void resetHoldAnchor();
    bool cameraOrientationAt(double t, float q[4]);
    bool holdDecision(bool result, double t, bool previousHeld, Pose3f& pose);
    bool holdStep(double t, Pose3f& pose);
    bool holdQuery(const StateQuery& query, const TrackerStatusDetails& details,
                   StateQueryAnswer& answer);

    std::unique_ptr<Tracker> m_inner;
    const TrackerWrapperOptions m_options;
    WrapperFilterFactory m_factory;
    SparseTrackerAccess* m_sparse = nullptr;     // the inner tracker, when it is the sparse one
    RgbdKeyframeTracking* m_keyframeTracking = nullptr; // the inner tracker, when it can

    // Run-time settings (applyOptions may change them from another thread).
    std::atomic<bool> m_useVelocityMeasurement;
    std::atomic<double> m_previousPoseSigma;
    std::atomic<bool> m_predictThroughGaps;

    std::atomic<int32_t> m_filterMeasurements{-1};
    std::atomic<int32_t> m_totalMeasurements{-1};
    int32_t m_framesWithoutMeasurement = 0;
    std::shared_ptr<VisualInertialFilter> m_postFilter;  // atomic access only
    std::shared_ptr<InertialSmoother> m_inertialSmoother; // atomic access only
    std::unique_ptr<FloorHeightFinder> m_floorFinder;
    std::atomic<bool> m_filterTemporarilyDisabled{false};
    std::atomic<bool> m_filterFeedingEnabled{true};
    std::atomic<double> m_lastImpactTime{NAN};
    // The time of the last sparse-tracker bias estimate applied to this wrapper's filter.
    double m_lastAppliedBiasTime = NAN;

    // Orientation hold.
    double m_anchorTime = NAN;
    Pose3f m_anchorPose;
    float m_anchorOrientation[4] = {NAN, NAN, NAN, NAN};
    std::unique_ptr<PoseHistory> m_orientationHistory;
    std::atomic<bool> m_anchorValid{false};
    std::atomic<bool> m_forceOrientationHold{false};

    // Inertial-smoother mode.
    Pose3f m_inertialPose;
    double m_floorOffset = 0.0;
    float m_alignmentQuaternion[4] = {0, 0, 0, 1};
    float m_alignmentRotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    float m_gravityAlignment[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Inertial pose per processed frame time, keyed by whole milliseconds.
    PoseByTimeTable m_keyframePoses;
    double m_floorTolerance = kInitialFloorTolerance;

    std::atomic<double> m_firstFrameTime{NAN};
    Pose3f m_lastOutputPose;
    double m_lastOutputTime = NAN;
    bool m_calibrationFlag = false;

    mutable std::mutex m_publishedMutex;
    Published m_published; // under m_publishedMutex
};

} // namespace bv
