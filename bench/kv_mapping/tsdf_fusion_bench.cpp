// TSDF fusion of the two recorded TUM fr1/rpy stretches (240 and 88 frames, 640×480) with their
// ground-truth poses, through the mapper's queue as the public dense mapper drives it (one
// synchronous call per frame, no model, no mesh updates), for both voxel kinds with the public
// dense mapper's options at a voxel of 4 m / 256 (the volume of the Open3D reference), on the
// processors the process was started on (`taskset -c 9` for one, `taskset -c 9-14` for six; the
// benchmark never moves itself, so the peer runs on the same ones, and is given as many OpenMP
// threads as there are of them: counter open3d_threads beside cpus). Counters: frames per second,
// blocks, and bytes of volume per million fine voxels; the label is a checksum of the fused volume
// (every block record, voxel, link, stamp and index entry), which a change to the fusion that
// keeps its results leaves as it was. BM_Open3DReference runs Open3D's TSDF
// integration of the same frames (open3d_reference.py) in the same run for the ratio, and
// BM_TsdfFusion16Open3D runs the 16-bit fusion and Open3D's scalable volume of the same frames
// (open3d_scalable_fusion.py) by turns, three rounds, for the time ratio. Also: the
// final mesh of the slow stretch beside Open3D's marching cubes, importVolume under a rotation, and
// adding and withdrawing the fast stretch's volume. BM_MultiResFusion fuses the
// same frames into the multi-resolution mapper (32-bit options, level 0 up to 1.5 m, level 1 up
// to 3 m): milliseconds per frame and bytes per million finest-voxel equivalents.
// BM_DenseGridFusion fuses them into the dense grid of 256³ voxels over the same 4 m (16-bit
// options, the poses moved so that the desk ahead of the first camera lies at the grid's centre):
// milliseconds per frame, and bytes per million grid voxels and per million voxels of the
// allocated blocks.

#include "base/serialization/CrcAccumulator.h"
#include "base/threads/ThreadName.h"
#include "frames/depth/DepthFrameData.h"
#include "mapping/TsdfMapper.h"
#include "mapping/densegrid/DenseGridTsdfMapper.h"
#include "mapping/multires/MultiResTsdfMapper.h"
#include "render/scene/SharedMapMesh.h"

#include <kvtest/PosedFramesFile.h>

#include <benchmark/benchmark.h>

#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace {

constexpr float kDepthUnitMm = 0.2f;           // TUM depth PNGs hold 5000 units per metre
constexpr float kVoxelSize = 4.0f / 256.0f;    // 256³ over 4 m, as the Open3D reference
constexpr int kFramesPerStretch = 240; // at most (the fast stretch holds 88)
const char* const kStretches[] = {"tum_fr1_rpy", "tum_fr1_rpy_fast"};

struct Stretch {
    std::string directory;
    std::vector<std::string> colourFiles, depthFiles; // of each frame, in the folder
    std::vector<std::unique_ptr<DepthFrameData>> frames;
    std::vector<Pose3f> poses; // camera to world
};

std::string stretchDirectory(int index)
{
    return std::string(MARAVEL_SHARED_DATA) + "/" + kStretches[index] + "/rgbd_dataset_freiburg1_rpy";
}

// The TUM folder's associated depth frames with the nearest ground-truth pose (100 Hz).
Stretch loadStretch(int index)
{
    Stretch s;
    s.directory = stretchDirectory(index);
    std::vector<std::vector<double>> truth;
    std::ifstream gt(s.directory + "/groundtruth.txt");
    for (std::string line; std::getline(gt, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream in(line);
        std::vector<double> row(8);
        for (double& v : row)
            in >> v;
        if (in)
            truth.push_back(row);
    }
    const KV::Intrinsics intrinsics(640, 480, 525.0f, 525.0f, 319.5f, 239.5f, 0, 0, 0, 0, 0);
    std::ifstream associations(s.directory + "/associations.txt");
    for (std::string line; std::getline(associations, line) && int(s.frames.size()) < kFramesPerStretch;) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream in(line);
        double rgbTime, depthTime;
        std::string rgbFile, depthFile;
        if (!(in >> rgbTime >> rgbFile >> depthTime >> depthFile) || truth.empty())
            continue;
        const cv::Mat depth = cv::imread(s.directory + "/" + depthFile, cv::IMREAD_ANYDEPTH);
        if (depth.empty() || depth.type() != CV_16UC1 || depth.cols != 640 || depth.rows != 480)
            continue;
        size_t nearest = 0;
        for (size_t i = 1; i < truth.size(); ++i)
            if (std::fabs(truth[i][0] - depthTime) < std::fabs(truth[nearest][0] - depthTime))
                nearest = i;
        const std::vector<double>& t = truth[nearest];
        auto frame = std::make_unique<DepthFrameData>();
        frame->metadata.intrinsics = frame->metadata.recordedIntrinsics = intrinsics;
        frame->metadata.depthSource = kDepthSourcePlain;
        frame->metadata.timestamp = frame->metadata.recordedTimestamp = depthTime;
        frame->metadata.exposureDuration = frame->metadata.recordedExposureDuration = 0.0;
        frame->millimeterImage.resetTo(640, 480);
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x) {
                const uint16_t raw = depth.at<uint16_t>(y, x);
                *frame->millimeterImage.pixelAt(x, y) =
                    raw ? float(raw) * kDepthUnitMm : std::numeric_limits<float>::quiet_NaN();
            }
        s.frames.push_back(std::move(frame));
        s.colourFiles.push_back(rgbFile);
        s.depthFiles.push_back(depthFile);
        s.poses.push_back(Pose3f::fromTranslationAndQuaternion({float(t[1]), float(t[2]), float(t[3])},
                                                               {float(t[4]), float(t[5]), float(t[6]), float(t[7])}));
    }
    return s;
}

const Stretch& stretch(int index)
{
    static const Stretch loaded[2] = {loadStretch(0), loadStretch(1)};
    return loaded[index];
}

// The processors this process may run on, as every pool of the library counts them.
double allowedProcessors()
{
    return double(bv::hardwareThreadCount());
}

// The OpenMP threads Open3D is given: one per processor this process may run on, as ours use.
// Left to itself, OpenMP sizes its pool from the machine, not from the affinity mask, and would
// crowd the processors given with threads of its own.
unsigned open3DThreads()
{
    return std::max(1u, bv::hardwareThreadCount());
}

// The public dense mapper's options for each voxel kind (0: 16-bit, 1: 32-bit).
bv::MapperOptions fusionOptions(int kind)
{
    bv::MapperOptions options;
    options.reservedFlag = true;
    options.voxelSize = kVoxelSize;
    options.depthNoiseCoefficient = kind == 0 ? 0.012f : 0.025f;
    options.truncationVoxels = kind == 0 ? 2.5f : 4.0f;
    options.maxDepth = 4.0f;
    options.volumeBoundsInVoxels[0] = options.volumeBoundsInVoxels[1] = options.volumeBoundsInVoxels[2] = -1;
    options.meshUpdatePeriod = options.meshUpdatePeriodFirst = std::numeric_limits<int32_t>::max();
    return options;
}

bv::TsdfOptions fusionTsdfOptions(int kind)
{
    bv::TsdfOptions tsdf;
    if (kind == 1) {
        tsdf.accumulateSums = tsdf.carveFreeSpace = true;
        tsdf.maxDepthRatio = tsdf.farDepth = 3.0f;
    }
    return tsdf;
}

struct Fused {
    double seconds = 0.0;
    double blocks = 0.0;
    double bytesPerMillion = 0.0;
    std::string checksum; // of the volume, in hexadecimal
};

// The CRC-64 of plain values' bytes, in order.
class Checksum
{
public:
    template <typename T>
    void add(const T& value)
    {
        static_assert(std::is_trivially_copyable<T>::value, "bytes of a plain value");
        crc.update(&value, sizeof(T));
    }
    std::string hex() const
    {
        char text[17];
        std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(crc.value()));
        return text;
    }

private:
    CrcAccumulator crc;
};

// Every block record in list order (index, links, stamp, flags, closest depth, the 65 voxels)
// and the index map's position of each block's coordinates (-1 where it has none).
template <typename Voxel>
std::string volumeChecksum(const bv::TsdfMapper<Voxel>& mapper)
{
    Checksum sum;
    sum.add(uint64_t(mapper.blockList().size()));
    sum.add(uint64_t(mapper.blockMap().size()));
    for (const auto& block : mapper.blockList()) {
        sum.add(block.index);
        sum.add(block.neighbors);
        sum.add(block.vertexBase);
        sum.add(block.closestDepth);
        sum.add(block.stamp);
        sum.add(block.coarseOnly);
        sum.add(block.ownsVoxels);
        for (int v = 0; v < bv::kBlockVoxels; ++v)
            sum.add(block.voxels[size_t(v)]);
        const auto entry = mapper.blockMap().find(block.index);
        sum.add(entry == mapper.blockMap().end() ? int32_t(-1) : entry->second);
    }
    return sum.hex();
}

// Fuses the stretch once into a new mapper; the time covers the frames' integration only.
template <typename Voxel>
Fused fuseOnce(const Stretch& s, int kind)
{
    SharedMapMesh sceneMesh;
    bv::TsdfMapper<Voxel> mapper(nullptr, &sceneMesh, nullptr, fusionOptions(kind), fusionTsdfOptions(kind));
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < s.frames.size(); ++i)
        mapper.integrateDepthFrame(*s.frames[i], s.poses[i], false);
    Fused fused;
    fused.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Volume storage: the block records, their voxel arrays (with a 16-byte allocation header),
    // the index map's nodes (about 32 bytes) and buckets.
    using Block = typename bv::TsdfMapper<Voxel>::Block;
    const size_t n = mapper.blockCount();
    const double bytes = double(mapper.blockList().capacity() * sizeof(Block)) +
                         double(n) * double(bv::kBlockVoxels * sizeof(Voxel) + 16) +
                         double(mapper.blockMap().size()) * 32.0 + double(mapper.blockMap().bucket_count()) * 8.0;
    fused.bytesPerMillion = bytes / (double(n) * bv::kFineVoxels) * 1e6;
    fused.blocks = double(n);
    fused.checksum = volumeChecksum(mapper);
    return fused;
}

template <typename Voxel>
void fuse(benchmark::State& state, int kind)
{
    const Stretch& s = stretch(int(state.range(0)));
    if (s.frames.empty()) {
        state.SkipWithError(("no TUM stretch at " + s.directory).c_str());
        return;
    }
    double seconds = 0.0;
    Fused fused;
    for (auto _ : state) {
        fused = fuseOnce<Voxel>(s, kind);
        seconds += fused.seconds;
        state.SetIterationTime(fused.seconds);
    }
    state.counters["cpus"] = allowedProcessors();
    state.counters["frames_per_s"] = double(s.frames.size()) * double(state.iterations()) / seconds;
    state.counters["blocks"] = fused.blocks;
    state.counters["bytes_per_Mvoxel"] = fused.bytesPerMillion;
    state.SetLabel("volume " + fused.checksum);
}

void BM_TsdfFusion16(benchmark::State& state) { fuse<BVVector3<short>>(state, 0); }
void BM_TsdfFusion32(benchmark::State& state) { fuse<BVVector3<int>>(state, 1); }

void fusionArgs(benchmark::internal::Benchmark* b)
{
    b->ArgName("stretch")->Arg(0)->Arg(1);
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_TsdfFusion16)->Apply(fusionArgs);
BENCHMARK(BM_TsdfFusion32)->Apply(fusionArgs);

void BM_MultiResFusion(benchmark::State& state)
{
    const Stretch& s = stretch(int(state.range(0)));
    if (s.frames.empty()) {
        state.SkipWithError(("no TUM stretch at " + s.directory).c_str());
        return;
    }
    bv::MapperOptions options;
    options.reservedFlag = true;
    options.voxelSize = kVoxelSize;
    options.depthNoiseCoefficient = 0.025f;
    options.truncationVoxels = 4.0f;
    options.maxDepth = 4.0f;
    options.volumeBoundsInVoxels[0] = options.volumeBoundsInVoxels[1] = options.volumeBoundsInVoxels[2] = -1;
    options.meshUpdatePeriod = options.meshUpdatePeriodFirst = std::numeric_limits<int32_t>::max();
    bv::MultiResOptions multiRes;
    multiRes.maxDepthRatio = 3.0f;
    multiRes.levelDepth1 = 1.5f;
    multiRes.levelDepth2 = 3.0f;
    double seconds = 0.0, bytesPerMillion = 0.0, blocks = 0.0, fineShare = 0.0;
    for (auto _ : state) {
        SharedMapMesh sceneMesh;
        bv::MultiResTsdfMapper mapper(nullptr, &sceneMesh, nullptr, options, multiRes);
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < s.frames.size(); ++i)
            mapper.integrateDepthFrame(*s.frames[i], s.poses[i], false);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        seconds += elapsed;
        state.SetIterationTime(elapsed);
        // Block records, voxel arrays (with a 16-byte allocation header), index nodes and buckets.
        double voxelBytes = 0.0;
        size_t fine = 0;
        for (const bv::MultiResBlock& b : mapper.blockList()) {
            voxelBytes += double(b.voxelCount()) * double(sizeof(bv::MultiResVoxel)) + 16.0;
            fine += b.level == 0 ? 1 : 0;
        }
        const size_t n = mapper.blockCount();
        const double bytes = double(mapper.blockList().capacity() * sizeof(bv::MultiResBlock)) + voxelBytes +
                             double(mapper.blockMap().size()) * 32.0 + double(mapper.blockMap().bucket_count()) * 8.0;
        bytesPerMillion = bytes / (double(n) * 64.0) * 1e6;
        blocks = double(n);
        fineShare = n ? double(fine) / double(n) : 0.0;
    }
    state.counters["cpus"] = allowedProcessors();
    const double frames = double(s.frames.size()) * double(state.iterations());
    state.counters["frames_per_s"] = frames / seconds;
    state.counters["ms_per_frame"] = 1000.0 * seconds / frames;
    state.counters["blocks"] = blocks;
    state.counters["level0_share"] = fineShare;
    state.counters["bytes_per_Mvoxel"] = bytesPerMillion;
}

BENCHMARK(BM_MultiResFusion)->Apply(fusionArgs);

void BM_DenseGridFusion(benchmark::State& state)
{
    constexpr int32_t kGridSide = 256;
    constexpr float kGridCentreDepth = 1.5f; // metres ahead of the first camera
    const Stretch& s = stretch(int(state.range(0)));
    if (s.frames.empty()) {
        state.SkipWithError(("no TUM stretch at " + s.directory).c_str());
        return;
    }
    bv::MapperOptions options;
    options.reservedFlag = true;
    options.voxelSize = kVoxelSize;
    options.depthNoiseCoefficient = 0.012f;
    options.truncationVoxels = 2.5f;
    options.maxDepth = 4.0f;
    options.volumeBoundsInVoxels[0] = options.volumeBoundsInVoxels[1] = options.volumeBoundsInVoxels[2] = kGridSide;
    options.meshUpdatePeriod = options.meshUpdatePeriodFirst = std::numeric_limits<int32_t>::max();
    // The grid starts at the world origin: the world is moved so that the point 1.5 m ahead of
    // the first camera (the desk) lies at the grid's centre.
    const BVVector3<float> ahead = s.poses.front() * BVVector3<float>{0.0f, 0.0f, kGridCentreDepth};
    const float centre = 0.5f * float(kGridSide) * kVoxelSize;
    const Pose3f shift = Pose3f::fromTranslation(centre - ahead.x, centre - ahead.y, centre - ahead.z);
    std::vector<Pose3f> poses;
    for (const Pose3f& pose : s.poses)
        poses.push_back(shift * pose);
    double seconds = 0.0, bytesPerMillion = 0.0, bytesPerMillionInBlocks = 0.0, blocks = 0.0;
    for (auto _ : state) {
        SharedMapMesh sceneMesh;
        bv::DenseGridTsdfMapper mapper(nullptr, &sceneMesh, nullptr, options, {});
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < s.frames.size(); ++i)
            mapper.integrateDepthFrame(*s.frames[i], poses[i], false);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        seconds += elapsed;
        state.SetIterationTime(elapsed);
        // The voxels, the block grid's pointers and the allocated block records.
        const auto grid = mapper.blockGridSize();
        const size_t n = mapper.allocatedBlockCount();
        const double cells = double(grid[0]) * double(grid[1]) * double(grid[2]);
        const double bytes = double(mapper.voxelData().capacity() * sizeof(uint32_t)) + cells * sizeof(void*) +
                             double(n) * double(sizeof(bv::DenseGridBlock) + 16);
        bytesPerMillion = bytes / double(mapper.voxelData().size()) * 1e6;
        bytesPerMillionInBlocks = n ? bytes / (double(n) * 64.0) * 1e6 : 0.0;
        blocks = double(n);
    }
    state.counters["cpus"] = allowedProcessors();
    const double frames = double(s.frames.size()) * double(state.iterations());
    state.counters["frames_per_s"] = frames / seconds;
    state.counters["ms_per_frame"] = 1000.0 * seconds / frames;
    state.counters["blocks"] = blocks;
    state.counters["bytes_per_Mvoxel"] = bytesPerMillion;
    // The same bytes over the voxels of the allocated blocks, as the block mappers count them.
    state.counters["bytes_per_Mvoxel_in_blocks"] = bytesPerMillionInBlocks;
}

BENCHMARK(BM_DenseGridFusion)->Apply(fusionArgs);

// Open3D's integration rate of the same frames, read from the reference script's first lines; the
// script is stopped once it has printed it (its odometry part takes minutes and is not needed).
// The reference script's figures: its integration rate, or its marching-cubes time and triangle count.
enum class Open3DFigure { IntegrationRate, MarchingCubes };

double open3DFigure(const std::string& directory, int frames, Open3DFigure which, double* second = nullptr)
{
    const std::string script = std::string(MARAVEL_SHARED_DATA) + "/../tools/open3d_reference.py";
    const std::string count = std::to_string(frames);
    // The child's environment, made before the fork: this one's with the thread count set.
    const std::string threads = "OMP_NUM_THREADS=" + std::to_string(open3DThreads());
    std::vector<char*> environment;
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "OMP_NUM_THREADS=", 16) != 0)
            environment.push_back(*entry);
    environment.push_back(const_cast<char*>(threads.c_str()));
    environment.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0)
        return 0.0;
    const pid_t child = fork();
    if (child < 0)
        return 0.0;
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        const int devNull = open("/dev/null", O_WRONLY);
        if (devNull >= 0)
            dup2(devNull, STDERR_FILENO);
        const char* const arguments[] = {"python3", "-u", script.c_str(), "tum", directory.c_str(), count.c_str(),
                                         nullptr};
        execve("/usr/bin/python3", const_cast<char* const*>(arguments), environment.data());
        _exit(127);
    }
    close(out[1]);
    FILE* reader = fdopen(out[0], "r");
    double framesPerSecond = 0.0;
    char line[512];
    while (reader && framesPerSecond <= 0.0 && std::fgets(line, sizeof(line), reader)) {
        double unused = 0.0;
        if (which == Open3DFigure::MarchingCubes)
            std::sscanf(line, "marching cubes 256^3: %lf s, %lf triangles", &framesPerSecond, second ? second : &unused);
        else
            std::sscanf(line, "uniform TSDF 256^3 integrate: %lf frames/s", &framesPerSecond);
    }
    kill(child, SIGTERM);
    if (reader)
        fclose(reader);
    waitpid(child, nullptr, 0);
    return framesPerSecond;
}

void BM_Open3DReference(benchmark::State& state)
{
    const int index = int(state.range(0));
    const int frames = int(stretch(index).frames.size());
    double framesPerSecond = 0.0;
    for (auto _ : state)
        framesPerSecond = frames > 0 ? open3DFigure(stretchDirectory(index), frames, Open3DFigure::IntegrationRate)
                                     : 0.0;
    if (framesPerSecond <= 0.0) {
        state.SkipWithError("no Open3D figure (apt-get install -y python3-open3d)");
        return;
    }
    state.counters["cpus"] = allowedProcessors();
    state.counters["open3d_threads"] = double(open3DThreads());
    state.counters["frames_per_s"] = framesPerSecond;
}
BENCHMARK(BM_Open3DReference)->ArgName("stretch")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

// Open3D's ScalableTSDFVolume without colour on exactly the stretch's frames and poses, with the
// 16-bit kind's voxel size and truncation (open3d_scalable_fusion.py, which times only its
// integrate calls): its frames per second, or 0 without Open3D.
double open3DScalableRate(const Stretch& s, float truncation)
{
    char path[] = "/tmp/kv_mapping_bench_framesXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return 0.0;
    close(fd);
    {
        std::ofstream out(path);
        out.precision(9);
        for (size_t i = 0; i < s.frames.size(); ++i)
            kvtest::writePosedFrameLine(out, s.directory + '/' + s.colourFiles[i], s.directory + '/' + s.depthFiles[i],
                                        s.poses[i]);
        if (!out.flush()) {
            std::remove(path);
            return 0.0;
        }
    }
    std::ostringstream command;
    command.precision(9);
    command << "OMP_NUM_THREADS=" << open3DThreads() << " /usr/bin/python3 " << MARAVEL_BENCH_DIR << "/open3d_scalable_fusion.py " << path << ' '
            << double(kVoxelSize) << ' ' << double(truncation) << " 2>/dev/null";
    double framesPerSecond = 0.0;
    if (FILE* pipe = popen(command.str().c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof(line), pipe))
            if (framesPerSecond <= 0.0)
                std::sscanf(line, "scalable TSDF integrate: %lf frames/s", &framesPerSecond);
        pclose(pipe);
    }
    std::remove(path);
    return framesPerSecond;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0.0 : n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// BM_TsdfFusion16 beside Open3D's scalable volume of the same frames (same voxel size, truncation
// and block origin, no colour), the two taking turns for three rounds on the same processors;
// medians of both rates and time_ratio = our time / Open3D's (below 1: ours is faster).
void BM_TsdfFusion16Open3D(benchmark::State& state)
{
    const Stretch& s = stretch(int(state.range(0)));
    if (s.frames.empty()) {
        state.SkipWithError(("no TUM stretch at " + s.directory).c_str());
        return;
    }
    const bv::MapperOptions options = fusionOptions(0);
    std::vector<double> ours, theirs;
    std::string checksum;
    for (auto _ : state) {
        const Fused fused = fuseOnce<BVVector3<short>>(s, 0);
        state.SetIterationTime(fused.seconds);
        checksum = fused.checksum;
        ours.push_back(double(s.frames.size()) / fused.seconds);
        theirs.push_back(open3DScalableRate(s, options.truncationVoxels * options.voxelSize));
    }
    state.counters["cpus"] = allowedProcessors();
    state.counters["open3d_threads"] = double(open3DThreads());
    state.counters["frames_per_s"] = median(ours);
    if (*std::min_element(theirs.begin(), theirs.end()) <= 0.0) {
        state.SkipWithError("no Open3D figure (apt-get install -y python3-open3d)");
        return;
    }
    state.counters["open3d_frames_per_s"] = median(theirs);
    state.counters["time_ratio"] = median(theirs) / median(ours);
    state.SetLabel("volume " + checksum);
}
BENCHMARK(BM_TsdfFusion16Open3D)->ArgName("stretch")->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A stretch fused into a 32-bit volume once per process, for the volume operations below.
bv::TsdfMapper32* fusedVolume(int index)
{
    static std::unique_ptr<bv::TsdfMapper32> volumes[2];
    static SharedMapMesh scenes[2];
    if (!volumes[index]) {
        const Stretch& s = stretch(index);
        bv::MapperOptions options;
        options.voxelSize = kVoxelSize;
        options.depthNoiseCoefficient = 0.025f;
        options.truncationVoxels = 4.0f;
        options.maxDepth = 4.0f;
        options.volumeBoundsInVoxels[0] = options.volumeBoundsInVoxels[1] = options.volumeBoundsInVoxels[2] = -1;
        options.meshUpdatePeriod = options.meshUpdatePeriodFirst = std::numeric_limits<int32_t>::max();
        bv::TsdfOptions tsdf;
        tsdf.accumulateSums = tsdf.carveFreeSpace = true;
        tsdf.maxDepthRatio = tsdf.farDepth = 3.0f;
        volumes[index] = std::make_unique<bv::TsdfMapper32>(nullptr, &scenes[index], nullptr, options, tsdf);
        for (size_t i = 0; i < s.frames.size(); ++i)
            volumes[index]->integrateDepthFrame(*s.frames[i], s.poses[i], false);
    }
    return volumes[index].get();
}

// The final mesh of the slow stretch's volume (re-mesh of every block and assembly) beside
// Open3D's marching cubes of its own 256³ volume of the same frames.
void BM_FinalMesh(benchmark::State& state)
{
    if (stretch(0).frames.empty()) {
        state.SkipWithError("no TUM stretch");
        return;
    }
    bv::TsdfMapper32* volume = fusedVolume(0);
    bv::BigMesh mesh;
    for (auto _ : state) {
        volume->remeshBlocks(true);
        volume->buildMesh(mesh, nullptr);
    }
    state.counters["blocks"] = double(volume->blockCount());
    state.counters["triangles"] = double(mesh.faceCount());
    double triangles = 0.0;
    const double seconds = open3DFigure(stretchDirectory(0), int(stretch(0).frames.size()),
                                        Open3DFigure::MarchingCubes, &triangles);
    if (seconds > 0.0) {
        state.counters["cpus"] = allowedProcessors();
        state.counters["open3d_threads"] = double(open3DThreads());
        state.counters["open3d_mc_ms"] = seconds * 1e3;
        state.counters["open3d_triangles"] = triangles;
    }
}
BENCHMARK(BM_FinalMesh)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// importVolume of the slow stretch's volume under a 10° rotation, per million fine voxels of
// the source.
void BM_ImportVolume(benchmark::State& state)
{
    if (stretch(0).frames.empty()) {
        state.SkipWithError("no TUM stretch");
        return;
    }
    bv::TsdfMapper32* source = fusedVolume(0);
    const float angle = 10.0f * 3.14159265f / 180.0f;
    BVMatrix3<float> r;
    r(0, 0) = std::cos(angle); r(0, 1) = 0; r(0, 2) = std::sin(angle);
    r(1, 0) = 0;               r(1, 1) = 1; r(1, 2) = 0;
    r(2, 0) = -std::sin(angle); r(2, 1) = 0; r(2, 2) = std::cos(angle);
    const Pose3f rotation = Pose3f::fromRotationAndTranslation(r, {0, 0, 0});
    SharedMapMesh scene;
    bv::TsdfMapper32 target(nullptr, &scene, nullptr, source->mapperOptions(), source->tsdfOptions());
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        target.importVolume(*source, rotation);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        seconds += elapsed;
        state.SetIterationTime(elapsed);
    }
    state.counters["cpus"] = allowedProcessors();
    const double megavoxels = double(source->blockMap().size()) * bv::kFineVoxels / 1e6;
    state.counters["ms_per_Mvoxel"] = seconds * 1e3 / double(state.iterations()) / megavoxels;
}
BENCHMARK(BM_ImportVolume)->Iterations(2)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// addVolume of the fast stretch's volume into the slow one's, then subtractVolume to restore it
// (the pair is timed).
void BM_AddAndSubtractVolume(benchmark::State& state)
{
    if (stretch(0).frames.empty() || stretch(1).frames.empty()) {
        state.SkipWithError("no TUM stretch");
        return;
    }
    bv::TsdfMapper32* slow = fusedVolume(0);
    bv::TsdfMapper32* fast = fusedVolume(1);
    for (auto _ : state) {
        slow->addVolume(*fast);
        slow->subtractVolume(*fast);
    }
    state.counters["added_blocks"] = double(fast->blockMap().size());
}
BENCHMARK(BM_AddAndSubtractVolume)->Unit(benchmark::kMillisecond);

} // namespace
