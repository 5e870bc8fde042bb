#pragma once

// Keyframe recordings: the keyframes of a tracking run (depth, colour, camera pose and gravity)
// kept in a BVR recording, written by KeyframeRecordingWriter and rebuilt by
// KeyframeRecordingReader in two passes (poses and gravity first, then the frames paired into
// keyframes). Recordings of the capture tools may carry their poses as "online poses" in a JSON
// entry instead; RecordingPoseTrack reads the camera poses and JSON entries of a recording.

#include "base/geometry/Pose3.h"
#include "recording/BVRFileReader.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class BVRStreamWriter;
class ColorFrameData;
class DepthFrameData;

struct RecordedKeyframe {
    // The colour frame's mid-exposure time, seconds.
    double timestamp = -1.0;
    std::shared_ptr<DepthFrameData> depthFrame;
    std::shared_ptr<ColorFrameData> colorFrame;
    // World from colour camera, and world from camera as recorded; unset (NaN) when unknown.
    Pose3f colorPose;
    Pose3f cameraPose;
    // Tracking status of the pose.
    int32_t status = -2;
    // Gravity direction in the camera frame.
    float gravity[3] = {NAN, NAN, NAN};
    std::string firstLabel;
    std::string secondLabel;
    bool pixelsReleased = false;

    // Frees the colour frame's pixel planes (the frame and its metadata stay).
    void releaseColorPixels();
};

struct TimedPose {
    Pose3f pose;
    double timestamp = NAN;
};

// A recorded device-motion record with its time.
struct TimedDeviceMotion {
    uint8_t record[144];
    double timestamp = NAN;
};

// The family code and entry kind of the JSON entry that carries online poses.
inline constexpr int32_t kOnlinePoseFamily = 0x53776526;
inline constexpr int32_t kOnlinePoseEntryKind = 5;
// Highest "formatVersion" of the online-pose JSON that is understood.
inline constexpr double kOnlinePoseFormatVersion = 2;
// Poses and keyframes whose times differ by less than this are the same moment, seconds.
inline constexpr double kKeyframeTimeTolerance = 1e-5;

// Appends to poses the ("worldFromColor", "timestamp") of every element of "onlinePoses" whose
// "keyframe" is true. The text is ignored when it does not parse, is not an object, or has no
// numeric "formatVersion" of at most 2; elements without 16 numbers are skipped. The rotation of
// each pose is replaced by the nearest rotation.
void appendOnlinePoses(const std::string& json, std::vector<TimedPose>& poses);

// The camera-pose status written for a colour kind: 0 → 1, 1 and 2 → 2, 3 and 6 → 4, others −2.
int32_t keyframeStatusForColorKind(int colorKind);

class KeyframeRecordingWriter
{
public:
    KeyframeRecordingWriter();
    // Finishes the recording.
    ~KeyframeRecordingWriter();
    KeyframeRecordingWriter(const KeyframeRecordingWriter&) = delete;
    KeyframeRecordingWriter& operator=(const KeyframeRecordingWriter&) = delete;

    // Starts a new recording at path with unset sensor information; false (and no writer) when
    // the file cannot be created.
    bool open(const std::string& path);
    // Writes the keyframe's frames (by the colour frame's kind), its camera pose and its gravity
    // at the colour frame's mid-exposure time, and advances the frame index. False, with an
    // error line and nothing written, for a keyframe without a colour frame or colour pixels
    // (released), and without an open recording.
    bool writeKeyframe(const RecordedKeyframe& keyframe);
    // Closes the recording (writes the end of file).
    void finish();
    int32_t frameIndex() const { return m_frameIndex; }
    // The open recording's stream (null when none), for tools that add packets of their own
    // such as JSON entries.
    BVRStreamWriter* stream() { return m_writer.get(); }

private:
    std::unique_ptr<BVRStreamWriter> m_writer;
    int32_t m_frameIndex = 0;
};

class KeyframeRecordingReader : public BVRFileReader
{
public:
    // Clears the lists and opens the recording, remembering where its packets start.
    bool open(const std::string& path);
    // Rebuilds the keyframes of the recording at path: at most count of them (no limit when
    // negative). With matchWhileCollecting the poses come from the recording's online-pose JSON
    // and keyframes without a usable pose are dropped; otherwise the recorded camera poses and
    // device-motion gravity are matched to the keyframes afterwards. False when the recording
    // cannot be opened; a damaged recording gives the keyframes that precede the damage.
    bool loadKeyframes(const std::string& path, int count = -1, bool matchWhileCollecting = false);

    std::vector<RecordedKeyframe>& keyframes() { return m_keyframes; }
    const std::vector<TimedPose>& poses() const { return m_poses; }
    const std::vector<TimedDeviceMotion>& deviceMotions() const { return m_motions; }

private:
    void readPosesAndMotion(bool matchWhileCollecting);
    void collectKeyframes(int count, bool matchWhileCollecting);
    // The colour pose of a keyframe from its camera pose and the depth frame's extrinsics of the
    // colour camera (unset without a depth frame).
    static void setColorPose(RecordedKeyframe& keyframe);

    int64_t m_dataStart = 0;
    std::vector<RecordedKeyframe> m_keyframes;
    std::vector<TimedPose> m_poses;
    std::vector<TimedDeviceMotion> m_motions;
    std::vector<int32_t> m_statuses;
};

class RecordingPoseTrack
{
public:
    struct JsonEntry {
        std::string text;
        double timestamp = NAN;
        int32_t family = 0;
        int32_t kind = -1;
    };

    // Fills the poses and JSON entries of the recording at path; false when it cannot be opened.
    bool load(const std::string& path);

    std::vector<TimedPose> poses;
    int32_t lastStatus = -1;
    std::vector<JsonEntry> jsonEntries;
};
