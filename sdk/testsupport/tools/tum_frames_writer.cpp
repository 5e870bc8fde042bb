// Writes a folder in the TUM RGB-D benchmark's layout as the frames file of the RGB-D recording
// writer (kv_rgbd_recording_writer), for programs that use the library only through its shared
// library, and beside it the ground truth at each frame. A folder becomes a recording in one step
// with kv_tum_recording_writer; this tool gives the frames file between the two.

#include "TumFolderFrames.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns a TUM folder into one binary frames file, a text truth file and, on request, a CSV copy of
// the truth. After the command line is parsed and the folder opened, a header is written from the
// folder's camera, and a single loop appends each usable frame and its pose, so the n-th entry of
// each output belongs to the same frame. The outputs are staged files that go through open, close
// and putInPlace in that order, and an exit before the last step leaves the targets as they were.
// On success standard output carries only the frame count; messages go to standard error.
const char* const kUsage =
    "usage: kv_tum_frames_writer <slow | fast | TUM folder> <frames file> <truth file> [--undistorted]\n"
    "                            [--truth-csv <file>]\n"
    "  TUM folder:   a folder in the TUM RGB-D benchmark's layout: rgb.txt and depth.txt (or\n"
    "                associations.txt) naming its PNG images, groundtruth.txt; slow and fast are\n"
    "                the two stretches of the shared data (unless a folder of that name is here).\n"
    "                Each colour image is paired with the nearest depth image within 20 ms; frames\n"
    "                outside the ground truth are left out. Lists and images are checked as\n"
    "                kv_tum_recording_writer checks them.\n"
    "  frames file:  as kv_rgbd_recording_writer reads it (int32 width and height, float32 fx, fy,\n"
    "                cx, cy, then per frame a float64 timestamp, uint16 millimetres and blue, green,\n"
    "                red bytes); the timestamp is the depth image's\n"
    "  truth file:   one line per frame, \"timestamp tx ty tz qx qy qz qw\" (camera to world)\n"
    "  --truth-csv:  the same ground truth as the library's example clients read it: one line per\n"
    "                frame, \"time,m00,m01,...,m33\" (the 4 x 4 camera-to-world matrix row by row)\n"
    "  --undistorted: the frames as the colour camera saw them through its own calibration (focal\n"
    "                lengths, principal point and lens distortion), resampled to a pinhole camera of\n"
    "                that focal length and principal point, which the header then gives; the depth\n"
    "                alike (nearest pixel), being registered to the colour image. Without it the\n"
    "                header gives the nominal camera (525 pixels, centred) and the images are as\n"
    "                recorded; a tracker's poses on them carry an error that turns with the camera\n"
    "                (some 4 to 7 cm on the slower shared stretch).\n"
    "Prints the number of frames written. Exits 0 on success, 2 for a wrong command line, 3 when\n"
    "the folder does not read (named with the list and line at fault, or a shared stretch is\n"
    "absent), 1 on any other failure or when no frame is written; the three files take their\n"
    "places only together, so a failed run keeps the earlier ones.\n";

// Writes the value's bytes as they lie in memory, so the type passed in decides how many go out;
// that is why the header's width and height are cast to int32_t. Use it for plain numbers only: an
// object holding pointers would have its addresses written.
template <class T>
bool put(FILE* out, const T& value)
{
    return std::fwrite(&value, sizeof(T), 1, out) == 1;
}

} // namespace

int main(int argc, char** argv)
{
    const char* tool = "kv_tum_frames_writer";
    if (kvtools::asksForHelp(argc, argv)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::vector<std::string> positional;
    bool undistorted = false;
    std::string csvPath;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--undistorted") {
            undistorted = true;
        } else if (arg == "--truth-csv") {
            if (i + 1 >= argc)
                return kvtools::usageError(tool, "--truth-csv needs a file", kUsage);
            // The following argument is taken whatever it looks like, even when it starts with a
            // dash, and the increment keeps the loop from reading it again.
            csvPath = argv[++i];
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" is one character long, so it is not caught here and counts as a
            // positional argument.
            return kvtools::usageError(tool, "unknown option " + arg, kUsage);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 3)
        return kvtools::usageError(tool, "needs a folder, a frames file and a truth file", kUsage);

    // These refer into `positional`, which must not change from here on.
    const std::string& framesPath = positional[1];
    const std::string& truthPath = positional[2];
    for (const std::string& target : {framesPath, truthPath, csvPath})
        if (!target.empty())
            for (const std::string& removed : kvtools::clearDeadLeftovers(target))
                std::fprintf(stderr, "%s: removed %s, left by a run that died\n", tool, removed.c_str());

    kvtools::TumFolderFrames folder;
    std::string error;
    if (!folder.open(positional[0], undistorted, error)) {
        std::fprintf(stderr, "%s: %s\n", tool, error.c_str());
        return 3;
    }
    if (!folder.hasGroundTruth()) {
        std::fprintf(stderr, "%s: %s has no groundtruth.txt\n", tool, kvtools::tumFolderPath(positional[0]).c_str());
        return 3;
    }
    // Every file is written beside its target and takes its place only when all are whole.
    kvtools::StagedFile frames(framesPath), truth(truthPath), csv(csvPath);
    // Without --truth-csv the csv object exists but is never opened, closed or put in place. The
    // same csvPath.empty() test guards all three steps, so change them together.
    if (!frames.open(true, error) || !truth.open(false, error) || (!csvPath.empty() && !csv.open(false, error))) {
        std::fprintf(stderr, "%s: %s\n", tool, error.c_str());
        return 1;
    }
    const KV::Intrinsics& k = folder.camera();
    // The header takes 24 bytes: two int32 and four float32. The && chain stops at the first
    // failed write, so nothing is appended after a gap.
    bool written = put(frames.file(), int32_t(k.width)) && put(frames.file(), int32_t(k.height));
    for (float v : {k.fx, k.fy, k.cx, k.cy})
        written = written && put(frames.file(), v);
    // Both factors are widened before the multiplication, so a large image cannot overflow int.
    // 640 x 480 gives 307200, the length of the one depth buffer reused for each frame.
    const size_t pixels = size_t(k.width) * size_t(k.height);
    std::vector<uint16_t> mm(pixels);
    size_t count = 0;
    kvtools::LeftOutFrames left(tool, folder.size());
    kvtest::RgbdFrame frame;
    Pose3f pose;
    std::string why;
    for (size_t i = 0; i < folder.size() && written; ++i) {
        // A frame that cannot be used writes nothing to any output, so frames and truth lines stay
        // paired; only its reason is kept for the summary.
        if (!folder.frame(i, frame, pose, why)) {
            left.add(why);
            continue;
        }
        // The file's depth is whole millimetres.
        for (size_t at = 0; at < pixels; ++at) {
            const float v = frame.millimetres[at];
            // 1234.5 becomes 1235, and 65534.6 becomes 65535, which still fits. Zero, negative
            // values, NaN (it fails both comparisons) and anything from 65535 up become 0, because
            // converting them straight to uint16_t would give a wrong or undefined depth.
            mm[at] = v > 0.0f && v < 65535.0f ? uint16_t(std::lround(v)) : 0;
        }
        written = put(frames.file(), frame.time) && std::fwrite(mm.data(), 2, pixels, frames.file()) == pixels &&
                  std::fwrite(frame.bgr.data(), 1, frame.bgr.size(), frames.file()) == frame.bgr.size();
        // This runs even when the frame's own write has just failed. The extra line does no harm,
        // since the loop then ends and no file is put in place.
        kvtools::writeTruth(truth.file(), csv.file(), frame.time, pose);
        ++count;
    }
    left.summarise();
    if (!written) {
        error = "cannot write " + framesPath + ": " + std::strerror(errno);
    } else {
        // Closing can still fail, so its result counts as part of writing and is known before any
        // target is replaced.
        written = frames.close(error) && truth.close(error) && (csvPath.empty() || csv.close(error));
    }
    if (!written || count == 0) {
        std::fprintf(stderr, "%s: %s%s\n", tool, count == 0 ? "no frame to write" : error.c_str(),
                     kvtools::earlierKept(framesPath).c_str());
        return 1;
    }
    // Reached only with at least one frame written and each open file closed without error.
    if (!frames.putInPlace(error) || !truth.putInPlace(error) || (!csvPath.empty() && !csv.putInPlace(error))) {
        std::fprintf(stderr, "%s: %s\n", tool, error.c_str());
        return 1;
    }
    std::printf("%zu\n", count);
    return 0;
}
