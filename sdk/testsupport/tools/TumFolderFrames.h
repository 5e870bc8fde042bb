#pragma once

// What the recording tools share: the frames of a folder in the TUM RGB-D benchmark's layout
// (rgb.txt, depth.txt or associations.txt, groundtruth.txt, accelerometer.txt) as the RGB-D
// recording writer takes them, the ground truth at each frame as TUM lines and as the CSV the
// library's example clients read, an accelerometer log turned into the device's IMU readings,
// and the tools' shared handling of --help and of wrong command lines.

#include "base/geometry/Pose3.h"
#include "kvtest/RgbdRecording.h"
#include "kvtest/TumStretch.h"

#include <KV/Intrinsics.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kvtools {

// The folder of a TUM stretch of the shared data for "slow" and "fast" when nothing of that name
// is in the working folder (a folder of one's own named so is taken as it is), else `folder`.
std::string tumFolderPath(const std::string& folder);

class TumFolderFrames
{
public:
    // Opens the folder (see kvtest::TumStretch::open) and checks every frame's two images
    // (kvtest::TumStretch::checkImages), so that a folder whose lists or images are not what they
    // seem is refused before anything is written. With `undistorted`, frames come as the
    // benchmark's colour camera saw them through its own calibration, resampled to a pinhole
    // camera of that focal length and principal point (the depth, registered to the colour image,
    // alike to the nearest pixel); else as recorded, for the nominal camera (525 pixels,
    // centred). False with `error` set (naming the file and the line) when the folder does not
    // read.
    bool open(const std::string& folder, bool undistorted, std::string& error);

    const KV::Intrinsics& camera() const { return m_camera; }
    size_t size() const { return m_stretch.size(); }
    bool hasGroundTruth() const { return m_stretch.hasGroundTruth(); }

    // Frame `index` at its depth image's time: its depth in millimetres (0: none, at the depth
    // images' own resolution of 0.2 mm), its colour (blue, green, red) and, when the folder has
    // ground truth, the camera-to-world pose at that time. False with `why` set when an image
    // does not read (naming it and the line of its list), or the folder's ground truth does not
    // reach the time.
    bool frame(size_t index, kvtest::RgbdFrame& frame, Pose3f& truth, std::string& why) const;

    // The folder's accelerometer log as the device's IMU readings (empty without one).
    kvtest::AccelerometerLog deviceAccelerometer() const;

private:
    kvtest::TumStretch m_stretch;
    KV::Intrinsics m_camera;
    // Where each output pixel takes its values from in the recorded images.
    struct Source {
        bool inside = false;
        int32_t nearestX = 0, nearestY = 0;
        int32_t x0 = 0, y0 = 0;
        float fx = 0, fy = 0;
    };
    std::vector<Source> m_sources;
};

// An accelerometer log of the benchmark's form (m/s², the Kinect's axes: gravity down the camera
// is (ax, ay, -az)) turned into the device's IMU axes (camera axes by Tracker::kImuToCameraAxes),
// in units of g, in place.
void toDeviceAccelerometer(kvtest::AccelerometerLog& log);

// Writes the ground truth of one frame: a TUM line "time tx ty tz qx qy qz qw" and, when `csv` is
// not null, a CSV line "time,m00,m01,...,m33" (the 4 × 4 camera-to-world matrix row by row).
void writeTruth(FILE* tum, FILE* csv, double time, const Pose3f& cameraToWorld);

// An output file of the tools, written beside its target as "<target>.partial-<pid>" and put in
// place by putInPlace(), so that a run that fails or dies keeps the earlier file whole. A target
// that is no regular file (a device such as /dev/null) is written as it is. The staged file is
// removed when the object goes without having put it in place.
class StagedFile
{
public:
    explicit StagedFile(std::string target) : m_target(std::move(target)) {}
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Opens the staged file for writing (`binary` or text); false with `why` naming the target
    // and the reason (a target that is a folder is refused).
    bool open(bool binary, std::string& why);
    FILE* file() const { return m_file; }
    // Closes it; false with `why` when a write or the close failed.
    bool close(std::string& why);
    // After close(): renames it over the target; false with `why` when it could not.
    bool putInPlace(std::string& why);
    const std::string& target() const { return m_target; }

private:
    std::string m_target;
    std::string m_staged;
    FILE* m_file = nullptr;
    bool m_failed = false;
};

// Removes what runs of the tools that died left beside `target`: regular files named
// "<target>.partial-<pid>" whose process no longer runs (links, folders and the files of running
// processes are left alone). The paths removed.
std::vector<std::string> clearDeadLeftovers(const std::string& target);

// What a failed run says of an output it did not replace: "; the earlier <path> is kept" when one
// is there (a regular file), else nothing.
std::string earlierKept(const std::string& path);

// The frames a tool leaves out: the first few named on standard error as they come ("<tool>:
// <why>, the frame is left out"), all counted by summarise().
class LeftOutFrames
{
public:
    LeftOutFrames(const char* tool, size_t frames) : m_tool(tool), m_frames(frames) {}
    void add(const std::string& why);
    // "<tool>: <n> of <frames> frames left out", when any was.
    void summarise() const;

private:
    const char* m_tool;
    size_t m_frames;
    size_t m_left = 0;
};

// The tools' command lines: true when an argument is "--help" or "-h" (the tool then prints its
// usage on standard output and exits 0).
bool asksForHelp(int argc, char** argv);
// Prints "<tool>: <why>" and the usage on standard error; the exit code of a wrong command line.
int usageError(const char* tool, const std::string& why, const char* usage);

} // namespace kvtools
