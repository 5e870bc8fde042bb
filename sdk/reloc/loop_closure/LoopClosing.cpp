// Loop closing: verified loops become loop edges, the trackers hear of them, the pose graph is
// optimised and everything placed by keyframe poses follows the correction.
#include "reloc/loop_closure/LoopDetector.h"

#include "base/Log.h"
#include "base/visual/VisualLogger.h"
#include "frames/depth/DepthFrameData.h"
#include "reloc/keyframes/KeyframeIndex.h"
#include "reloc/loop_closure/LoopClosureKeyframe.h"
#include "reloc/loop_closure/PoseGraph.h"
#include "render/scene/SharedMapMesh.h"

#include <algorithm>
#include <utility>

namespace {

constexpr const char* kFeedbackKey = "uplinkFeedback";
constexpr const char* kClosingText = "Closing the loop...";
// Verbosity from which closing is shown.
constexpr int kClosingVerbosity = 1;
// Loop edges are weighed as the consecutive ones.
constexpr int32_t kLoopEdgeWeightClass = 0;

void showFeedback(const char* text)
{
    bv::VisualLogger& logger = bv::VisualLogger::instance();
    if (logger.verbosity() >= kClosingVerbosity)
        logger.logValue(text, kFeedbackKey, kFeedbackKey);
}

} // namespace

void LoopDetector::closePendingLoops()
{
    // Both lists are emptied into a local one under the lock, and the work goes on without it:
    // closeLoops takes m_mutex again for each loop, and a std::mutex locked twice by one thread
    // deadlocks.
    std::vector<LoopCandidate> list;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        list = std::move(m_loopCandidates);
        // mergeCandidate removes duplicates within one list only, so a pair found in both lists is
        // handed on twice.
        list.insert(list.end(), m_nearLoops.begin(), m_nearLoops.end());
        // A moved-from vector has no guaranteed content; clear() makes it surely empty.
        m_loopCandidates.clear();
        m_nearLoops.clear();
    }
    if (list.empty())
        return;
    m_closer.setClosing(true);
    // A loop added to either list from here on is not in the local copy and stays for the next
    // call.
    waitForMatching();
    closeLoops(list);
    // finishLoopClosure has cleared the flag on the full path; this call covers closeLoops
    // returning early for want of a pose graph.
    m_closer.setClosing(false);
}

void LoopDetector::closeLoops(const std::vector<LoopCandidate>& list)
{
    PoseGraph* graph = m_closer.poseGraph();
    if (list.empty() || !graph)
        return;
    showFeedback(kClosingText);
    LoopCloserHost& host = m_closer.host();
    size_t added = 0;
    for (const LoopCandidate& loop : list) {
        if (!loop.first || !loop.second || loop.relativePose.hasNaN())
            continue;
        ++added;
        graph->addEdge(PoseGraph::kLoopClosureEdge, *loop.first, *loop.second, loop.relativePose, kLoopEdgeWeightClass);
        DepthImageMetadata metadata;
        bool hasMetadata = false;
        {
            // The detector's mutex is taken before the keyframe's lock; code that needs both must
            // keep this order. The metadata is copied out so that neither is held during the calls
            // to the host.
            std::lock_guard<std::mutex> lock(m_mutex);
            std::lock_guard<std::mutex> keyframeLock(loop.first->lock);
            if (!loop.first->posedFrames.empty() && loop.first->posedFrames.front().depthFrame) {
                metadata = loop.first->posedFrames.front().depthFrame->metadata;
                hasMetadata = true;
            }
        }
        TrackedPose relative;
        if (hasMetadata) {
            relative = bv::makeReferencedPose(loop.relativePose, host.trackerPoseFrameKind(), metadata);
        } else {
            // Without a depth frame there is no metadata to refer to: the pose goes out as
            // measured, with only its frame kind set.
            relative.pose = loop.relativePose;
            relative.frameId = host.trackerPoseFrameKind();
        }
        host.addLoopConstraint(loop.first->timestamp, loop.second->timestamp, relative);
    }
    // One line per closing, so that a caller sees from the log when loops close and how many
    // the map holds.
    if (added > 0) {
        const auto& edges = graph->edges();
        // Counts the loop edges of the whole graph, earlier closings included, so the figure can
        // exceed `added`.
        const auto loopEdges = std::count_if(edges.begin(), edges.end(), [](const PoseGraph::Edge& e) {
            return e.type == PoseGraph::kLoopClosureEdge;
        });
        BV_LOG_INFO("Loop closer: %zu loops closed, %zu loop edges among %zu keyframes", added, size_t(loopEdges),
                    graph->keyframes().size());
    }
    // Reached even when every entry was skipped above, so the graph is optimised in that case too.
    finishLoopClosure();
}

void LoopDetector::finishLoopClosure()
{
    PoseGraph* graph = m_closer.poseGraph();
    if (!graph)
        return;
    m_closer.setClosing(true);
    graph->optimize();
    // Whoever holds a keyframe mesh (a reader of the old poses) lets go first.
    for (const auto& keyframe : graph->keyframes()) {
        // The guard lives only for this statement: it waits for the present holder and lets go at
        // once, without keeping later readers out.
        if (keyframe->mesh)
            std::lock_guard<std::recursive_mutex> wait(keyframe->mesh->lock);
    }
    m_closer.updateIndexedFramePoses();
    m_closer.rebuildKeyframePools();
    m_closer.updateActiveSet(nullptr);
    m_closer.updateCandidateLists();
    if (LoopCloser::GlobalModel* model = m_closer.globalModel())
        if (model->mesh)
            LoopCloser::uploadMesh(*model->mesh, m_closer.modelRenderer(), m_closer.modelContext());
    showFeedback("");
    // The host is told after the poses, pools and lists above have been brought up to date, and
    // while the closing flag is still set.
    m_closer.host().onPoseGraphUpdated(*graph);
    m_closer.setClosing(false);
}
