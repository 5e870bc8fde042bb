/*
 * Chooses which frames a window solve optimises and which it holds fixed. selectLocalBaWindow
 * drives the steps in a set order: collectWindowFrames fills the window by selection kind, the
 * chains' smallest last frame may leave it, and collectFixedFrames then gathers neighbours of what
 * remains. The helpers work on the caller's lists, so window and fixed carry the state from step
 * to step. The order matters because the neighbours are derived from the window as it stands after
 * the removal.
 */
#include "slam/window/WindowFrameSelection.h"

#include "slam/records/SparseConfig.h"

#include <algorithm>
#include <unordered_set>

namespace bv {
namespace slam {

namespace {

using FrameIdSet = std::unordered_set<FrameId, FrameIdHash>;

// The camera setup whose covisibility window reads the second table.
constexpr int32_t kSecondTableSetup = 2;
constexpr int32_t kFirstTable = 0;
constexpr int32_t kSecondTable = 1;

// Clamps before the cast to size_t, where -1 would turn into a huge count; a windowSize of 0 makes
// the covisibility window ask for countOf(-1) = 0 frames.
size_t countOf(int32_t n) { return n > 0 ? static_cast<size_t>(n) : 0; }

bool contains(const std::vector<FrameId>& list, const FrameId& id)
{
    return std::find(list.begin(), list.end(), id) != list.end();
}

void collectCovisibilityWindow(const SparseConfig& config,
                               const WindowSelectionSettings& settings, const World& world,
                               const FrameId& anchorRequest, std::vector<FrameId>& window,
                               FrameId& anchor)
{
    anchor = anchorRequest;
    if (!anchor.isValid()) {
        const std::shared_ptr<Frame> keyframe = world.findFrame(world.lastKeyframeId);
        if (!keyframe)
            return;
        anchor = keyframe->id;
    }
    const uint32_t minimum = static_cast<uint32_t>(std::max(settings.minimumCovisibility, 0));
    const int32_t table = windowCovisibilityTable(config.cameraSetup());
    world.observationIndex.bestCovisibleFrames(table, anchor, countOf(settings.windowSize - 1),
                                               minimum, window);
    // The anchor goes last, in the place that windowSize - 1 left free: size 8 asks for 7
    // neighbours.
    window.push_back(anchor);
}

void collectChainTimeWindow(const WindowSelectionSettings& settings, const World& world,
                            std::vector<FrameId>& window, std::vector<FrameId>& fixed,
                            FrameId& anchor)
{
    anchor = FrameId();
    std::vector<World::SessionId> keys;
    // Null chains are dropped here, which is what allows the walk below to dereference each chain
    // unchecked.
    for (const auto& entry : world.imuChains)
        if (entry.second)
            keys.push_back(entry.first);
    std::sort(keys.begin(), keys.end());

    const size_t size = countOf(settings.windowSize);
    bool full = false;
    // With size 3 and one chain whose intervals start at f1 to f5, the walk takes f5, f4 and f3,
    // then fixes f2 and stops.
    for (auto key = keys.rbegin(); key != keys.rend() && !full; ++key) {
        const ImuIntervalChain& chain = *world.imuChains.at(*key);
        const ImuIntervalChain::IntervalList& intervals = chain.intervals();
        for (auto interval = intervals.rbegin(); interval != intervals.rend(); ++interval) {
            if (!*interval)
                continue;
            const FrameId first = (*interval)->frameIds().first;
            if (!first.isValid())
                continue;
            if (!anchor.isValid())
                anchor = first;
            // The frame that would make the window outgrow its size bounds it as the fixed frame
            // instead; a frame is never both optimised and held.
            if (window.size() >= size) {
                fixed.push_back(first);
                full = true;
                break;
            }
            window.push_back(first);
        }
        // An interval adds only its first frame, so a chain's end frame has to be added
        // separately; a lone chain counts as the last visited and its end stays out.
        const bool lastVisited = std::next(key) == keys.rend();
        if (!full && !lastVisited && chain.newestFrameId().isValid())
            window.push_back(chain.newestFrameId());
    }
    // No frame is fixed yet when the chains ran out before the window outgrew its size. The id
    // chosen here may also be in the window; selectLocalBaWindow removes it there when
    // smallestChainEndLeaves is set.
    if (fixed.empty()) {
        const FrameId smallestLast = minImuChainLastFrameId(world);
        if (smallestLast.isValid())
            fixed.push_back(smallestLast);
    }
}

// The anchor's covisible frames over the window's entries from the end backwards.
void tradeForCovisibleFrames(const WindowSelectionSettings& settings, const World& world,
                             const FrameId& anchor, std::vector<FrameId>& window,
                             const std::vector<FrameId>& fixed)
{
    std::vector<FrameId> covisible;
    const uint32_t minimum = static_cast<uint32_t>(std::max(settings.minimumCovisibility, 0));
    world.observationIndex.bestCovisibleFrames(kFirstTable, anchor,
                                               countOf(settings.windowSize / 2), minimum,
                                               covisible);
    // next counts down from the end: for window {f9, f8, f7, f6} and covisible {f8, f2}, f8 is
    // passed over and f2 replaces f6. The window's length does not change.
    size_t next = window.size();
    for (const FrameId& id : covisible) {
        if (next == 0)
            break;
        if (contains(window, id) || contains(fixed, id))
            continue;
        window[--next] = id;
    }
}

// Appends to fixed the ids new to seen.
void addNewFrames(const std::vector<FrameId>& ids, FrameIdSet& seen, std::vector<FrameId>& fixed)
{
    for (const FrameId& id : ids)
        if (seen.insert(id).second)
            fixed.push_back(id);
}

} // namespace

int32_t windowCovisibilityTable(int32_t cameraSetup)
{
    return cameraSetup == kSecondTableSetup ? kSecondTable : kFirstTable;
}

void collectWindowFrames(const SparseConfig& config, const WindowSelectionSettings& settings,
                         const World& world, const FrameId& anchorRequest,
                         std::vector<FrameId>& window, std::vector<FrameId>& fixed,
                         FrameId& anchor)
{
    switch (settings.selectionKind) {
    case WindowSelectionSettings::kCovisibilityWindow:
        collectCovisibilityWindow(config, settings, world, anchorRequest, window, anchor);
        break;
    case WindowSelectionSettings::kChainTimeWindow:
        collectChainTimeWindow(settings, world, window, fixed, anchor);
        break;
    case WindowSelectionSettings::kChainTimeCovisibleWindow:
        collectChainTimeWindow(settings, world, window, fixed, anchor);
        if (anchor.isValid())
            tradeForCovisibleFrames(settings, world, anchor, window, fixed);
        break;
    default:
        anchor = FrameId();
        break;
    }
}

void collectFixedFrames(const WindowSelectionSettings& settings, const World& world,
                        const std::vector<FrameId>& window, std::vector<FrameId>& fixed)
{
    // Seeding with both lists keeps window frames out of fixed and avoids repeating frames that
    // the time walk already fixed.
    FrameIdSet seen(window.begin(), window.end());
    seen.insert(fixed.begin(), fixed.end());
    std::vector<FrameId> linked;
    for (const FrameId& id : window) {
        world.observationIndex.neighbourFrames(kFirstTable, id, linked);
        addNewFrames(linked, seen, fixed);
        if (settings.fixLandmarkSharingFrames)
            addNewFrames(world.framesObservingSameLandmarks(id), seen, fixed);
    }
}

bool selectLocalBaWindow(const SparseConfig& config, const WindowSelectionSettings& settings,
                         const World& world, const FrameId& anchorRequest,
                         std::vector<FrameId>& window, std::vector<FrameId>& fixed,
                         FrameId& anchor)
{
    window.clear();
    fixed.clear();
    collectWindowFrames(config, settings, world, anchorRequest, window, fixed, anchor);

    // This comes before the neighbour search, so the frame that leaves is no longer counted as a
    // window frame there and can come back as a fixed one.
    if (settings.smallestChainEndLeaves) {
        const FrameId smallestLast = minImuChainLastFrameId(world);
        window.erase(std::remove(window.begin(), window.end(), smallestLast), window.end());
    }
    if (window.empty())
        return false;

    collectFixedFrames(settings, world, window, fixed);
    if (fixed.empty()) {
        // One held frame is needed, or the whole window could shift freely without changing
        // relative errors. The id is copied before erase invalidates the iterator; a window of one
        // frame ends empty and gives false.
        const auto smallest = std::min_element(window.begin(), window.end());
        fixed.push_back(*smallest);
        window.erase(smallest);
    }
    return !window.empty();
}

} // namespace slam
} // namespace bv
