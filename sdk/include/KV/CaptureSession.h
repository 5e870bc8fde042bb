#pragma once

// The entry of the capture API. A client creates a session, sets a delegate, starts monitoring
// with its settings (which create the source: the live sensor or a recording played back) and
// starts streaming; from then on the delegate receives every sample of the source and the
// session's events. Delegate calls arrive on the library's threads (one for frames, one for IMU
// samples, and the source's own for events), never with a session lock held; a client that
// replaces or removes its delegate stops streaming first.

#include <KV/CaptureSessionSample.h>
#include <KV/CaptureSessionSettings.h>
#include <KV/Export.h>
#include <KV/Matrix4.h>

#include <cstdint>

namespace KV {

class CaptureSession;
struct PontraEngineInternalState;

// Receives a session's samples and events. Only the output of samples must be handled.
class KV_EXPORT CaptureSessionDelegate {
public:
    CaptureSessionDelegate() = default;
    // Copying a delegate copies nothing.
    CaptureSessionDelegate(const CaptureSessionDelegate&) {}
    CaptureSessionDelegate& operator=(const CaptureSessionDelegate&) { return *this; }
    virtual ~CaptureSessionDelegate();

    // The delegate must copy what it keeps: the sample lives for the call only (its frames and
    // events are shared handles, cheap to copy).
    virtual void captureSessionDidOutputSample(CaptureSession* session,
                                               const CaptureSessionSample& sample) = 0;
    // A colour frame handed on before the set it belongs to is complete.
    virtual void captureSessionDidOutputEarlySample(CaptureSession* session,
                                                    const CaptureSessionSample& sample);
    // A set that frame pairing gave up before it was complete.
    virtual void captureSessionDidDropPartiallySynchronizedSample(CaptureSession* session,
                                                                  const CaptureSessionSample& sample);
    virtual void captureSessionEventDidOccur(CaptureSession* session, CaptureSessionEventId event);
};

enum CaptureSessionProperty : int32_t {
    CaptureSessionPropertyNumerical = 0,
};

enum CaptureSessionUSBVersion : int32_t {
    CaptureSessionUSBVersionUnknown = 0,
    CaptureSessionUSBVersion2 = 2,
    CaptureSessionUSBVersion3 = 3,
};

enum KelvoraCoreCameraType : int32_t {
    KelvoraCoreCameraTypeUnknown = -1,
};

class KV_EXPORT CaptureSession {
public:
    struct That;

    CaptureSession();
    // Adopts the private state.
    explicit CaptureSession(That* that);
    // Stops the source and waits until it has stopped.
    ~CaptureSession();
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    // Null is accepted. Not to be changed while streaming.
    void setDelegate(CaptureSessionDelegate* delegate);

    // Copies the settings (with their texts), creates or reuses the source they name,
    // configures it and starts its initialisation in the background. False, with an error line,
    // when no delegate is set or the settings name no source that can be made (an unknown
    // source or playback mode, a playback without a recording, a source not available here).
    bool startMonitoring(const CaptureSessionSettings& settings);
    // Starts the source streaming; true when it streams or is starting. False (and the source
    // is let go) when it cannot start or there is none.
    bool startStreaming();
    // Stops the source and waits until it has stopped.
    void stopStreaming();

    const CaptureSessionSettings& settings() const;
    // The source's sensor information, or the defaults (serial "unknown").
    const CaptureSessionSensorInfo& sensorInfo() const;

    void setNumericalProperty(CaptureSessionProperty property, bool value);
    bool getNumericalProperty(CaptureSessionProperty property) const;

    // Camera controls and calibration, forwarded to the source. Without a source each logs an
    // error (the getters of exposure and gain excepted) and answers neutrally: NaN, identity
    // matrices, 0, false or null.
    void setVisibleCameraExposureAndGain(float exposure, float gain);
    void getVisibleCameraExposureAndGain(float* exposure, float* gain) const;
    void setInfraredCamerasExposureAndGain(float exposure, float gain);
    void getInfraredCamerasExposureAndGain(float* exposure, float* gain) const;
    Matrix4 getImuFromDepthExtrinsics() const;
    Matrix4 getImuFromVisibleExtrinsics() const;
    Matrix4 getImuScaleAccel() const;
    Matrix4 getImuScaleGyro() const;
    CaptureSessionUSBVersion USBVersion() const;
    KelvoraCoreCameraType getCameraType();
    // Seconds between the recording's clock and the system's; NaN without one.
    double getBvrFromSystemTimeOffset() const;
    bool rebootCaptureSource();
    void saveCurrentCalibration(const char* path);
    bool setCurrentCalibration(const char* path);
    void createCalibrationWithSLAMRefinement(const PontraEngineInternalState& state, const char* path);
    const Matrix4* getLighthouseStandingWorldFromRawAppWorld() const;

    // Writes the exposures and gains the source uses into the settings file (null without a
    // source); the infrared ones only when asked.
    void persistExposureAndGainSettings(bool includeInfrared);
    // Deletes the settings file.
    void clearSavedSettings();

    That* that() const { return m_that; }

private:
    That* m_that;
};

class KV_EXPORT CaptureSessionPrivate {
public:
    static bool openvrSupportEnabled();
};

} // namespace KV
