#pragma once

// Learned depth computed beforehand and stored in a folder: one 16-bit grey PNG per frame, named
// "<timestamp in milliseconds>.png" (millimetres, 0 = no depth), and an optional
// "intrinsics.json" whose object "denseDepthIntrinsics" gives "fx", "fy", "cx", "cy", "width" and
// "height" of every image. Each colour frame gets the image whose name is nearest its time (a
// tie takes the later one) at once.

#include "inference/depth/LearnedDepthSource.h"

#include <KV/Intrinsics.h>

#include <string>
#include <vector>

namespace bv {
namespace inference {

class FileDepthSource : public LearnedDepthSource
{
public:
    // folder is resolved as a smart path (throws bv::exception when it cannot be). A missing or
    // unreadable "intrinsics.json", or one without "denseDepthIntrinsics", keeps the defaults
    // (640 × 480, focal lengths 570, principal point at the centre); a key missing inside that
    // object reads as 0. When the file states a width and height, an image of another size gives
    // no result. With the defaults, an image of another size than 640 × 480 is taken as the
    // default camera scaled to its size (focal lengths and principal point scaled by the width's
    // and the height's ratio), which the first such image says once as a warning.
    // useUndistortedColor: results carry the colour frame's undistorted copy.
    FileDepthSource(const std::string& folder, bool useUndistortedColor);

    void processFrame(const std::shared_ptr<ColorFrameData>& colour, const ReferencedPose& pose,
                      std::vector<LearnedDepthResult>& results) override;

    const std::string& folder() const { return m_folder; }
    // The frame keys (milliseconds) with an image, ascending.
    const std::vector<int64_t>& frameKeys() const { return m_frameKeys; }
    const KV::Intrinsics& intrinsics() const { return m_intrinsics; }

    // The key nearest time (milliseconds, with its fraction: whole milliseconds would pick the
    // farther image when both are nearly as far) in keys (ascending, not empty): the first key
    // not less than it, or the one before when that is strictly nearer; the last key past the end.
    static int64_t nearestKey(const std::vector<int64_t>& keys, double time);

private:
    // Lists the folder's "<integer>.png" files.
    void scanFolder();

    bool m_useUndistortedColor;
    std::string m_folder;
    std::vector<int64_t> m_frameKeys;
    KV::Intrinsics m_intrinsics;
    // Whether "intrinsics.json" stated a width and height: images of another size are refused.
    bool m_sizeGiven = false;
    // Whether the default intrinsics are in use (no usable "intrinsics.json").
    bool m_defaults = true;
    // Whether the scaling of the defaults to an image of another size was said.
    bool m_scalingSaid = false;
};

} // namespace inference
} // namespace bv
