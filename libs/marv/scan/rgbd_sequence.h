#pragma once

// marv::RgbdSequence: the ordered list of the frames recorded into a scan. The sequence keeps one
// entry per frame in memory (its info record, name and selection flag); where the frames
// themselves live is the implementation's business (marv::RgbdSequenceOnDisk).

#include <marv/scan/sensor_description.h>

#include <ntk/camera/rgbd_image.h>
#include <ntk/camera/rgbd_image_info.h>
#include <ntk/thread/ptr.h>

#include <mutex>

#include <string>
#include <vector>

namespace marv {

struct RgbdSequenceEntry
{
    ntk::RGBDImageInfo info;
    // ntk::RGBDImageInfo::frameName of the info, e.g. "A123-00004711-color"; empty in the
    // default entry returned for an absent frame.
    std::string name;
    // Whether the frame takes part in the offline reconstruction.
    bool selected = true;
};

// Every operation is thread-safe: the entries are guarded by one recursive mutex, which the
// operations of an implementation also take (they call each other).
class RgbdSequence
{
public:
    RgbdSequence();
    virtual ~RgbdSequence();

    RgbdSequence(const RgbdSequence&) = delete;
    RgbdSequence& operator=(const RgbdSequence&) = delete;

    virtual int size() const = 0;
    // Removes every frame.
    virtual void clear() = 0;
    // Appends the frame (its entry, then the frame itself).
    virtual void addFrame(const ntk::Ptr<ntk::RGBDImage>& frame) = 0;
    // The frame of that name or index; null when absent or unreadable.
    virtual ntk::Ptr<ntk::RGBDImage> frameByName(const std::string& name) = 0;
    virtual ntk::Ptr<ntk::RGBDImage> frameAt(int index) = 0;

    // A copy of the entry; a default entry (empty name) when absent.
    virtual RgbdSequenceEntry infoByName(const std::string& name) const;
    virtual RgbdSequenceEntry infoAt(int index) const;

    // Stores the frame again where its own info says it belongs; the entries are not changed.
    virtual void rewriteFrameByName(const std::string& name, const ntk::Ptr<ntk::RGBDImage>& frame) = 0;
    virtual void rewriteFrameAt(int index, const ntk::Ptr<ntk::RGBDImage>& frame) = 0;
    // Replaces the info of the named entry (name and selection unchanged); nothing when absent.
    virtual void setInfoByName(const std::string& name, const ntk::RGBDImageInfo& info) = 0;

    // One description per distinct serial, in order of first appearance, in a new shared list.
    virtual ntk::Ptr<SensorList> sensors() = 0;

    // Position of the first entry with that name; -1 when none.
    virtual int indexOf(const std::string& name) const;
    // The calibration of the first entry; null for an empty sequence.
    virtual ntk::Ptr<ntk::RGBDCalibration> calibration() const;

    // Makes every added frame land where it belongs and drops entries whose frame is lost.
    // True when every kept entry could be written back.
    virtual bool flush() = 0;

    void selectAll();
    // Keeps at most `rate` frames per second selected: entry 0, then every entry whose frame
    // index (milliseconds) lies at least trunc(1000 / rate) after the last selected one. Nothing
    // changes for fewer than two entries or a rate that is not positive.
    void selectByMaxFrameRate(float rate);

protected:
    mutable std::recursive_mutex m_mutex;
    std::vector<RgbdSequenceEntry> m_entries;
};

// Gives each colour-only frame without a pose the pose of the nearest posed depth frame, when
// that frame lies less than 40 ms away (the first of equally near ones wins). Quadratic in the
// number of entries.
void propagatePosesToColorFrames(const ntk::Ptr<RgbdSequence>& sequence);

} // namespace marv
