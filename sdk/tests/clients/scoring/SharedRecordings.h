#pragma once

// Recordings that several cases play. Recording a stretch (its frames from the shared data, then
// the BVR file) takes seconds and writes hundreds of megabytes, and many cases play the same
// stretch recorded the same way, in this program and in the other processes CTest runs beside it
// (one a case). Each recording is made once, by the first process that asks for it, in a folder
// of the scratch space that every process of the program shares; the others wait for it and play
// the same file, so that a case run alone makes what it needs and the cases run side by side hold
// one copy on the disk between them. The programs that play a recording only read it. Each process
// holds a shared lock on the recordings it uses until it ends; the last one to end removes them,
// and a recording left behind by a process that was killed is played, not made again.

#include "ReferenceTrajectoryMetrics.h"

#include <functional>
#include <string>
#include <vector>

namespace clienttest {

struct SharedRecording {
    std::string path;               // the BVR file
    std::vector<StampedPose> truth; // the ground truth, one pose a set
};

// The recording `key` names. The first time, `make` writes it to the path it is given (in the
// scratch folder), fills its truth and says whether that worked; a recording that failed is not
// kept (nullptr), so that the next case asking for it tries again and reports its own failure.
const SharedRecording* sharedRecording(const std::string& key, const std::function<bool(SharedRecording&)>& make);

// A recorded TUM stretch ("slow" or "fast"): its frames as the frames writer gives them, recorded
// by the recording writer with `recordingOptions` after the frames file and the BVR path.
// nullptr when it cannot be recorded: `absent` says that the shared data lacks the stretch;
// otherwise a failure has been reported.
const SharedRecording* recordedStretch(const std::string& stretch, const std::vector<std::string>& recordingOptions,
                                       bool& absent);

} // namespace clienttest
