// Records a folder in the TUM RGB-D benchmark's layout as a BVR recording in one step, as a
// capture session with a depth camera and a visible colour camera registered to it would record
// it (see kv_rgbd_recording_writer), with the folder's accelerometer log among the frames and its
// ground truth beside the recording. The depth keeps the images' own resolution (0.2 mm).

#include "TumFolderFrames.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Records a TUM folder by handing recordRgbdFrames a callback that supplies one usable frame per
// call until the folder is used up. The same callback writes that frame's pose to the staged truth
// files, so one pass over the folder fills both and the poses keep the order of the frames handed
// over. A second callback closes the truth files and tells the recorder whether that worked. The
// truth files take their places only after the recorder has returned a positive count. The
// callbacks work on main's locals by reference, so those must outlive the call.
const char* const kUsage =
    "usage: kv_tum_recording_writer <slow | fast | TUM folder> <recording.bvr> [--truth <file>]\n"
    "                               [--truth-csv <file>] [--codec <0 H.264 | 1 JPEG | 3 H.265>]\n"
    "                               [--undistorted] [--no-accelerometer]\n"
    "  TUM folder:   a folder in the TUM RGB-D benchmark's layout: rgb.txt and depth.txt (or\n"
    "                associations.txt) naming its PNG images (colour 640 x 480, and depth of the\n"
    "                colour's size at 5000 a metre), and when present groundtruth.txt and\n"
    "                accelerometer.txt; slow and fast are the two stretches of the shared data\n"
    "                (unless a folder of that name is here). Each colour image is paired with the\n"
    "                nearest depth image within 20 ms; with ground truth, frames outside it are\n"
    "                left out. Lists and images must be regular files (an image at most 16 MiB)\n"
    "                and the times of each list must increase.\n"
    "  recording:    each frame a synchronized set of a depth frame in millimetres and a visible\n"
    "                colour frame (JPEG unless --codec says otherwise), at the depth image's time;\n"
    "                the accelerometer log among them as the device's accelerometer events\n"
    "  --truth:      the ground truth at each frame, \"timestamp tx ty tz qx qy qz qw\" (camera to\n"
    "                world); by default <recording>-truth.txt beside the recording\n"
    "  --truth-csv:  the same as the library's example clients read it, \"time,m00,...,m33\" (the\n"
    "                4 x 4 camera-to-world matrix row by row); by default <recording>-truth.csv\n"
    "  --undistorted: the images resampled to a pinhole camera through the colour camera's own\n"
    "                calibration (see kv_tum_frames_writer); else the nominal camera (525 pixels)\n"
    "  --no-accelerometer: leaves the accelerometer log out\n"
    "Prints the number of frames recorded. Exits 0 on success, 2 for a wrong command line, 3 when\n"
    "the folder does not read (a list line or an image that is not what it should be, named with\n"
    "its list and line, or a shared stretch is absent), 1 when the recording fails or holds no\n"
    "frame (the earlier recording and ground truth at their paths are then kept, byte for byte).\n"
    "Frames left out (an image that does not decode, a time outside the ground truth) are named\n"
    "(the first few) and counted on standard error. What a run that died left beside the outputs\n"
    "(<output>.partial-<pid>) goes at the next run.\n";

// "<recording>" without its ".bvr" + suffix.
std::string besideRecording(const std::string& recording, const char* suffix)
{
    // Only a ".bvr" at the very end is dropped: "room.bvr" with "-truth.txt" gives
    // "room-truth.txt", while "room.bvr.old" gives "room.bvr.old-truth.txt". The match is case
    // sensitive.
    const size_t dot = recording.rfind(".bvr");
    const std::string stem = dot != std::string::npos && dot + 4 == recording.size() ? recording.substr(0, dot) : recording;
    return stem + suffix;
}

} // namespace

int main(int argc, char** argv)
{
    const char* tool = "kv_tum_recording_writer";
    if (kvtools::asksForHelp(argc, argv)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::vector<std::string> positional;
    std::string truthPath, csvPath;
    int codec = 1;
    bool undistorted = false, accelerometer = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Fetches the value of the option at i and moves i onto it, so the loop does not read it
        // again as an argument. When the option is the last argument it returns false and leaves
        // `into` as it was.
        auto value = [&](std::string& into) {
            if (i + 1 >= argc)
                return false;
            into = argv[++i];
            return true;
        };
        std::string text;
        if (arg == "--truth") {
            if (!value(truthPath))
                return kvtools::usageError(tool, "--truth needs a file", kUsage);
        } else if (arg == "--truth-csv") {
            if (!value(csvPath))
                return kvtools::usageError(tool, "--truth-csv needs a file", kUsage);
        } else if (arg == "--codec") {
            if (!value(text) || (text != "0" && text != "1" && text != "3"))
                return kvtools::usageError(tool, "--codec takes 0 (H.264), 1 (JPEG) or 3 (H.265)", kUsage);
            // Only the texts "0", "1" and "3" get this far, so atoi cannot meet anything it would
            // misread; "01" has already been refused.
            codec = std::atoi(text.c_str());
        } else if (arg == "--undistorted") {
            undistorted = true;
        } else if (arg == "--no-accelerometer") {
            accelerometer = false;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return kvtools::usageError(tool, "unknown option " + arg, kUsage);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2)
        return kvtools::usageError(tool, "needs a folder and a recording", kUsage);
    const std::string& recording = positional[1];
    // The defaults wait until parsing is over because the recording may be named after the
    // options. A path given as an empty string is treated as not given.
    if (truthPath.empty())
        truthPath = besideRecording(recording, "-truth.txt");
    if (csvPath.empty())
        csvPath = besideRecording(recording, "-truth.csv");

    for (const std::string& target : {recording, truthPath, csvPath})
        for (const std::string& removed : kvtools::clearDeadLeftovers(target))
            std::fprintf(stderr, "%s: removed %s, left by a run that died\n", tool, removed.c_str());

    kvtools::TumFolderFrames folder;
    std::string error;
    if (!folder.open(positional[0], undistorted, error)) {
        std::fprintf(stderr, "%s: %s\n", tool, error.c_str());
        return 3;
    }
    // The ground truth is written beside the recording and takes its files' places only with it.
    std::unique_ptr<kvtools::StagedFile> truth, csv;
    // Both pointers are set together or both stay null, so the later tests of `truth` alone stand
    // for the pair. Without ground truth the folder is still recorded.
    if (folder.hasGroundTruth()) {
        truth = std::make_unique<kvtools::StagedFile>(truthPath);
        csv = std::make_unique<kvtools::StagedFile>(csvPath);
        if (!truth->open(false, error) || !csv->open(false, error)) {
            std::fprintf(stderr, "%s: %s\n", tool, error.c_str());
            return 1;
        }
    }
    // The recorder is given this object's address, so it has to live until recordRgbdFrames
    // returns.
    const kvtest::AccelerometerLog log = folder.deviceAccelerometer();
    // Position in the folder, kept outside the callback so that each call goes on where the last
    // one stopped.
    size_t next = 0;
    kvtools::LeftOutFrames left(tool, folder.size());
    std::string why;
    Pose3f pose;
    kvtest::RgbdRecordingReport report;
    const int recorded = kvtest::recordRgbdFrames(
        recording, folder.camera(),
        [&](kvtest::RgbdFrame& frame) {
            // Unusable frames are passed over within one call, so the recorder sees only good
            // ones. If frame 1 of three is bad, the first call gives frame 0 and leaves next at 1;
            // the second notes frame 1, gives frame 2 and leaves next at 3; the third returns
            // false.
            for (; next < folder.size(); ++next) {
                if (!folder.frame(next, frame, pose, why)) {
                    left.add(why);
                    continue;
                }
                // The pose has to be written before returning, as the next call overwrites it.
                if (truth)
                    kvtools::writeTruth(truth->file(), csv->file(), frame.time, pose);
                // Returning skips the loop's own increment; without this one the same frame would
                // be supplied again without end.
                ++next;
                return true;
            }
            return false;
        },
        codec, false, accelerometer && !log.empty() ? &log : nullptr, &report,
        [&](std::string& failure) { return !truth || (truth->close(failure) && csv->close(failure)); });
    left.summarise();
    // Printed before the result is looked at, so the refusals are named when the recording fails
    // too.
    for (const std::string& refusal : report.refusals)
        std::fprintf(stderr, "%s: %s\n", tool, refusal.c_str());
    // A negative result is a failure explained in report.failure, while 0 means that no frame was
    // recorded; the two get different messages.
    if (recorded < 0) {
        std::fprintf(stderr, "%s: %s%s\n", tool, report.failure.c_str(), kvtools::earlierKept(recording).c_str());
        return 1;
    }
    if (recorded == 0) {
        std::fprintf(stderr, "%s: no frame to record%s\n", tool, kvtools::earlierKept(recording).c_str());
        return 1;
    }
    // The recording is already made at this point, so a failure here is worded as a loss of the
    // ground truth only, and the exit code is still 1.
    if (truth && (!truth->putInPlace(error) || !csv->putInPlace(error))) {
        std::fprintf(stderr, "%s: %s is recorded, but its ground truth is not: %s\n", tool, recording.c_str(),
                     error.c_str());
        return 1;
    }
    std::printf("%d\n", recorded);
    // With refusals the recording and its truth stay in place and the count is printed, but the
    // exit code 1 lets a script notice them.
    return report.refused > 0 ? 1 : 0;
}
