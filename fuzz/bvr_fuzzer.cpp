// BVR recordings: the recording reader packet by packet (plain and growing-file mode), the
// keyframe loader and the pose track, over arbitrary files. The first byte picks the reader.

#include "fuzz_common.h"

#include "recording/BVRFileReader.h"
#include "recording/KeyframeRecording.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string path =
        fuzz::writeInput(fuzz::freshFolder(), "input.bvr", data + 1, size - 1).toStdString();
    switch (data[0] % 4) {
    case 0:
    case 1: {
        BVRFileReader reader;
        reader.growingFile = data[0] % 4 == 1;
        if (!reader.open(path))
            break;
        RecordedEvent event;
        // A growing file that stays incomplete reads as no packet: stop after a few of those.
        for (int packets = 0, idle = 0; packets < 10000 && idle < 3; ++packets) {
            if (!reader.readNextPacket(event)) {
                if (!reader.growingFile)
                    break;
                ++idle;
            } else if (event.kind == RecordedEndOfFile) {
                break;
            }
        }
        break;
    }
    case 2: {
        KeyframeRecordingReader reader;
        reader.loadKeyframes(path, -1, data[0] % 8 == 6);
        break;
    }
    default: {
        RecordingPoseTrack track;
        track.load(path);
        break;
    }
    }
    return 0;
}
