#pragma once

// The small value records of a SLAM frame and its camera records: IMU biases, the motion that came
// with the input, the estimate block, the auxiliary record, stored extrinsics, line-segment depths
// and the point and line feature slots. Unset floating values are NaN, identifiers -1.

#include "base/geometry/Pose3.h"
#include "features/lines/ImageLineSegment.h"
#include "slam/records/FrameId.h"
#include "slam/records/OwnedMatrix.h"

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace bv {

// True when any of the three values is NaN.
bool hasNaN3d(const double v[3]);

namespace slam {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

using Vector3 = std::array<double, 3>;
inline constexpr Vector3 kNaNVector3 = {kNaN, kNaN, kNaN};

// Gyroscope bias (rad/s), accelerometer bias (m/s²) and gravity vector (m/s²), xyz each.
struct ImuBiases {
    Vector3 gyroBias = kNaNVector3;
    Vector3 accelBias = kNaNVector3;
    Vector3 gravity = kNaNVector3;

    // True when the x components of the three vectors are set (the others are not tested).
    bool isValid() const;
};

// The timestamp, pose and velocities that came with the frame's input.
struct InputMotion {
    double timestamp = kNaN; // seconds
    Pose3d pose;
    Vector3 linearVelocity = kNaNVector3;
    Vector3 angularVelocity = kNaNVector3;
};

// A small per-frame record kept and saved with the frame (20 bytes as stored).
struct AuxRecord {
    float values[3] = {kNaNf, kNaNf, kNaNf};
    int32_t index = -1;
    float value = kNaNf;
};

// Stored extrinsics: translation then quaternion (tx, ty, tz, qx, qy, qz, qw).
using StoredExtrinsics = std::array<float, 7>;
inline constexpr StoredExtrinsics kNaNExtrinsics = {kNaNf, kNaNf, kNaNf, kNaNf,
                                                     kNaNf, kNaNf, kNaNf};

// Depths (metres) at a segment's start and end point, NaN where none.
struct DepthPair {
    double start = kNaN;
    double end = kNaN;
};

// Estimates the back end keeps per frame; their roles belong to the stages that write them.
struct EstimateBlock {
    double values[9] = {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
    std::array<double, 36> blockA;
    std::array<double, 9> blockB;
    std::array<double, 36> blockC;
    int64_t id = -1;
    int32_t indexA = -1;
    OwnedMatrix matrixA;
    uint8_t flags[2] = {0, 0};
    int32_t indexB = -1;
    OwnedMatrix matrixB;
    OwnedMatrix matrixC;
    int32_t indexC = -1;

    EstimateBlock();
};

// The change listeners of a frame's features: one registry is shared by the point and line
// features a component registers with. A point change runs the point listeners, a line change
// the line listeners, each in list order with the feature's FeatureRef and the registry's FrameId.
struct FeatureListenerList {
    using Listener = std::function<void(const FeatureRef&, const FrameId&)>;

    std::vector<Listener> pointListeners;
    std::vector<Listener> lineListeners;
    FrameId frameId; // passed to every call

    // Calls every point (line) listener with ref and frameId; an entry without a target throws
    // std::bad_function_call after the entries before it have run, and a listener's own
    // exception propagates.
    void notifyPoint(const FeatureRef& ref) const;
    void notifyLine(const FeatureRef& ref) const;
};

// The 96-byte descriptor record of the 2-D line segment a line feature was made from.
using LineDescriptor = std::array<uint8_t, 96>;

// One point feature slot of a frame: a map point anchored in it. Copies share the listener list.
struct PointFeature {
    uint8_t flag = 0;
    std::array<uint8_t, 32> descriptor{};
    Vector3 values = kNaNVector3;
    double valueA = kNaN;
    double valueB = kNaN;
    int32_t projectedCount = 0; // times projected into a live frame for patch tracking
    int32_t trackedCount = 0;   // times that tracking succeeded
    int32_t counterC = 0;       // times the window optimiser wrote the point back
    FeatureRef ref; // the slot's own handle

    const Vector3& position() const { return m_position; }
    // Sets the point (body coordinates of the frame, metres) and notifies the listeners.
    void setPosition(const Vector3& position);
    // Sets the point without notifying (readers of stored features).
    void assignPosition(const Vector3& position) { m_position = position; }
    // Runs the registry's point listeners, when there is a registry, with ref.
    void notifyChanged() const;

private:
    Vector3 m_position = kNaNVector3; // body coordinates of the frame, metres

public:
    std::shared_ptr<FeatureListenerList> listeners;
};

// One line feature slot of a frame: a 3-D segment anchored in it. Copies share the listener
// list and copy the sample points.
struct LineFeature {
    static constexpr double kUnsetParameter = 3.4028234663852886e38; // largest float

    int32_t kind = 0;
    LineDescriptor descriptor{};
    int32_t valueA = 0;
    int32_t valueB = 0;
    bool extentRefined = false; // endpoints re-fitted to all the line's observations
    bool flagB = false;
    FeatureRef ref;

    LineFeature() = default;
    // A new line: kind, handle, endpoints (body coordinates) and the segment's descriptor (zero
    // bytes when null); the counters 0, both flags false, both segment parameters unset, no
    // listeners and no sample points.
    LineFeature(int32_t kind, const FeatureRef& ref, const Vector3& start, const Vector3& end,
                const LineDescriptor* descriptor);

    const Vector3& start() const { return m_start; }
    const Vector3& end() const { return m_end; }
    Vector3& start() { return m_start; }
    Vector3& end() { return m_end; }
    // Sets both endpoints (body coordinates, metres) and notifies the listeners.
    void setEndpoints(const Vector3& start, const Vector3& end);
    const double* segmentParameters() const { return m_segmentParameters; }
    // Sets both segment parameters and notifies the listeners.
    void setSegmentParameters(double first, double second);
    // Setters without notification (readers of stored features).
    void assignSegmentParameters(double first, double second)
    {
        m_segmentParameters[0] = first;
        m_segmentParameters[1] = second;
    }
    void assignEndpoints(const Vector3& start, const Vector3& end)
    {
        m_start = start;
        m_end = end;
    }
    size_t samplePointCount() const { return samplePoints.size(); }
    // Runs the registry's line listeners, when there is a registry, with ref.
    void notifyChanged() const;

private:
    Vector3 m_start = kNaNVector3; // body coordinates, metres
    Vector3 m_end = kNaNVector3;
    double m_segmentParameters[2] = {kUnsetParameter, kUnsetParameter};

public:
    std::shared_ptr<FeatureListenerList> listeners;
    std::vector<Vector3> samplePoints; // up to 15 points along the line, body coordinates

    static constexpr size_t kMaxSamplePoints = 15;
    static constexpr float kMinSampleSpacing = 0.02f; // metres

    // True when the line has no sample point or every stored one lies at least 0.02 m away
    // (distance compared in single precision).
    bool isNewSamplePoint(const Vector3& point) const;
    // Appends the point while fewer than kMaxSamplePoints are stored; ignored otherwise.
    void addSamplePoint(const Vector3& point);
};

} // namespace slam
} // namespace bv
