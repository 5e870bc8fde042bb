#pragma once

// Reader of the two recorded stretches of the TUM RGB-D benchmark sequence freiburg1_rpy in the
// shared data (a handheld Kinect over a desk; see each folder's SOURCE.md): associations.txt
// pairs colour and depth PNGs, depth is 16-bit at 5000 units per metre (0 = none), ground truth
// is camera-to-world of the colour camera in TUM's layout (timestamp tx ty tz qx qy qz qw),
// read through the library's trajectory reader. Frames come out as the library's images: depth
// in millimetres (NaN = none) with a Kinect-class shift model, and 8-bit luma as intensity, both
// with TUM's recommended intrinsics for the registered depth. Tests that use a stretch skip when
// its folder is absent.

#include "base/geometry/Pose3.h"
#include "frames/images/CameraImage.h"
#include "frames/images/DepthImage.h"
#include "frames/session/ImuEventValues.h"
#include "frames/trajectory/TrajectoryText.h"

#include <KV/Intrinsics.h>

#include <cstdint>
#include <string>
#include <vector>

class DepthFrameData;

namespace kvtest {

struct TumFrameFiles
{
    double colourTime = 0; // seconds since the epoch
    double depthTime = 0;
    std::string colourPath; // absolute
    std::string depthPath;
    // Where the folder's lists name each image: "<list>:<line>: <name as written>", the start of
    // every message about it.
    std::string colourPlace;
    std::string depthPlace;
};

class TumStretch
{
public:
    // Millimetres per unit of the 16-bit depth images.
    static constexpr float kMillimetresPerUnit = 0.2f;

    // The slower 8.2 s stretch (240 pairs) and the faster 3.2 s stretch that follows it (88).
    static std::string slowStretchPath();
    static std::string fastStretchPath();

    // Colour and depth frames further apart than this are not paired.
    static constexpr double kAssociationWindow = 0.02;
    // The longest line an accelerometer log or a frame list may hold.
    static constexpr size_t kMaxAccelerometerLine = 4096;
    static constexpr size_t kMaxListLine = kMaxAccelerometerLine;
    // The largest image file taken, far above any 640 × 480 PNG: a larger one is refused before
    // anything of it is read.
    static constexpr uint64_t kMaxImageFileBytes = uint64_t(16) << 20;

    // Reads a folder in the benchmark's layout: associations.txt ("colour-time colour-file
    // depth-time depth-file" lines), or else rgb.txt and depth.txt ("timestamp file" lines),
    // whose frames it pairs as the benchmark's association tool does: of the pairs within
    // kAssociationWindow, the closest first, each frame in one pair at most (the pairs in colour
    // time order; each colour image's candidates are the nearest depth image on either side, so
    // that the pairing takes one sorted pass however dense the times). Then groundtruth.txt and
    // accelerometer.txt when present. '#' lines and blank lines are comments. False with `error`
    // set when the folder has no frame list, a list or log that is no regular file (a pipe or a
    // device are refused without reading from them), a line that is not what its list holds,
    // longer than kMaxListLine, or whose times (finite, not negative) do not come after the line
    // before's (each message naming the file and the line), no pair, or a ground truth or an
    // accelerometer log that does not read (readAccelerometerLog).
    bool open(const std::string& directory, std::string* error = nullptr);

    size_t size() const { return m_frames.size(); }
    const TumFrameFiles& frame(size_t index) const { return m_frames.at(index); }

    // 640 × 480, fx = fy = 525, centre (320, 240) with pixel centres at +0.5 (TUM's 319.5,
    // 239.5 with centres at whole numbers), no distortion.
    static KV::Intrinsics intrinsics();
    // The freiburg1 colour camera's own calibration as the benchmark publishes it (fx 517.3, fy
    // 516.5, centre 318.6, 255.3 with centres at whole numbers, so 319.1, 255.8 here) with its
    // lens distortion (k1 0.2624, k2 −0.9531, k3 1.1633, p1 −0.0054, p2 0.0026). The registered
    // depth lies on the colour image's pixel grid, so it shares this model; the nominal
    // intrinsics() above leave out the lens, which a tracker measuring on the colour image sees.
    static KV::Intrinsics colourCamera();

    // Whether both images of a frame can be what the frame needs, from their files' kinds, sizes
    // and headers alone (nothing is decoded): regular files of at most kMaxImageFileBytes, the
    // colour image 640 × 480, the depth image of the colour image's size. False with `why`
    // ("<list>:<line>: <name>: ...") set when one is missing, a folder, a pipe, a device, too
    // large, no image or of another size.
    bool checkImages(size_t index, std::string* why = nullptr) const;

    // The depth of a frame; false, with the image left as it was and `why` set as by
    // checkImages, when the PNG is refused (checkImages), does not decode or is not 640 × 480.
    bool loadDepth(size_t index, DepthImage& depth, std::string* why = nullptr) const;
    // The colour of a frame as 8-bit luma (0.299 R + 0.587 G + 0.114 B, rounded).
    bool loadIntensity(size_t index, CameraImage& intensity, std::string* why = nullptr) const;
    // The colour of a frame as three bytes a pixel (red, green, blue), with the intrinsics.
    bool loadColour(size_t index, CameraImage& colour, std::string* why = nullptr) const;

    // The direction of gravity (down, unit length) in the colour camera's coordinates at a time,
    // from the mean of the Kinect's accelerometer samples within 25 ms of it (accelerometer.txt;
    // its x and y axes are the camera's, its z axis the opposite, as the ground truth shows).
    // False when the folder has no accelerometer log or no sample lies that close.
    bool gravityDirection(double time, BVVector3<float>& down) const;

    // A frame as the dense trackers take it: depth (with its metadata: times, TUM's intrinsics,
    // a recorded shift-model source, the identity as reference) and intensity (intrinsics,
    // colour time, camera kind 0). False when either image is unreadable.
    bool loadTrackingFrame(size_t index, DepthFrameData& depth, CameraImage& intensity) const;

    // The ground-truth camera-to-world pose at a time (linear in position, spherical in
    // rotation between the two nearest samples); false outside the recorded range.
    bool groundTruthPose(double time, Pose3f& pose) const;
    bool hasGroundTruth() const { return !m_truth.empty(); }

    // The Kinect's accelerometer reading (m/s², the direction of gravity in its own axes) of
    // accelerometer.txt nearest to a time; false when the folder has no log or the time lies
    // more than 0.1 s from every sample.
    bool accelerometerAt(double time, float reading[3]) const;
    // That reading in the colour camera's axes (x right, y down, z forward), as unit length: the
    // Kinect's z points the other way (checked against the ground truth: so read, the log's
    // gravity keeps one direction in the world within a few degrees). False as above.
    bool gravityInCameraAt(double time, float gravity[3]) const;

    // One line of accelerometer.txt: its time (seconds) and reading (m/s², the Kinect's axes).
    struct AccelerometerSample {
        double time;
        float value[3];
    };
    // The whole log in time order; empty when the folder has none.
    const std::vector<AccelerometerSample>& accelerometerSamples() const { return m_accelerometer; }
    // A sample as a device's IMU delivers it, the form the engine reads: the camera's axes turned
    // by the fixed device axes (x, y, z) -> (-y, -x, -z), in units of g (gravity down the camera
    // along (ax, ay, -az)), timed at the sample's time.
    static ImuEventValues deviceReading(const AccelerometerSample& sample);
    // Reads an accelerometer log of the benchmark's form ("timestamp ax ay az" lines, '#'
    // comments, blank lines) into samples, in time order. False, with `error` naming the file
    // (and the line), when it is no regular file (a folder, a pipe or a device are refused
    // without reading from them), cannot be read, holds a line that is not four finite numbers
    // or is longer than kMaxAccelerometerLine, or holds no reading.
    static bool readAccelerometerLog(const std::string& path, std::vector<AccelerometerSample>& samples,
                                     std::string* error = nullptr);

private:
    std::string m_directory;
    std::vector<TumFrameFiles> m_frames;
    std::vector<StampedPose> m_truth;
    std::vector<AccelerometerSample> m_accelerometer; // in time order
};

} // namespace kvtest
