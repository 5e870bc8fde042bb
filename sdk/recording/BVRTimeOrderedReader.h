#pragma once

// A recording reader that returns events by the time a live sensor would have delivered them
// (their arrival time) rather than in file order: it reads ahead until the events it holds span
// the reorder window and hands out the earliest. Events with equal arrival times keep their file
// order. Opening a recording also publishes its IMU extrinsics to the device calibration
// registry. Used by one thread at a time.

#include "recording/BVRFileReader.h"

#include <map>
#include <string>

class BVRTimeOrderedReader
{
public:
    // Seconds of arrival time held back for reordering.
    float reorderWindow = 0.15f;
    // Hand out the earliest held event at once instead of filling the window first.
    bool popWithoutWindow = false;

    // Opens the recording and publishes its IMU extrinsics: the record stored with the depth
    // sensor when it is usable (kind 1, 2 or 4, a set pose, a slot), else the preset of the
    // sensor's name when the preset table has one (slot 2, kind 2, refined). False when the
    // recording does not open.
    bool open(const std::string& path);
    // The next event by arrival time; false once the file is exhausted and nothing is held.
    // Held events are those that are not empty, have a timestamp that is neither NaN nor
    // negative, and either carry a payload or are end-of-file, frame-sync or unknown packets.
    bool next(RecordedEvent& event, const PacketFilter& filter = {});
    // next without a filter, skipping frame-sync, skipped and unrecognised packets.
    bool nextSample(RecordedEvent& event);
    // Once reading has ended: why it ended before the recording's end-of-file packet (a file cut
    // short, or damaged there), naming the byte where it stops; empty when the recording ended
    // with that packet.
    const std::string& damage() const { return m_damage; }

private:
    // Whether an event read from the file is worth holding.
    static bool isHoldable(const RecordedEvent& event);
    bool popFirst(RecordedEvent& event);
    void publishImuExtrinsics() const;

    BVRFileReader m_reader;
    bool m_drained = false;
    std::string m_path;
    std::string m_damage;
    // Keyed by arrival time; equal keys stay in insertion order.
    std::multimap<double, RecordedEvent> m_held;
};
