#pragma once

// Which frames a window problem of the sliding-window optimiser works on: the window (the frames
// whose states are optimised), the fixed frames (neighbours that take part with their states
// held) and the anchor the window is built around. The window is either the covisibility
// neighbourhood of a keyframe or a time window walked back along the IMU interval chains.
// Runs on the World's queue and only reads the World.

#include "slam/world/World.h"

#include <cstdint>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

// How the window optimiser wants its window chosen (set by the optimiser).
struct WindowSelectionSettings {
    // Covisibility neighbourhood of the anchor in the table of ObservationIndex::table(camera).
    static constexpr int32_t kCovisibilityWindow = 0;
    // The newest frames of the IMU interval chains, newest session first.
    static constexpr int32_t kChainTimeWindow = 1;
    // The time window with its oldest entries traded for the anchor's covisible frames.
    static constexpr int32_t kChainTimeCovisibleWindow = 2;

    int32_t windowSize = 0; // the most frames the window holds
    int32_t selectionKind = kCovisibilityWindow;
    int32_t minimumCovisibility = 0; // landmarks a covisible frame shares with the anchor, at least
    // Also fixes every frame that observes a landmark of a window frame.
    bool fixLandmarkSharingFrames = false;
    // The IMU chains' smallest last frame (minImuChainLastFrameId, the newest keyframe of a
    // single session) leaves the window, so that the window's gauge rests on it.
    bool smallestChainEndLeaves = true;
};

// The covisibility table a covisibility window reads for a camera setup: 1 for setup 2, else 0.
int32_t windowCovisibilityTable(int32_t cameraSetup);

// Selects the window, its fixed frames and its anchor: collectWindowFrames, then, with
// smallestChainEndLeaves, every occurrence of the IMU chains' smallest last frame
// (minImuChainLastFrameId) leaves the window, then collectFixedFrames; without a fixed frame the
// smallest window frame becomes the fixed one. False when the window comes out empty (no window
// problem can be built). anchorRequest is the anchor of a covisibility window (the map's current
// keyframe when invalid). The camera setup comes from config.cameraSetup().
bool selectLocalBaWindow(const SparseConfig& config, const WindowSelectionSettings& settings,
                         const World& world, const FrameId& anchorRequest,
                         std::vector<FrameId>& window, std::vector<FrameId>& fixed,
                         FrameId& anchor);

// The window by selection kind, appended to window and fixed:
//  - covisibility window: up to windowSize − 1 frames covisible with the anchor, then the anchor;
//    nothing when there is no anchor (invalid request and no current keyframe the World holds);
//  - time windows: the chains from the largest key down, each one's intervals newest first; the
//    first frame of each interval joins the window (the first one met is the anchor) until the
//    window holds windowSize frames; the next such frame becomes the fixed one instead and the
//    walk stops;
//    after each chain but the last visited, its last frame joins the window. Without a fixed frame
//    the chains' smallest last frame becomes the fixed one (when there is one);
//  - the covisible variant then writes the anchor's covisible frames (table 0, up to
//    windowSize / 2) over the window from its end backwards, passing over frames already in the
//    window or fixed;
//  - another kind selects nothing (anchor invalid).
void collectWindowFrames(const SparseConfig& config, const WindowSelectionSettings& settings,
                         const World& world, const FrameId& anchorRequest,
                         std::vector<FrameId>& window, std::vector<FrameId>& fixed,
                         FrameId& anchor);

// Appends to fixed, once each and never a window frame, the neighbours of each window frame (in
// window order) in covisibility table 0 and, with fixLandmarkSharingFrames, the frames that share
// a landmark with it.
void collectFixedFrames(const WindowSelectionSettings& settings, const World& world,
                        const std::vector<FrameId>& window, std::vector<FrameId>& fixed);

} // namespace slam
} // namespace bv
