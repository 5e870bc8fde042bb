#pragma once

// Learned depth from a remote multi-view stereo network. The source keeps a short history of
// the views it took in (every computeDepthFrameStep-th colour frame with its tracked pose).
// Once a view has enough later companions with a useful baseline, it sends the view (the
// reference) and its companions to the service and attaches the returned depth to the
// reference, filtered by visibility and speckle size. A view's depth is handed out after it was
// cross-checked against a later view with depth (and earlier ones), so it reaches the caller
// some frames after the view itself.
//
// Views leave the history when they grow older than historyMaxTimeSeconds or farther from the
// current pose than the distance and angle limits. Each view is sent as a reference at most once
// successfully and handed out at most once. A request that fails (no service, a damaged reply, a
// deadline) is logged and its view asked again at a later intake.
//
// Called on the engine's frame thread, one frame at a time; a request blocks it until the
// service (or the reply cache) answers, at most timeoutSeconds when that is set.

#include "inference/depth/LearnedDepthSource.h"
#include "inference/depth/MultiViewDepthSettings.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace bv {
namespace inference {

// One view of the history.
struct ViewRecord {
    // The view's colour frame (or its undistorted copy).
    std::shared_ptr<ColorFrameData> colour;
    // The tracked pose; its pose member may be refreshed from the tracker.
    ReferencedPose pose;
    // Inverse of pose.pose (as tracked, not converted to the colour camera).
    Pose3f inversePose;
    // The colour frame's mid-exposure time (seconds).
    double time = 0.0;
    // The learned depth; empty until computed.
    std::shared_ptr<DepthFrameData> depth;
    // Later views that passed the pairing test against this one.
    int32_t visibleCount = 0;
    // The depth was handed out.
    bool emitted = false;
};

class MultiViewDepthSource : public LearnedDepthSource
{
public:
    // Creates the dump folder when depthDumpPath is set (throws std::filesystem::filesystem_error
    // when it cannot be made, bv::exception when the path does not resolve).
    explicit MultiViewDepthSource(const MultiViewDepthSettings& settings);

    void processFrame(const std::shared_ptr<ColorFrameData>& colour, const ReferencedPose& pose,
                      std::vector<LearnedDepthResult>& results) override;

    const MultiViewDepthSettings& settings() const { return m_settings; }
    const std::vector<ViewRecord>& views() const { return m_views; }

    // Whether b may pair with a: the baseline of a⁻¹·b exceeds minBaseline (x and y only with
    // the 2-D check) and its rotation is below viewMaxAngleDegrees (both strictly).
    bool viewTest(const ViewRecord& a, const ViewRecord& b, float minBaseline) const;

    // Asks the service for the depth of the selection's first view (its companions follow) and
    // stores the filtered depth frame in it. Throws what the client throws.
    void requestDepth(const std::vector<size_t>& selection);
    // Cross-checks the depth of the selection's first view against the others (at least three
    // views; views without depth are passed over).
    void crossCheck(const std::vector<size_t>& selection);

private:
    bool isStale(const ViewRecord& view, double time, const Pose3f& colourPose) const;
    // The forward and backward companions of view i (step 6.4 of the intake); false when it
    // has too few forward ones.
    bool selectCompanions(size_t i, std::vector<size_t>& selection) const;
    // Companions of view i for its cross-check; false when no later view with depth pairs with it.
    bool selectCrossCheckViews(size_t i, std::vector<size_t>& selection) const;
    // Whether view j pairs with the reference and with every companion chosen so far.
    bool joins(size_t j, const std::vector<size_t>& selection) const;
    // The pose refresh from the tracker before a request.
    void refreshPoses(const std::vector<size_t>& selection);

    MultiViewDepthSettings m_settings;
    std::string m_dumpFolder;
    uint64_t m_frameCounter = 0;
    std::vector<ViewRecord> m_views;
};

} // namespace inference
} // namespace bv
