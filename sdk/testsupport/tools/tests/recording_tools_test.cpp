// The recording tools as a user runs them: their command lines (--help, unknown options), the
// outside input they read (frames files, accelerometer logs, TUM-format folders) and their exit
// codes, on small crafted inputs.

#include "TumFolderFrames.h"

#include "frames/codecs/ImageCodec.h"
#include "kvtest/BoundedChild.h"
#include "kvtest/ScratchFolder.h"
#include "recording/BVRFileReader.h"
#include "frames/depth/DepthFrameData.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct ToolRun {
    int code = -1; // the exit code; -1 when the tool had to be killed
    std::string out, err;
};

std::string readText(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The address space a tool run may take (outside sanitized builds): far above what the tools need,
// far below what a reader that reads a device or pairs quadratically would take.
constexpr rlim_t kToolAddressSpace = rlim_t(4) << 30;

// Runs a tool in `folder` with its output in files there, killing it after `seconds`, so that a
// tool that hangs or grows without bound fails its case instead of stopping the run.
ToolRun run(const fs::path& folder, const std::vector<std::string>& words, int seconds = 20)
{
    const fs::path out = folder / ".out", err = folder / ".err";
    std::vector<char*> argv;
    for (const std::string& w : words)
        argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    // One malloc arena, so that the limit measures what the tool allocates, not its threads.
    static char oneArena[] = "MALLOC_ARENA_MAX=1";
    std::vector<char*> environment;
    for (char** entry = environ; *entry; ++entry)
        environment.push_back(*entry);
    environment.push_back(oneArena);
    environment.push_back(nullptr);
    const bool limited = !kvtest::sanitizedBuild();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::chdir(folder.c_str()) != 0)
            ::_exit(125);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(o, 1);
        ::dup2(e, 2);
        const struct rlimit space = {kToolAddressSpace, kToolAddressSpace};
        if (limited)
            ::setrlimit(RLIMIT_AS, &space);
        ::execve(argv[0], argv.data(), environment.data());
        ::_exit(126);
    }
    ToolRun result;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            result.err = readText(err);
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readText(out);
    result.err = readText(err);
    return result;
}

template <class T>
void put(std::ofstream& out, const T& value)
{
    out.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

// A frames file of 8 × 6 frames at the given times, frame i a plane 1000 + i millimetres away.
void writeFrames(const fs::path& path, const std::vector<double>& times)
{
    std::ofstream out(path, std::ios::binary);
    put(out, int32_t(8));
    put(out, int32_t(6));
    for (float v : {8.0f, 8.0f, 4.0f, 3.0f})
        put(out, v);
    for (size_t i = 0; i < times.size(); ++i) {
        put(out, times[i]);
        for (int p = 0; p < 48; ++p)
            put(out, uint16_t(1000 + i));
        for (int p = 0; p < 48 * 3; ++p)
            put(out, uint8_t(40 * i));
    }
}

// The depth frames and accelerometer events of a recording, by time, in file order.
struct Recorded {
    bool whole = false;
    std::vector<double> frames, readings;
    std::vector<std::shared_ptr<DepthFrameData>> depths;
    std::vector<char> order; // 'f' frame, 'a' reading
};

Recorded readRecording(const fs::path& path)
{
    Recorded r;
    BVRFileReader reader;
    if (!reader.open(path.string()))
        return r;
    RecordedEvent event;
    while (reader.readNextPacket(event)) {
        if (event.kind == RecordedEndOfFile) {
            r.whole = true;
            break;
        }
        if (event.kind == RecordedDepthFrame) {
            r.frames.push_back(event.timestamp);
            r.depths.push_back(std::static_pointer_cast<DepthFramePayload>(event.payload)->frame);
            r.order.push_back('f');
        } else if (event.kind == RecordedAccelerometer) {
            r.readings.push_back(event.timestamp);
            r.order.push_back('a');
        }
    }
    return r;
}

const std::vector<std::string> kTools = {KV_RGBD_RECORDING_WRITER, KV_TUM_FRAMES_WRITER, KV_TUM_RECORDING_WRITER,
                                         KV_SYNTHETIC_RECORDING_WRITER};

// Every tool answers --help and -h with its usage and exit 0, and refuses an option it does not
// know with exit 2; neither writes a file.
TEST(RecordingTools, AnswerHelpAndRefuseUnknownOptions)
{
    kvtest::ScratchFolder folder("recording-tools-help");
    for (const std::string& tool : kTools) {
        SCOPED_TRACE(tool);
        for (const char* help : {"--help", "-h"}) {
            const ToolRun r = run(folder.path(), {tool, help});
            EXPECT_EQ(r.code, 0);
            EXPECT_EQ(r.out.rfind("usage: " + fs::path(tool).filename().string(), 0), 0u) << r.out;
        }
        // After other arguments too.
        EXPECT_EQ(run(folder.path(), {tool, "a.bvr", "--help"}).code, 0);
        for (const std::vector<std::string>& words :
             {std::vector<std::string>{tool, "--frobnicate"}, {tool, "a", "b", "c", "--frobnicate"}, {tool}}) {
            const ToolRun r = run(folder.path(), words);
            EXPECT_EQ(r.code, 2) << r.err;
            EXPECT_NE(r.err.find("usage: "), std::string::npos) << r.err;
        }
        size_t files = 0;
        for (const auto& entry : fs::directory_iterator(folder.path()))
            files += entry.path().filename().string()[0] != '.' ? 1 : 0;
        EXPECT_EQ(files, 0u) << "a tool wrote a file for a command line it refused";
    }
}

// An accelerometer log is read only when it is a regular file of readings: a log of endless
// zero bytes stops at the line bound, a pipe is refused without waiting for a writer, a folder
// and lines that are not readings are errors naming the file (and the line), with exit 2.
TEST(RecordingTools, AccelerometerLogsThatAreNoLogsAreRefused)
{
    kvtest::ScratchFolder folder("recording-tools-accelerometer");
    const fs::path frames = folder.path() / "frames.raw";
    writeFrames(frames, {1.0, 1.033});
    const fs::path pipe = folder.path() / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::ofstream(folder.path() / "words.txt") << "# timestamp ax ay az\n1.0 0 9.8 0\n1.01 zero 9.8 0\n";
    std::ofstream(folder.path() / "five.txt") << "1.0 0 9.8 0 7\n";
    std::ofstream(folder.path() / "nan.txt") << "nan 0 9.8 0\n";
    std::ofstream(folder.path() / "comments.txt") << "# nothing\n\n";
    std::ofstream(folder.path() / "long.txt") << std::string(5000, '1') << " 0 0 0\n";
    struct Case {
        std::string log;
        std::string says;
    };
    const Case cases[] = {
        {"/dev/zero", "/dev/zero: is not a regular file"},
        {pipe.string(), pipe.string() + ": is not a regular file"},
        {folder.path().string(), folder.path().string() + ": is a folder"},
        {"words.txt", "words.txt:3: not a reading"},
        {"five.txt", "five.txt:1: not a reading"},
        {"nan.txt", "nan.txt:1: not a reading"},
        {"comments.txt", "comments.txt: holds no accelerometer reading"},
        {"long.txt", "long.txt:1: a line longer than 4096 bytes"},
        {"missing.txt", "missing.txt: is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        const ToolRun r = run(folder.path(), {KV_RGBD_RECORDING_WRITER, frames.string(), "out.bvr", "--accelerometer", c.log}, 10);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(folder.path() / "out.bvr"));
    }
}

// Frames whose time is no capture time are left out, named, with exit 1; the others are recorded
// with the accelerometer readings in time order among them (a NaN time takes no reading before it).
// A recording that cannot be made exits 1 and keeps the earlier file.
TEST(RecordingTools, FramesWithoutACaptureTimeAreLeftOutAndFailuresExitNonZero)
{
    kvtest::ScratchFolder folder("recording-tools-times");
    std::ofstream(folder.path() / "accel.txt") << "0.9 0 9.8 0\n1.02 0 9.8 0\n1.05 0 9.8 0\n2.5 0 9.8 0\n";
    const fs::path frames = folder.path() / "frames.raw";
    writeFrames(frames, {1.0, NAN, 1.033, -1.0, INFINITY, 1.066});
    const ToolRun r = run(folder.path(), {KV_RGBD_RECORDING_WRITER, frames.string(), "out.bvr", "--accelerometer", "accel.txt"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.out, "3\n");
    for (const char* said : {"frame 1 is left out: its time (nan s)", "frame 3 is left out: its time (-1 s)",
                             "frame 4 is left out: its time (inf s)"})
        EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
    const Recorded recorded = readRecording(folder.path() / "out.bvr");
    EXPECT_TRUE(recorded.whole);
    EXPECT_EQ(recorded.frames, (std::vector<double>{1.0, 1.033, 1.066}));
    EXPECT_EQ(std::string(recorded.order.begin(), recorded.order.end()), "afafafa");

    // Every frame good: exit 0. A recording into a folder that does not exist: exit 1.
    writeFrames(frames, {1.0, 1.033});
    EXPECT_EQ(run(folder.path(), {KV_RGBD_RECORDING_WRITER, frames.string(), "good.bvr"}).code, 0);
    const uintmax_t good = fs::file_size(folder.path() / "good.bvr");
    const ToolRun missing = run(folder.path(), {KV_RGBD_RECORDING_WRITER, frames.string(), "no/such/folder/out.bvr"});
    EXPECT_EQ(missing.code, 1) << missing.err;
    EXPECT_NE(missing.err.find("cannot record into no/such/folder/out.bvr"), std::string::npos) << missing.err;
    // A frames file cut inside its last frame: the whole frames are recorded, the cut is said.
    {
        std::ofstream cut(frames, std::ios::binary | std::ios::app);
        cut << "123456789012";
    }
    const ToolRun cut = run(folder.path(), {KV_RGBD_RECORDING_WRITER, frames.string(), "good.bvr"});
    EXPECT_EQ(cut.code, 1);
    EXPECT_NE(cut.err.find("its last frame is cut short"), std::string::npos) << cut.err;
    EXPECT_EQ(fs::file_size(folder.path() / "good.bvr"), good);
}

// A small folder in the TUM benchmark's layout (rgb.txt, depth.txt, groundtruth.txt,
// accelerometer.txt and their PNGs) becomes a recording in one command: each colour image with
// the nearest depth image within 20 ms, at the depth image's time, its depth at full resolution,
// the accelerometer readings among the frames, the ground truth at each frame as TUM lines and as
// the examples' CSV. The frames writer takes the same folder.
TEST(RecordingTools, ATumFolderBecomesARecordingInOneCommand)
{
    kvtest::ScratchFolder folder("recording-tools-tum");
    const fs::path tum = folder.path() / "tum";
    fs::create_directories(tum / "rgb");
    fs::create_directories(tum / "depth");
    // Depth frames at 10.000, 10.045 (no colour within 20 ms), 10.070; colour at 10.010,
    // 10.072 and 10.130 (no depth within 20 ms).
    const std::vector<double> depthTimes = {10.000, 10.045, 10.070};
    const std::vector<double> colourTimes = {10.010, 10.072, 10.130};
    std::ofstream depthList(tum / "depth.txt"), colourList(tum / "rgb.txt");
    depthList << "# depth maps\n# file: 'crafted'\n# timestamp filename\n";
    colourList << "# color images\n# timestamp filename\n";
    for (size_t i = 0; i < depthTimes.size(); ++i) {
        std::vector<uint16_t> raw(640 * 480, uint16_t(5001 + 1000 * i)); // 1000.2 mm, 1200.2 mm, ...
        raw[0] = 0;                                                        // no depth
        char name[64];
        std::snprintf(name, sizeof(name), "depth/%.6f.png", depthTimes[i]);
        ASSERT_TRUE(saveImageFile(kImagePng, reinterpret_cast<const uint8_t*>(raw.data()), raw.size() * 2,
                                  kPixelGray16, 640, 640 * 2, 480, (tum / name).string(), 1.0f));
        depthList << std::fixed << depthTimes[i] << ' ' << name << '\n';
    }
    for (size_t i = 0; i < colourTimes.size(); ++i) {
        std::vector<uint8_t> rgba(640 * 480 * 4, 255);
        for (size_t p = 0; p < 640 * 480; ++p) {
            rgba[4 * p] = uint8_t(50 * (i + 1));
            rgba[4 * p + 1] = 100;
            rgba[4 * p + 2] = 150;
        }
        char name[64];
        std::snprintf(name, sizeof(name), "rgb/%.6f.png", colourTimes[i]);
        ASSERT_TRUE(saveImageFile(kImagePng, rgba.data(), rgba.size(), kPixelRgba8, 640, 640 * 4, 480,
                                  (tum / name).string(), 1.0f));
        colourList << std::fixed << colourTimes[i] << ' ' << name << '\n';
    }
    depthList.close();
    colourList.close();
    // The camera moves 1 m along x in one second, turned 90° about z.
    std::ofstream(tum / "groundtruth.txt") << "# ground truth\n9.9 0 0 1 0 0 0.70710678 0.70710678\n"
                                              "10.9 1 0 1 0 0 0.70710678 0.70710678\n";
    std::ofstream(tum / "accelerometer.txt") << "# accelerometer data\n9.95 0 9.80665 0\n10.03 0 9.80665 0\n"
                                                "10.2 0 9.80665 0\n";

    const ToolRun r = run(folder.path(), {KV_TUM_RECORDING_WRITER, tum.string(), "desk.bvr"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "2\n");
    const Recorded recorded = readRecording(folder.path() / "desk.bvr");
    ASSERT_TRUE(recorded.whole);
    ASSERT_EQ(recorded.frames, (std::vector<double>{10.000, 10.070}));
    EXPECT_EQ(std::string(recorded.order.begin(), recorded.order.end()), "afafa");
    for (size_t i = 0; i < 2; ++i) {
        recorded.depths[i]->prepareMillimeters();
        const DepthImage& mm = recorded.depths[i]->millimeterImage;
        EXPECT_FLOAT_EQ(mm.row(10)[10], 1000.2f + 400.0f * i) << "the depth images' 0.2 mm are kept";
        EXPECT_TRUE(std::isnan(mm.row(0)[0]));
    }
    // The ground truth at each frame: 10.0 lies a tenth into the motion, 10.07 at 0.17.
    const std::string tumLines = readText(folder.path() / "desk-truth.txt");
    const std::string csv = readText(folder.path() / "desk-truth.csv");
    std::istringstream lines(tumLines), rows(csv);
    for (double expected : {0.1, 0.17}) {
        double t, x, y, z, qx, qy, qz, qw;
        ASSERT_TRUE(lines >> t >> x >> y >> z >> qx >> qy >> qz >> qw) << tumLines;
        EXPECT_NEAR(x, expected, 1e-5);
        EXPECT_NEAR(std::fabs(qz), 0.70710678, 1e-5);
        std::string row;
        ASSERT_TRUE(std::getline(rows, row)) << csv;
        std::replace(row.begin(), row.end(), ',', ' ');
        std::istringstream fields(row);
        std::vector<double> v(17);
        for (double& value : v)
            ASSERT_TRUE(fields >> value) << row;
        EXPECT_NEAR(v[0], t, 1e-6);
        // Row by row: a quarter turn about z (x goes to y), the translation in the last column.
        const std::vector<double> matrix = {0, -1, 0, expected, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 1};
        for (int k = 0; k < 16; ++k)
            EXPECT_NEAR(v[1 + k], matrix[size_t(k)], 1e-5) << "element " << k;
    }

    // The frames writer on the same folder: the same two frames, the same truth.
    const ToolRun f = run(folder.path(), {KV_TUM_FRAMES_WRITER, tum.string(), "desk.frames", "truth.txt", "--truth-csv",
                                      "truth.csv"});
    ASSERT_EQ(f.code, 0) << f.err;
    EXPECT_EQ(f.out, "2\n");
    EXPECT_EQ(fs::file_size(folder.path() / "desk.frames"), 24u + 2u * (8u + 640u * 480u * 5u));
    EXPECT_EQ(readText(folder.path() / "truth.txt"), tumLines);
    EXPECT_EQ(readText(folder.path() / "truth.csv"), csv);
    // A folder that is none: exit 3, named.
    const ToolRun none = run(folder.path(), {KV_TUM_RECORDING_WRITER, (folder.path() / "nowhere").string(), "x.bvr"});
    EXPECT_EQ(none.code, 3);
    EXPECT_NE(none.err.find("nowhere/rgb.txt"), std::string::npos) << none.err;
}

// The shared slow stretch's own frame lists pair its frames as the benchmark's association tool
// does: at least the 240 pairs its associations.txt chose, each within 20 ms, no depth image twice,
// in colour time order.
TEST(RecordingTools, PairsTheSharedStretchFromItsFrameLists)
{
    const std::string stretch = kvtest::TumStretch::slowStretchPath();
    if (!fs::exists(stretch + "/rgb.txt"))
        GTEST_SKIP() << "no shared data at " << stretch;
    kvtest::ScratchFolder folder("recording-tools-pairs");
    for (const char* name : {"rgb.txt", "depth.txt", "groundtruth.txt"})
        fs::copy_file(stretch + "/" + name, folder.path() / name);
    fs::create_directory_symlink(stretch + "/depth", folder.path() / "depth");
    kvtest::TumStretch paired;
    ASSERT_TRUE(paired.open(folder.path().string()));
    EXPECT_GE(paired.size(), 240u);
    std::set<double> depths;
    for (size_t i = 0; i < paired.size(); ++i) {
        const kvtest::TumFrameFiles& f = paired.frame(i);
        EXPECT_LE(std::fabs(f.colourTime - f.depthTime), kvtest::TumStretch::kAssociationWindow) << i;
        EXPECT_TRUE(depths.insert(f.depthTime).second) << i;
        if (i > 0) {
            EXPECT_GT(f.colourTime, paired.frame(i - 1).colourTime) << i;
        }
        EXPECT_TRUE(fs::exists(f.depthPath)) << f.depthPath;
    }
}

// The bytes of a file ("" when there is none).
std::string bytesOf(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A 16-bit depth PNG (every sample `units`) or an RGBA colour PNG of width × height.
void writeDepthPng(const fs::path& path, int32_t width, int32_t height, uint16_t units)
{
    const std::vector<uint16_t> raw(size_t(width) * size_t(height), units);
    ASSERT_TRUE(saveImageFile(kImagePng, reinterpret_cast<const uint8_t*>(raw.data()), raw.size() * 2, kPixelGray16,
                              width, int64_t(width) * 2, height, path.string(), 1.0f));
}

void writeColourPng(const fs::path& path, int32_t width, int32_t height, uint8_t red)
{
    std::vector<uint8_t> rgba(size_t(width) * size_t(height) * 4, 200);
    for (size_t p = 0; p < rgba.size(); p += 4)
        rgba[p] = red;
    ASSERT_TRUE(saveImageFile(kImagePng, rgba.data(), rgba.size(), kPixelRgba8, width, int64_t(width) * 4, height,
                              path.string(), 1.0f));
}

// A TUM folder of `frames` pairs 33 ms apart from 10.0 s (colour, then depth 5 ms later) listed in
// associations.txt, and a ground truth over all of them. Image i is named "<i>.png".
void writeTumFolder(const fs::path& tum, size_t frames)
{
    fs::create_directories(tum / "rgb");
    fs::create_directories(tum / "depth");
    std::ofstream list(tum / "associations.txt");
    for (size_t i = 0; i < frames; ++i) {
        const std::string name = std::to_string(i) + ".png";
        writeDepthPng(tum / "depth" / name, 640, 480, uint16_t(5000 + 100 * i));
        writeColourPng(tum / "rgb" / name, 640, 480, uint8_t(30 * i));
        char line[128];
        std::snprintf(line, sizeof(line), "%.6f rgb/%s %.6f depth/%s\n", 10.0 + 0.033 * double(i), name.c_str(),
                      10.005 + 0.033 * double(i), name.c_str());
        list << line;
    }
    std::ofstream(tum / "groundtruth.txt") << "9.9 0 0 1 0 0 0 1\n11.9 1 0 1 0 0 0 1\n";
}

// The CRC of PNG chunks (ISO 3309), over a chunk's type and data.
uint32_t pngCrc(const std::string& bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// The first bytes of a 16-bit grey PNG that claims width × height, and a little of no image data.
std::string pngClaiming(uint32_t width, uint32_t height)
{
    auto big = [](uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    const std::string ihdr = "IHDR" + big(width) + big(height) + std::string{16, 0, 0, 0, 0};
    return std::string("\x89PNG\r\n\x1a\n", 8) + big(13) + ihdr + big(pngCrc(ihdr)) + big(4) + "IDAT" +
           std::string(4, 'x') + big(0);
}

// A process id that no process has: a child's, once it has ended.
pid_t deadProcessId()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// The outputs of the recording tools, and their bytes.
struct Outputs {
    std::vector<fs::path> paths;
    std::vector<std::string> bytes;
    void take()
    {
        bytes.clear();
        for (const fs::path& path : paths)
            bytes.push_back(bytesOf(path));
    }
};

// A run that records nothing, or fails, keeps the earlier recording and the ground truth beside
// it byte for byte, whichever tool it is and wherever it fails: a folder whose images are left
// out one and all, a folder refused, a frames file of frames without a capture time, a ground
// truth that cannot be written. What a run that died left (regular files named for an output with
// the id of a process that no longer runs) goes at the next start; nothing else does.
TEST(RecordingTools, AFailedRunKeepsTheEarlierRecordingAndItsTruth)
{
    kvtest::ScratchFolder folder("recording-tools-kept");
    const fs::path tum = folder.path() / "tum";
    writeTumFolder(tum, 3);
    ASSERT_EQ(run(folder.path(), {KV_TUM_RECORDING_WRITER, tum.string(), "desk.bvr"}).code, 0);
    ASSERT_EQ(run(folder.path(), {KV_TUM_FRAMES_WRITER, tum.string(), "desk.frames", "truth.txt", "--truth-csv",
                                  "truth.csv"}).code,
              0);
    Outputs earlier;
    for (const char* name : {"desk.bvr", "desk-truth.txt", "desk-truth.csv", "desk.frames", "truth.txt", "truth.csv"})
        earlier.paths.push_back(folder.path() / name);
    earlier.take();
    for (const std::string& bytes : earlier.bytes)
        ASSERT_FALSE(bytes.empty());

    // Depth images whose headers are sound and whose data is not: every frame is left out.
    const fs::path broken = folder.path() / "broken";
    writeTumFolder(broken, 3);
    for (int i = 0; i < 3; ++i)
        fs::resize_file(broken / "depth" / (std::to_string(i) + ".png"), 64);
    // Frames all outside the ground truth.
    const fs::path untimed = folder.path() / "untimed";
    writeTumFolder(untimed, 2);
    std::ofstream(untimed / "groundtruth.txt") << "1.0 0 0 0 0 0 0 1\n2.0 0 0 0 0 0 0 1\n";
    // A folder refused before anything is written.
    const fs::path unsorted = folder.path() / "unsorted";
    writeTumFolder(unsorted, 2);
    std::ofstream(unsorted / "associations.txt") << "10.1 rgb/0.png 10.1 depth/0.png\n10.0 rgb/1.png 10.0 depth/1.png\n";
    writeFrames(folder.path() / "untimed.raw", {NAN, NAN});
    writeFrames(folder.path() / "good.raw", {1.0, 1.1});

    struct Case {
        std::vector<std::string> words;
        int code;
        std::string says;
    };
    const std::string tool = KV_TUM_RECORDING_WRITER, frames = KV_TUM_FRAMES_WRITER;
    const Case cases[] = {
        {{tool, broken.string(), "desk.bvr"}, 1, "no frame to record; the earlier desk.bvr is kept"},
        {{tool, untimed.string(), "desk.bvr"}, 1, "the ground truth does not reach the frame's time"},
        {{tool, unsorted.string(), "desk.bvr"}, 3, "associations.txt:2: its colour time"},
        {{tool, tum.string(), "desk.bvr", "--truth", "/dev/full"}, 1, "cannot write /dev/full: No space left on device"},
        {{KV_RGBD_RECORDING_WRITER, "untimed.raw", "desk.bvr"}, 1, "no frame to record; the earlier desk.bvr is kept"},
        {{frames, broken.string(), "desk.frames", "truth.txt", "--truth-csv", "truth.csv"}, 1,
         "no frame to write; the earlier desk.frames is kept"},
        {{frames, unsorted.string(), "desk.frames", "truth.txt", "--truth-csv", "truth.csv"}, 3, "its colour time"},
        {{frames, tum.string(), "desk.frames", "truth.txt", "--truth-csv", "/dev/full"}, 1,
         "cannot write /dev/full: No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0] + " " + c.words[1] + " " + c.words.back());
        const ToolRun r = run(folder.path(), c.words);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        Outputs now = earlier;
        now.take();
        for (size_t i = 0; i < now.paths.size(); ++i)
            EXPECT_TRUE(now.bytes[i] == earlier.bytes[i]) << now.paths[i] << " changed";
        for (const auto& entry : fs::directory_iterator(folder.path()))
            EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos) << entry.path();
    }

    // Leftovers of runs that died: the regular files of dead processes go with the next run, even
    // one that fails; a folder or a link of such a name, or the file of a running process, stays.
    const std::string dead = std::to_string(deadProcessId()), alive = std::to_string(::getpid());
    const fs::path cut = folder.path() / ("desk.bvr.partial-" + dead);
    const fs::path cutTruth = folder.path() / ("desk-truth.txt.partial-" + dead);
    const fs::path running = folder.path() / ("desk-truth.csv.partial-" + alive);
    const fs::path otherFolder = folder.path() / ("desk-truth.csv.partial-" + dead);
    const fs::path link = folder.path() / ("desk.bvr.partial-" + dead + "0");
    std::ofstream(cut).flush();
    std::ofstream(cutTruth) << "1 0 0 0 0 0 0 1\n";
    std::ofstream(running) << "in use";
    fs::create_directory(otherFolder);
    fs::create_symlink(folder.path() / "desk.bvr", link);
    const ToolRun r = run(folder.path(), {tool, unsorted.string(), "desk.bvr"});
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find("removed " + cut.filename().string()), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(cut));
    EXPECT_FALSE(fs::exists(cutTruth));
    EXPECT_TRUE(fs::exists(running));
    EXPECT_TRUE(fs::is_directory(otherFolder));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(bytesOf(folder.path() / "desk.bvr"), earlier.bytes[0]);

    // A run that succeeds replaces all three.
    const ToolRun again = run(folder.path(), {tool, untimed.string(), "desk.bvr"});
    ASSERT_EQ(again.code, 1);
    std::ofstream(untimed / "groundtruth.txt") << "9.9 0 0 1 0 0 0 1\n11.9 1 0 1 0 0 0 1\n";
    ASSERT_EQ(run(folder.path(), {tool, untimed.string(), "desk.bvr"}).code, 0);
    EXPECT_NE(bytesOf(folder.path() / "desk.bvr"), earlier.bytes[0]);
    EXPECT_EQ(readRecording(folder.path() / "desk.bvr").frames.size(), 2u);
    std::istringstream truthLines(readText(folder.path() / "desk-truth.txt"));
    EXPECT_EQ(std::count(std::istreambuf_iterator<char>(truthLines), std::istreambuf_iterator<char>(), '\n'), 2);
}

// A TUM folder whose lists or images are not what they seem is refused before anything is
// written, naming the file and the line: pipes and devices without reading from them, images too
// large or of another size from their headers alone, missing images as missing, lines that are no
// frame lines, times that do not increase. Each refusal comes with exit 3 (the runs are bounded in
// time and address space, so that a reader that waits or grows fails its case).
TEST(RecordingTools, TumFoldersThatAreNotWhatTheySeemAreRefused)
{
    kvtest::ScratchFolder folder("recording-tools-refused");
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        std::string says;
    };
    const auto fifo = [](const fs::path& path) {
        fs::remove(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    };
    const auto useLists = [](const fs::path& tum) {
        fs::remove(tum / "associations.txt");
        std::ofstream(tum / "rgb.txt") << "# colour\n10.000000 rgb/0.png\n10.033000 rgb/1.png\n";
        std::ofstream(tum / "depth.txt") << "# depth\n10.005000 depth/0.png\n10.038000 depth/1.png\n";
    };
    const std::string line1 = "associations.txt:1: ", line2 = "associations.txt:2: ";
    const Case cases[] = {
        {"pipe-list", [&](const fs::path& tum) { fifo(tum / "associations.txt"); },
         "associations.txt: is not a regular file (a pipe)"},
        {"pipe-depth", [&](const fs::path& tum) { fifo(tum / "depth" / "1.png"); },
         line2 + "depth/1.png: is not a regular file (a pipe)"},
        {"device-colour",
         [](const fs::path& tum) {
             fs::remove(tum / "rgb" / "0.png");
             fs::create_symlink("/dev/zero", tum / "rgb" / "0.png");
         },
         line1 + "rgb/0.png: is not a regular file (a device)"},
        {"folder-depth",
         [](const fs::path& tum) {
             fs::remove(tum / "depth" / "0.png");
             fs::create_directory(tum / "depth" / "0.png");
         },
         line1 + "depth/0.png: is a folder"},
        {"claims-16384",
         [](const fs::path& tum) { std::ofstream(tum / "depth" / "1.png", std::ios::binary) << pngClaiming(16384, 16384); },
         line2 + "depth/1.png: is a 16384 x 16384 image, not its colour image's 640 x 480"},
        {"too-large-file", [](const fs::path& tum) { fs::resize_file(tum / "rgb" / "1.png", (uint64_t(16) << 20) + 1); },
         line2 + "rgb/1.png: is 16777217 bytes, more than the 16 MiB an image file may hold"},
        {"other-depth-size", [](const fs::path& tum) { writeDepthPng(tum / "depth" / "1.png", 320, 240, 5000); },
         line2 + "depth/1.png: is a 320 x 240 image, not its colour image's 640 x 480"},
        {"other-colour-size", [](const fs::path& tum) { writeColourPng(tum / "rgb" / "0.png", 641, 480, 9); },
         line1 + "rgb/0.png: is a 641 x 480 image, not the camera's 640 x 480"},
        {"no-image", [](const fs::path& tum) { std::ofstream(tum / "rgb" / "1.png") << "no image here"; },
         line2 + "rgb/1.png: is no PNG, JPEG or BMP image"},
        {"missing", [](const fs::path& tum) { fs::remove(tum / "rgb" / "1.png"); }, line2 + "rgb/1.png: is missing"},
        {"garbage-line",
         [](const fs::path& tum) {
             std::ofstream(tum / "associations.txt", std::ios::app) << "10.1 rgb/0.png depth/0.png\n";
         },
         "associations.txt:3: not a line \"colour-time colour-file depth-time depth-file\": \"10.1 rgb/0.png "
         "depth/0.png\""},
        {"nan-time",
         [](const fs::path& tum) {
             std::ofstream(tum / "associations.txt") << "# pairs\n\nnan rgb/0.png 10.0 depth/0.png\n";
         },
         "associations.txt:3: not a line"},
        {"unsorted",
         [](const fs::path& tum) {
             std::ofstream(tum / "associations.txt") << "10.1 rgb/0.png 10.1 depth/0.png\n"
                                                        "10.0 rgb/1.png 10.2 depth/1.png\n";
         },
         line2 + "its colour time 10.000000 does not come after the one before it (10.100000): the times must "
                 "increase"},
        {"same-depth-time",
         [](const fs::path& tum) {
             std::ofstream(tum / "associations.txt") << "10.0 rgb/0.png 10.1 depth/0.png\n"
                                                        "10.1 rgb/1.png 10.1 depth/1.png\n";
         },
         line2 + "its depth time 10.100000 does not come after"},
        {"long-line",
         [](const fs::path& tum) { std::ofstream(tum / "associations.txt") << std::string(5000, '1') << '\n'; },
         "associations.txt:1: a line longer than 4096 bytes"},
        {"pipe-rgb-list",
         [&](const fs::path& tum) {
             useLists(tum);
             fifo(tum / "rgb.txt");
         },
         "rgb.txt: is not a regular file (a pipe)"},
        {"repeated-rgb-time",
         [&](const fs::path& tum) {
             useLists(tum);
             std::ofstream(tum / "rgb.txt", std::ios::app) << "10.033000 rgb/1.png\n";
         },
         "rgb.txt:4: its time 10.033000 does not come after the one before it"},
        {"rgb-list-line",
         [&](const fs::path& tum) {
             useLists(tum);
             std::ofstream(tum / "rgb.txt", std::ios::app) << "10.1 rgb/1.png extra\n";
         },
         "rgb.txt:4: not a line \"timestamp file\""},
        {"pipe-truth", [&](const fs::path& tum) { fifo(tum / "groundtruth.txt"); }, "groundtruth.txt: not a regular file"},
        {"pipe-accelerometer", [&](const fs::path& tum) { fifo(tum / "accelerometer.txt"); },
         "accelerometer.txt: is not a regular file (a pipe)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path tum = folder.path() / c.name;
        writeTumFolder(tum, 2);
        c.spoil(tum);
        for (const std::string& tool : {std::string(KV_TUM_RECORDING_WRITER), std::string(KV_TUM_FRAMES_WRITER)}) {
            const std::vector<std::string> words =
                tool == KV_TUM_RECORDING_WRITER ? std::vector<std::string>{tool, tum.string(), "out.bvr"}
                                                : std::vector<std::string>{tool, tum.string(), "out.frames", "t.txt"};
            const ToolRun r = run(folder.path(), words, 60);
            EXPECT_EQ(r.code, 3) << tool << ": " << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << tool << ": " << r.err;
            EXPECT_NE(r.err.find(tum.string()), std::string::npos) << "the file is named in full: " << r.err;
        }
        for (const char* output : {"out.bvr", "out-truth.txt", "out-truth.csv", "out.frames", "t.txt"})
            EXPECT_FALSE(fs::exists(folder.path() / output)) << output;
    }
}

// The frame lists are paired in one sorted pass: 20,000 colour and 20,000 depth frames two
// microseconds apart (each colour frame within 20 ms of thousands of depth frames, its own 0.3 µs
// after it) pair within a bounded child's address space, each colour frame with its own depth
// frame, both times increasing.
TEST(RecordingTools, DenseFrameListsPairInOnePass)
{
    kvtest::ScratchFolder folder("recording-tools-dense");
    constexpr int kFrames = 20000;
    {
        std::ofstream colours(folder.path() / "rgb.txt"), depths(folder.path() / "depth.txt");
        char line[64];
        for (int i = 0; i < kFrames; ++i) {
            std::snprintf(line, sizeof(line), "%.7f rgb/%d.png\n", 10.0 + 2e-6 * i, i);
            colours << line;
            std::snprintf(line, sizeof(line), "%.7f depth/%d.png\n", 10.0000003 + 2e-6 * i, i);
            depths << line;
        }
    }
    kvtest::TumStretch paired;
    std::string error;
    ASSERT_TRUE(paired.open(folder.path().string(), &error)) << error;
    EXPECT_EQ(paired.size(), size_t(kFrames));
    for (size_t i = 0; i < paired.size(); ++i) {
        const kvtest::TumFrameFiles& f = paired.frame(i);
        ASSERT_NEAR(f.depthTime - f.colourTime, 3e-7, 1e-8) << i;
        if (i > 0) {
            ASSERT_GT(f.colourTime, paired.frame(i - 1).colourTime) << i;
            ASSERT_GT(f.depthTime, paired.frame(i - 1).depthTime) << i;
        }
    }
    // Within a bounded child too: the pairing takes memory in proportion to the frames.
    if (std::getenv("KV_DENSE_PAIRING_CHILD"))
        return;
    EXPECT_EQ(kvtest::runTestInBoundedChild("RecordingTools.DenseFrameListsPairInOnePass", "KV_DENSE_PAIRING_CHILD", "1",
                                            uint64_t(512) << 20, 120),
              0);
}

// "slow" and "fast" name the shared stretches only when nothing of that name is in the working
// folder: a folder of one's own named "fast" is recorded as it is.
TEST(RecordingTools, AFolderOfOnesOwnNamedFastIsTakenAsItIs)
{
    kvtest::ScratchFolder folder("recording-tools-fast");
    writeTumFolder(folder.path() / "fast", 2);
    const ToolRun r = run(folder.path(), {KV_TUM_RECORDING_WRITER, "fast", "fast.bvr"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "2\n");
    EXPECT_EQ(readRecording(folder.path() / "fast.bvr").frames, (std::vector<double>{10.005, 10.038}));
}

// A recording that cannot be written says which file and the system's reason; a frame's time far
// beyond any clock is said in a short form.
TEST(RecordingTools, WriteFailuresGiveTheSystemsReasonAndTimesStayShort)
{
    kvtest::ScratchFolder folder("recording-tools-reasons");
    writeFrames(folder.path() / "frames.raw", {1.0, 1e300});
    const ToolRun full = run(folder.path(), {KV_RGBD_RECORDING_WRITER, "frames.raw", "/dev/full"});
    EXPECT_EQ(full.code, 1);
    EXPECT_NE(full.err.find("the recording /dev/full could not be written: a write failed: No space left on device"),
              std::string::npos)
        << full.err;
    const ToolRun missing = run(folder.path(), {KV_RGBD_RECORDING_WRITER, "frames.raw", "no/such/folder/out.bvr"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("cannot record into no/such/folder/out.bvr: cannot create no/such/folder/out.bvr.partial-"),
              std::string::npos)
        << missing.err;
    EXPECT_NE(missing.err.find(": No such file or directory"), std::string::npos) << missing.err;
    const ToolRun far = run(folder.path(), {KV_RGBD_RECORDING_WRITER, "frames.raw", "far.bvr"});
    EXPECT_EQ(far.code, 0) << far.err;
    EXPECT_NE(far.err.find("The colour frame at 1e+300 s comes 1e+300 s after the one before"), std::string::npos)
        << far.err;
    std::istringstream lines(far.err);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LT(line.size(), 300u) << line;
}

} // namespace
