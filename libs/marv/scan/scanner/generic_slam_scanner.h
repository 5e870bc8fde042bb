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
    // While recording, grabbers are asked for a frame again after this long without any event and
    // with no frame being modelled: a lock-step grabber whose frame was lost on its way (dropped
    // by the synchronizer, or never delivered) would otherwise wait for its request for ever. A
    // frame that is being modelled is never joined by another, however long it takes. A frame
    // still in the image processor is given kLockStepProcessingRearmMsecs, far more than a loaded
    // machine takes: a second frame beside it would take its place in the processor's queue, and
    // the lock-step recording would lose a frame.
    static constexpr int kLockStepRearmMsecs = 1000;
    static constexpr int kLockStepProcessingRearmMsecs = 60000;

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
};

} // namespace marv
