// Writes the synthetic capture session into a BVR file, for programs that use the library only
// through its shared library and cannot reach the recorder.

#include "TumFolderFrames.h"
#include "kvtest/SyntheticRecording.h"

#include "frames/depth/DepthFrameData.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

const char* const kUsage =
    "usage: kv_synthetic_recording_writer <recording.bvr> [seconds] [--shift | --every-kind]\n"
    "                                     [--size <width> <height>] [--codec <n>] [--reference <file>]\n"
    "  seconds      how long the session runs (0.5 by default)\n"
    "  --shift      depth as the pattern-projection sensor delivers it (raw shift values) instead of\n"
    "               millimetre images\n"
    "  --every-kind set i carries the raw depth kind i mod 5 (millimetres, shift values, stereo\n"
    "               disparities at 320 x 240, compact shifts, LiDAR), each with its own conversion\n"
    "  --codec      colour codec: 0 H.264, 1 JPEG (the default), 3 H.265\n"
    "  --size       the depth image size (64 x 48 by default)\n"
    "  --reference  also writes the depth every set holds, as the library converts it: int32\n"
    "               width and height, float32 fx, fy, cx, cy of the recorded intrinsics, then per\n"
    "               set a float64 timestamp and width x height float32 millimetres (NaN: no depth)\n"
    "Prints \"<frame sets> <IMU samples>\". Exits 0 on success, 2 for a wrong command line, 1 when\n"
    "the recording fails.\n";

// Writes the value's bytes in this machine's order. A failure is not reported here but stays in
// the stream's state, which writeReference() tests.
template <class T>
void put(std::ofstream& out, const T& value)
{
    out.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

// Generates each set's depth anew instead of reading the recording back, so `options` must be the
// ones the session was recorded with and `sets` the count it reported.
bool writeReference(const std::string& path, const kvtest::SyntheticSessionOptions& options,
                    int sets)
{
    std::ofstream out(path, std::ios::binary);
    // When the file did not open, the loop does not run and the result is false; a failed write
    // ends it before the next set.
    for (int set = 0; set < sets && out; ++set) {
        // Taken from the set's index, not from a running sum, so rounding errors do not add up
        // over a long session.
        const double time = options.startTime + set / kvtest::kSyntheticFrameRate;
        const auto payload = kvtest::syntheticDepthPayload(
            options, kvtest::syntheticDepthKindOfSet(options, set), set, time);
        // Must come before the image is read: a set may carry shift values or disparities, and the
        // reference holds what the library makes of them in millimetres.
        payload->prepareMillimeters();
        const DepthImage& mm = payload->millimeterImage;
        if (set == 0) {
            const KV::Intrinsics& k = payload->metadata.recordedIntrinsics;
            put(out, k.width);
            put(out, k.height);
            for (float v : {k.fx, k.fy, k.cx, k.cy})
                put(out, v);
        }
        put(out, payload->metadata.recordedTimestamp);
        // Goes through row(y) for each line, so the file gets exactly 4 × width bytes per row,
        // however the image spaces its rows in memory.
        for (int32_t y = 0; y < mm.height; ++y)
            out.write(reinterpret_cast<const char*>(mm.row(y)), std::streamsize(4 * mm.width));
    }
    return bool(out);
}

} // namespace

int main(int argc, char** argv)
{
    const char* tool = "kv_synthetic_recording_writer";
    if (kvtools::asksForHelp(argc, argv)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc < 2)
        return kvtools::usageError(tool, "needs a recording", kUsage);
    // The recording has to come first: "--shift out.bvr" is refused here instead of creating a
    // file named "--shift".
    if (argv[1][0] == '-')
        return kvtools::usageError(tool, std::string("unknown option ") + argv[1], kUsage);
    kvtest::SyntheticSessionOptions options;
    options.seconds = 0.5;
    options.iosWidth = 64;
    options.iosHeight = 48;
    std::string reference;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--shift") {
            options.depthKind = kvtest::SyntheticDepthKind::Shift;
        } else if (arg == "--every-kind") {
            options.everyDepthKind = true;
        } else if (arg == "--codec" && i + 1 < argc) {
            // An option without its value fails the i + 1 < argc test and falls through to the
            // last branch, which reports it as incomplete.
            options.colorCodec = std::atoi(argv[++i]);
        } else if (arg == "--size" && i + 2 < argc) {
            options.depthWidth = std::atoi(argv[++i]);
            options.depthHeight = std::atoi(argv[++i]);
        } else if (arg == "--reference" && i + 1 < argc) {
            reference = argv[++i];
        } else if (i == 2 && std::atof(argv[i]) > 0) {
            options.seconds = std::atof(argv[i]);
        } else {
            return kvtools::usageError(tool, "unknown or incomplete argument " + arg, kUsage);
        }
    }
    // Also catches words that are no numbers, which atoi() turns into 0.
    if (options.depthWidth <= 0 || options.depthHeight <= 0)
        return kvtools::usageError(tool, "--size takes a positive width and height", kUsage);
    kvtest::SyntheticSessionCounts counts;
    if (!kvtest::recordSyntheticSession(argv[1], options, &counts))
        return 1;
    // Comes after the recording because it needs the number of sets. If it fails, the recording
    // has already been made, but no counts are printed and the exit code is 1.
    if (!reference.empty() && !writeReference(reference, options, counts.frameSets))
        return 1;
    std::printf("%d %d\n", counts.frameSets, counts.imuSamples);
    return 0;
}
