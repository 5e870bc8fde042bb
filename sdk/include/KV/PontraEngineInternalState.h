#pragma once

// A snapshot of the tracking engine's internals for diagnostic views (KV::InternalStateRenderer):
// calibration estimates, tracking events and timings. A handle over one 1,232-byte record, the
// form in which the snapshot travels between processes byte for byte; copies copy the record.
// Values not known are NaN (ids −1). Rotations are column-major; poses are 3 × 3 rotations
// followed by the translation (metres).
//
// Record layout: bytes 0 to 1007 are the active tracker's status block (its fields below, the
// rest unused here; the engine fills inlierCount (the live frame's matches), keyframeCount (the
// sparse map's keyframes), trackingStrategy and worldFromColor from a tracker that reports them,
// the sparse tracker, and leaves every other field of the block unset); 1008 to 1095 the engine's timings (milliseconds); 1096 the sample time;
// 1104 to 1135 five status values of the engine core (widths 8, 8, 4, 8 and 4 bytes, placed at
// 1104, 1124, 1132, 1112 and 1120); 1136 the delta pose to the lighthouse world (12 doubles).

#include <KV/Export.h>

#include <cstddef>
#include <cstdint>
#include <limits>

namespace KV {

struct KV_EXPORT PontraEngineInternalState {
    static constexpr double kUnset = std::numeric_limits<double>::quiet_NaN();
    static constexpr float kUnsetF = std::numeric_limits<float>::quiet_NaN();
    static constexpr size_t kRecordBytes = 1232;
    static constexpr size_t kTrackerBlockBytes = 1008;

    // The record, field by field.
    struct Record {
        // The tracker's status block.
        double gyroTimeFromImage;             // seconds
        double liveImuFromCameraRotation[4];  // quaternion x, y, z, w
        double gyroScale[3];
        double saturationReferenceAngles[3];  // degrees
        double saturationAngles[3];           // degrees
        float referenceImuFromCamera[12];
        int32_t trackingStrategy;             // 1 ORB, 2 direct, 3 KLT
        double inlierCount;
        int64_t kltReferenceIds[2];
        double keyframeCount;                 // a whole number
        double bundleAdjustmentStamp;
        double stereoCheckPixelError;
        double stereoCheckPixelErrorReference;
        double stereoCheckAngleDeg;
        double stereoCheckScore;
        double stereoCheckCorrelationA;
        double stereoCheckCorrelationB;
        double liveStereoCalibration[3];      // NaN while off
        double worldFromColor[12];
        float translationPredictionError100ms[3]; // fractions
        uint8_t unusedTrackerBlock[1008 - 388];
        // The engine's timings.
        double trackingDurationMs;     // last frame-call duration
        double trackingPeriodMs;       // last interval between frame calls
        double eoeToStartTrackingMs;   // last end-of-exposure latency
        double predictionGapMs;        // last prediction value × 1000
        double predictionPeriodMs;     // last interval between predictions
        double gyroPeriodMs;           // mean interval between gyroscope events
        double gyroPeriodSecondaryMs;  // maximum interval between gyroscope events
        double accelPeriodMs;          // mean interval between accelerometer events
        double accelPeriodSecondaryMs; // maximum interval between accelerometer events
        double minPredictionMs;
        double maxPredictionMs;
        double sampleTime;             // seconds of the SDK clock
        double coreStatusValue1;
        double coreStatusValue4;
        float coreStatusValue5;
        uint8_t coreStatusValue2[8];   // a double, unaligned
        float coreStatusValue3;
        double deltaPoseWithLH[12];
    };

    PontraEngineInternalState();
    PontraEngineInternalState(const PontraEngineInternalState& other);
    PontraEngineInternalState& operator=(const PontraEngineInternalState& other);
    ~PontraEngineInternalState();

    // The 1,232 bytes.
    const uint8_t* data() const;
    uint8_t* data();
    Record& record() { return *m_record; }
    const Record& record() const { return *m_record; }

    double coreStatusValue2() const;
    void setCoreStatusValue2(double value);

    template <typename T>
    using Ref = T&;
#define KV_STATE_FIELD(type, name)                                                                                   \
    Ref<type> name() { return m_record->name; }                                                                      \
    Ref<const type> name() const { return m_record->name; }
    KV_STATE_FIELD(double, gyroTimeFromImage)
    KV_STATE_FIELD(double[4], liveImuFromCameraRotation)
    KV_STATE_FIELD(double[3], gyroScale)
    KV_STATE_FIELD(double[3], saturationReferenceAngles)
    KV_STATE_FIELD(double[3], saturationAngles)
    KV_STATE_FIELD(float[12], referenceImuFromCamera)
    KV_STATE_FIELD(int32_t, trackingStrategy)
    KV_STATE_FIELD(double, inlierCount)
    KV_STATE_FIELD(int64_t[2], kltReferenceIds)
    KV_STATE_FIELD(double, keyframeCount)
    KV_STATE_FIELD(double, bundleAdjustmentStamp)
    KV_STATE_FIELD(double, stereoCheckPixelError)
    KV_STATE_FIELD(double, stereoCheckPixelErrorReference)
    KV_STATE_FIELD(double, stereoCheckAngleDeg)
    KV_STATE_FIELD(double, stereoCheckScore)
    KV_STATE_FIELD(double, stereoCheckCorrelationA)
    KV_STATE_FIELD(double, stereoCheckCorrelationB)
    KV_STATE_FIELD(double[3], liveStereoCalibration)
    KV_STATE_FIELD(double[12], worldFromColor)
    KV_STATE_FIELD(float[3], translationPredictionError100ms)
    KV_STATE_FIELD(double, trackingDurationMs)
    KV_STATE_FIELD(double, trackingPeriodMs)
    KV_STATE_FIELD(double, eoeToStartTrackingMs)
    KV_STATE_FIELD(double, predictionGapMs)
    KV_STATE_FIELD(double, predictionPeriodMs)
    KV_STATE_FIELD(double, gyroPeriodMs)
    KV_STATE_FIELD(double, gyroPeriodSecondaryMs)
    KV_STATE_FIELD(double, accelPeriodMs)
    KV_STATE_FIELD(double, accelPeriodSecondaryMs)
    KV_STATE_FIELD(double, sampleTime)
    KV_STATE_FIELD(double[12], deltaPoseWithLH)
#undef KV_STATE_FIELD

private:
    Record* m_record;
};

static_assert(sizeof(PontraEngineInternalState::Record) == PontraEngineInternalState::kRecordBytes,
              "the internal-state record has 1,232 bytes");
static_assert(offsetof(PontraEngineInternalState::Record, unusedTrackerBlock) == 388 &&
                  offsetof(PontraEngineInternalState::Record, trackingDurationMs) == 1008 &&
                  offsetof(PontraEngineInternalState::Record, sampleTime) == 1096 &&
                  offsetof(PontraEngineInternalState::Record, coreStatusValue1) == 1104 &&
                  offsetof(PontraEngineInternalState::Record, coreStatusValue4) == 1112 &&
                  offsetof(PontraEngineInternalState::Record, coreStatusValue5) == 1120 &&
                  offsetof(PontraEngineInternalState::Record, coreStatusValue2) == 1124 &&
                  offsetof(PontraEngineInternalState::Record, coreStatusValue3) == 1132 &&
                  offsetof(PontraEngineInternalState::Record, deltaPoseWithLH) == 1136,
              "internal-state record offsets");

} // namespace KV
