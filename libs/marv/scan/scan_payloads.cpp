/*
 * Builds the event payloads and their copies. Each clone() allocates a new record of its own type
 * and returns it as a plain EventData pointer; frames and scans are shared through their pointers,
 * while poses, name lists and change bits are copied by value.
 */
#include "scan_payloads.h"

#include <marv/scan/scan.h>

namespace marv {

FrameWithPose::FrameWithPose() = default;

FrameWithPose::FrameWithPose(const ntk::Ptr<ntk::RGBDImage>& frame_, const ntk::Pose3D& pose_)
    : frame(frame_), pose(pose_)
{
}

FrameWithPose::~FrameWithPose() = default;

ntk::Ptr<ntk::EventData> FrameWithPose::clone() const
{
    return ntk::Ptr<ntk::EventData>(new FrameWithPose(frame, pose));
}

FrameVector::FrameVector() = default;

FrameVector::~FrameVector() = default;

ntk::Ptr<ntk::EventData> FrameVector::clone() const
{
    // The list itself is copied, so adding or removing entries in one vector leaves the other
    // alone.
    FrameVector* copy = new FrameVector();
    copy->frames = frames;
    return ntk::Ptr<ntk::EventData>(copy);
}

RgbdSequenceSubset::RgbdSequenceSubset() = default;

RgbdSequenceSubset::~RgbdSequenceSubset() = default;

ntk::Ptr<ntk::EventData> RgbdSequenceSubset::clone() const
{
    RgbdSequenceSubset* copy = new RgbdSequenceSubset();
    copy->frameNames = frameNames;
    return ntk::Ptr<ntk::EventData>(copy);
}

ScanUpdate::ScanUpdate() = default;

ScanUpdate::~ScanUpdate() = default;

ntk::Ptr<ntk::EventData> ScanUpdate::clone() const
{
    ScanUpdate* copy = new ScanUpdate();
    copy->scan = scan;
    copy->changes = changes;
    return ntk::Ptr<ntk::EventData>(copy);
}

} // namespace marv
