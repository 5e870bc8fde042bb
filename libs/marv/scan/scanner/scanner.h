#pragma once

// marv::Scanner: the thread object that owns one live scan: the current scan document, the
// grabbers it listens to, the scan settings, the scanning box and the pause switches. The
// controller drives it through the virtual operations below and hears from it through
// marv::ScannerController.

#include <marv/scan/scan.h>
#include <marv/scan/scanner/scanner_parameters.h>
#include <marv/sensors/grabber_set.h>

#include <ntk/thread/event_processing_block.h>
#include <ntk/thread/ptr.h>
#include <ntk/utils/parameter_set_manager.h>
#include <ntk/utils/progressive.h>

#include <QDir>

#include <atomic>
#include <mutex>

namespace marv {

class FrameVector;
class ScannerController;
class SensorPoses;

// Threads: the setters run on the controller's thread while the scan loop (run) runs on the
// scanner's own. The scan pointer, the box and the grabber set change under one mutex; the pause
// switches, the one-frame request and the unfinalized flag are atomic; the recording state has
// a mutex of its own. The scanner's parameter set is shared with its pipeline blocks.
class Scanner : public ntk::EventProcessingBlockInOwnThread,
                public ntk::ParameterSetManager,
                public ntk::Progressive
{
public:
    // Smart keyframes are at least this far apart (frame-index units), or kIntermittentColor-
    // KeyframeInterval once the sensor is seen to send colour only now and then.
    static constexpr int kKeyframeInterval = 500;
    static constexpr int kIntermittentColorKeyframeInterval = 200;

    explicit Scanner(const QString& name);
    ~Scanner() override;

    virtual int scannerId() const = 0;
    // Starts a new scan in `directory` (created anew): the scan gets a buffered on-disk sequence
    // in "images", the scanner id and, when the parameters name one, the settings of the scan
    // configuration file with its box. The controller is told.
    virtual void newScan(const QDir& directory);
    // Sensor settings this kind of scanner needs (near mode ...); nothing here.
    virtual void configureGrabbers() {}
    virtual void setScannerController(ScannerController* controller);
    ScannerController* scannerController() const;
    virtual void setGrabberSet(const ntk::Ptr<GrabberSet>& grabberSet);
    ntk::Ptr<GrabberSet> grabberSet() const;
    virtual ntk::Ptr<Scan> scan() const;
    // Replaces the current scan and writes the scanner id into it.
    virtual void setScan(const ntk::Ptr<Scan>& scan);
    // Stores the box in the scan (and its properties) and in the scanner, then resets.
    virtual void setBoundingBox(const BoundingBox& box);
    BoundingBox boundingBox() const;
    // The owned settings; changed only through setParameters (on the controller's thread).
    const ScannerParameters& parameters() const { return m_parameters; }
    // Copies the values; positive box sizes give a new box of those sizes around the same centre.
    virtual void setParameters(const ScannerParameters& parameters);
    // While capture is paused, vectors from the synchronizer are dropped. Resuming wakes the
    // grabbers while the scan loop runs (a loop that starts wakes them itself: a lock-step frame
    // asked for earlier would be spent before anything listens, or on a second preview).
    virtual void setCapturePaused(bool paused);
    bool isCapturePaused() const { return m_capturePaused.load(); }
    // While modelling is paused, frames are neither modelled nor recorded. Pausing makes the
    // scan's sequence finish its pending writes.
    virtual void setModelingPaused(bool paused);
    bool isModelingPaused() const { return m_modelingPaused.load(); }
    // Clears the scan's live state and the recording state.
    virtual void reset();
    virtual void finalizeModel() {}
    virtual bool hasUnfinalizedModel() const { return m_unfinalizedModel.load(); }
    virtual void requestModelerUpdate() {}

    // Lets exactly one frame vector through while capture is paused, and wakes the grabbers.
    void processOneFrame();

protected:
    // Recording into the current scan's sequence (scan loop thread).
    void recordFrames(const FrameVector& frames);
    void recordFramesWithPoses(const FrameVector& frames, const SensorPoses& poses);
    void recordFrameCopiesWithPoses(const FrameVector& frames, const SensorPoses& poses);
    void recordNow(const FrameVector& frames, const SensorPoses* poses);
    void recordSmartKeyframe(const FrameVector& frames, const SensorPoses* poses, bool force, bool secondForce);
    // The current scan's sequence; null without a scan.
    ntk::Ptr<RgbdSequence> sequence() const;

    // The owned settings, for the scene presets that fill in unset values (controller's thread).
    ScannerParameters& mutableParameters() { return m_parameters; }

    ScannerParameters::FeedbackMode feedbackMode() const { return m_feedbackMode.load(); }
    ScannerParameters::RecordingMode recordingMode() const { return m_recordingMode.load(); }
    // At least 1.
    int frameSubsampling() const { return m_frameSubsampling.load(); }

    std::atomic<bool> m_capturePaused{false};
    std::atomic<bool> m_modelingPaused{true};
    std::atomic<bool> m_processOneFrameRequested{false};
    std::atomic<bool> m_unfinalizedModel{false};

private:
    mutable std::mutex m_stateMutex; // m_scan, m_boundingBox, m_grabberSet
    ntk::Ptr<Scan> m_scan;
    BoundingBox m_boundingBox;
    ntk::Ptr<GrabberSet> m_grabberSet;
    std::atomic<ScannerController*> m_controller{nullptr};

    ScannerParameters m_parameters;
    std::atomic<ScannerParameters::FeedbackMode> m_feedbackMode;
    std::atomic<ScannerParameters::RecordingMode> m_recordingMode;
    std::atomic<int> m_frameSubsampling{1};

    std::mutex m_recordMutex; // the three values below
    int m_lastRecordedIndex = 0;
    int m_lastRecordedPosedIndex = 0;
    int m_keyframeInterval = kKeyframeInterval;
};

} // namespace marv
