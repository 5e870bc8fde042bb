#pragma once

// marv::GenericSLAMScanner: the scanner that scans. It owns the four pipeline stage threads
// (frame synchronizer, RGB-D processor, SLAM modeler, mesh generator), routes every payload from
// stage to stage in its scan loop, records frames and poses into the scan and reports each change
// to the controller as a marv::ScanUpdate.

#include <marv/scan/scanner/color_keyframe_requester.h>
#include <marv/scan/scanner/frame_synchronizer_block.h>
#include <marv/scan/scanner/mesh_generator_block.h>
#include <marv/scan/scanner/rgbd_processor_block.h>
#include <marv/scan/scanner/scanner.h>
#include <marv/scan/scanner/slam_modeler_block.h>

#include <deque>

namespace marv {

class IncrementalReconstructor;

// The road of a frame: grabbers, synchronizer, scanner, processor, scanner, then the SLAM block
// while modelling runs, or the mesh generator (a point preview) while modelling is paused and the
// scan holds no recorded frame; then the scanner, which updates the scan and tells the
// controller. The blocks never listen to each other. Frames that arrive while the scanner has no
// scan are dropped.
class GenericSLAMScanner : public Scanner
{
public:
    // Frame-rate lines are logged on every this many forwarded vectors while modelling runs.
    static constexpr int kRateLogInterval = 90;
    // While recording, lock-step grabbers are asked for a frame again after this long without
    // any event, with no frame anywhere on the road (grabbed, in the processor, being modelled or
    // held back) and capture and modelling on: a frame lost on its way (dropped by the
    // synchronizer, or a request the grabber spent without a frame) would otherwise leave the
    // recording waiting for ever. Only that quiet time counts: time spent paused or with a frame
    // in a stage does not, nor a request the grabber has not taken up yet. A frame being
    // processed or modelled is never joined by another, however long it takes. Far longer than a
    // loaded machine takes to read a frame: a grabber asked twice reads ahead, and a frame it
    // reads before the synchronizer copied the previous one takes that one's place.
    static constexpr int kLockStepRearmMsecs = 5000;

    explicit GenericSLAMScanner(const QString& name);
    // Stops the scan loop (which stops the blocks) when it still runs.
    ~GenericSLAMScanner() override;

    int scannerId() const override { return ScannerParameters::InvalidScannerId; }
    void setBoundingBox(const BoundingBox& box) override;
    // Remembers the pause switch, resets the scan's live state and the recording state, queues a
    // reset of the reconstructor (without waiting) and forgets the colour keyframe places.
    void reset() override;
    // Blocks until the SLAM block has computed and broadcast the final model (at once when its
    // thread does not run); the scan loop then saves it into the scan.
    void finalizeModel() override;
    void requestModelerUpdate() override;

    // Gives the reconstructor the current scan and box and hands it to the SLAM block.
    void setReconstructor(const ntk::Ptr<IncrementalReconstructor>& reconstructor);
    // The scan loop's quiet time before it asks lock-step grabbers again (kLockStepRearmMsecs by
    // default); set before the loop starts.
    void setLockStepRearmMsecs(int msecs) { m_lockStepRearmMsecs = msecs; }

    RGBDProcessorBlock& processorBlock() { return m_processorBlock; }
    SLAModelerBlock& slamBlock() { return m_slamBlock; }
    FrameSynchronizerBlock& synchronizerBlock() { return m_synchronizerBlock; }
    MeshGeneratorBlock& meshGeneratorBlock() { return m_meshGeneratorBlock; }
    ColorKeyframeRequester& colorKeyframeRequester() { return m_requester; }

protected:
    void run() override;

    // The scan loop's handling of each sender's payload, on the scanner thread.
    void onSynchronizedFrames(const ntk::Ptr<FrameVector>& frames);
    void onProcessedFrames(const ntk::Ptr<FrameVector>& frames);
    // A marv::SLAModelerUpdate, or the empty answer to a step that used no frame. Only the answer
    // to a vector (an update with its frames, the empty answer, or a later update that names the
    // vector sent as answered when the answer itself was replaced in the queue) asks the grabbers
    // for the next frame: a lock-step grabber asked on a mesh update as well would put a second frame on the
    // road, which the newest-wins queues of the blocks then drop, or spend a frame on the preview.
    void onModelerEvent(const ntk::Ptr<ntk::EventData>& data);
    void onPreview(const ntk::Ptr<ntk::EventData>& data);

private:
    void startRun();
    void finishRun();
    void report(const ntk::Ptr<ScanUpdate>& update);
    // True when the grabbers deliver frames in lock-step (scan loop).
    bool isLockStep() const;
    // A frame left the road (answered, or done without modelling): held-back vectors go on, in
    // order, until one is on the road. True when one is, or when the sensor was asked for the
    // next frame (the last held one was skipped by the subsampling).
    bool admitHeldFrames();
    void handleProcessedFrames(const ntk::Ptr<FrameVector>& frames);

    RGBDProcessorBlock m_processorBlock;
    SLAModelerBlock m_slamBlock;
    FrameSynchronizerBlock m_synchronizerBlock;
    MeshGeneratorBlock m_meshGeneratorBlock;
    ColorKeyframeRequester m_requester;

    // Scan loop only: vectors forwarded to the processor in this run.
    int m_forwardedVectors = 0;
    // Scan loop only: vectors met while modelling, of which one in frameSubsampling() is kept.
    int m_modelledCandidates = 0;
    // Scan loop only: a vector went to the SLAM block, whose answer has not come yet.
    bool m_modelling = false;
    // Scan loop only: the newest vector sent to the SLAM block.
    ntk::Ptr<FrameVector> m_sentToModelling;
    // Scan loop only: a vector went to the processor, which has not handed it back yet.
    bool m_processing = false;
    // Scan loop only: in lock-step, vectors that arrived while another was on the road (a sensor
    // asked twice), in arrival order. Each goes on once the road is free: a stage's queue keeps
    // only its newest entry, so a second vector would replace the first and its frame would be
    // lost for good.
    std::deque<ntk::Ptr<FrameVector>> m_heldVectors;
    bool m_admitting = false;            // scan loop only: within admitHeldFrames
    bool m_skippedWhileAdmitting = false; // scan loop only
    int m_lockStepRearmMsecs = kLockStepRearmMsecs;
};

} // namespace marv
