#pragma once

// Plays a sensor recording file as a sensor, endlessly: its frames in order, a pause of about two
// seconds at the end, then again from the first frame. In lock-step (synchronous) mode every
// request gets a frame, also the one that meets the end (it gets the replay's first frame).
// Frames whose recorded time cannot be used are dropped (see BvrFrameSynchronizer); at the end of
// each pass that dropped any, how many and why goes to the log and, as a message, on screen.

#include "bvr_frame_synchronizer.h"
#include "bvr_parser.h"

#include <ntk/grabber/rgbd_grabber.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace ntk {

class BvrFileGrabber : public RGBDGrabber
{
public:
    // Opens nothing yet.
    explicit BvrFileGrabber(const std::string& path);
    ~BvrFileGrabber() override;

    // What the user is told about a recording without a colour stream the reader can show.
    static constexpr const char* kNoColorNotice =
        "The recording has no colour stream Maravel can show: scanning with depth alone.";
    // The same for a recording cut short before its first colour frame.
    static constexpr const char* kNoColorBeforeCutNotice =
        "No colour frame comes before the cut: scanning with depth alone.";

    std::string grabberType() const override { return "bvr-kr1"; }
    // The recording file played.
    const std::string& path() const { return m_path; }
    // Once connected: whether the recording has colour the reader can show.
    bool deliversColor() const override;
    std::string sourceNotice() const override;

    // Opens the recording: the serial becomes the file's base name and the calibration the one
    // its metadata describes (a copy is written to "debug_bvr_calib.yml" in the working
    // directory). Logs "Could not open bvr file '<path>': <why>." and fails otherwise, saying why
    // on screen too ("Recording <path> cannot be played: it is not a sensor recording: ..."). A recording
    // without colour is played with depth alone, with kNoColorNotice in the log. A recording cut
    // short (it does not run to its end-of-file packet) is played up to the cut: the log says
    // where it stops, and the source notice and the message at the end of every pass say that
    // it is cut short.
    bool connectToDevice() override;
    bool disconnectFromDevice() override;

    // Pauses of the playback loop: after each frame, and at the end before the replay.
    void setPauses(int frameMsecs, int endMsecs);
    // True once the end of the recording was met: a frame was asked for after the last one (in
    // lock-step, once the last one was taken up).
    bool playedThrough() const { return m_playedThrough.load(); }
    // What the user was told at the end of the last pass about the frames it did not play: that
    // the recording is cut short, and its dropped frames ("Recording X.bvr: 3 of 240 frames
    // dropped: ..."); empty when it is whole and dropped none.
    std::string lastDroppedNotice() const;

protected:
    void run() override;

private:
    // Sleeps in short steps, returning early when the thread is asked to exit.
    void pause(int msecs);
    // At the end of a pass: the dropped frames' summary in the log and on screen.
    void reportDroppedFrames();
    std::string droppedNotice(const std::string& summary) const;

    std::string m_path;
    std::unique_ptr<BvrParser> m_parser;
    std::unique_ptr<BvrFrameSynchronizer> m_synchronizer;
    int m_framePauseMsecs = 33;
    int m_endPauseMsecs = 2000;
    std::atomic<bool> m_playedThrough{false};
    mutable std::mutex m_droppedMutex;
    std::string m_droppedNotice; // guarded by m_droppedMutex
    std::string m_cutNotice;     // guarded by m_droppedMutex; set at connection
};

} // namespace ntk
