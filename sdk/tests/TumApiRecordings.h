#pragma once

// The recorded TUM stretches as the public-API tests play them: each stretch written by the test
// support's TUM frames writer, recorded into a BVR file by its RGB-D recording writer, with the
// ground truth of every frame, and played to a delegate by a capture session without dropping.

#include <KV/CaptureSession.h>
#include <KV/Matrix4.h>
#include <KV/OpenGLContext.h>
#include <KV/PontraEngine.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <algorithm>
#include <iterator>
#include <vector>

extern char** environ;

namespace kvapitest {

// The exit code of a program of the test support, -1 when it could not run.
inline int runProgram(const char* program, std::initializer_list<std::string> arguments)
{
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments);
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, program, nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// A true pose of the stretch: camera to world.
struct TruthPose {
    Eigen::Vector3d position;
    Eigen::Quaterniond orientation;
};

struct TumRecording {
    enum Result { Recorded, Absent, Failed };
    std::string path;                          // the BVR file, removed with the record
    std::map<long long, TruthPose> truth;      // by the frame time in milliseconds
    ~TumRecording()
    {
        if (!path.empty())
            std::remove(path.c_str());
    }
};

// The engine's column-major camera-to-world matrix of a true pose.
inline KV::Matrix4 matrixOf(const TruthPose& pose)
{
    KV::Matrix4 m = KV::Matrix4::identity();
    const Eigen::Matrix3d r = pose.orientation.toRotationMatrix();
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row)
            m.m[c * 4 + row] = float(r(row, c));
    for (int i = 0; i < 3; ++i)
        m.m[12 + i] = float(pose.position[i]);
    return m;
}

// Initialises the engine in mode 7 as the recordings need: visual only (they carry no inertial
// samples the tracker could fuse) with a mapped cube of 3 m.
inline void initializeModeSevenForRecordings(KV::PontraEngine& engine, KV::OpenGLContext* context)
{
    KV::PontraEngine::Options options;
    options.mode = 7;
    KV::PontraEngine::PrivateOptions privateOptions;
    privateOptions.setupFlag1 = true;
    privateOptions.useVisualInertialFilter = false;
    std::fill(std::begin(privateOptions.setupVector), std::end(privateOptions.setupVector), 3.0);
    engine.initialize(options, privateOptions, context, nullptr);
}

// The milliseconds a frame time is looked up by: the recording keeps times to the microsecond.
inline long long truthKey(double seconds) { return std::llround(seconds * 1000.0); }

// Records the stretch ("slow" or "fast") into a file of prefix (this process's id appended)
// through the two writers. Absent when the shared data lacks it.
inline TumRecording::Result recordStretch(const char* framesWriter, const char* recordingWriter, const char* stretch,
                                          const std::string& prefix, TumRecording& out)
{
    const std::string root = std::getenv("MARAVEL_TEST_TMP") ? std::getenv("MARAVEL_TEST_TMP") : "/tmp";
    const std::string base = root + "/" + prefix + "_" + stretch + "_" + std::to_string(getpid());
    const std::string frames = base + ".frames", truthFile = base + ".truth";
    const int written = runProgram(framesWriter, {stretch, frames, truthFile});
    if (written == 3)
        return TumRecording::Absent;
    if (written != 0)
        return TumRecording::Failed;
    out.path = base + ".bvr";
    const int recorded = runProgram(recordingWriter, {frames, out.path});
    std::remove(frames.c_str());
    std::ifstream in(truthFile);
    double t, x, y, z, qx, qy, qz, qw;
    while (in >> t >> x >> y >> z >> qx >> qy >> qz >> qw)
        out.truth[truthKey(t)] = {Eigen::Vector3d(x, y, z), Eigen::Quaterniond(qw, qx, qy, qz).normalized()};
    in.close();
    std::remove(truthFile.c_str());
    return recorded == 0 && !out.truth.empty() ? TumRecording::Recorded : TumRecording::Failed;
}

// A delegate that can wait for the end of a playback.
class PlaybackDelegate : public KV::CaptureSessionDelegate
{
public:
    void captureSessionEventDidOccur(KV::CaptureSession*, KV::CaptureSessionEventId event) override
    {
        if (event != KV::CaptureSessionEventEndOfFile)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ended = true;
        m_changed.notify_all();
    }
    void waitForTheEnd()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_ended; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ended = false;
};

// Plays the recording once to the delegate, without dropping a frame, and returns at its end;
// false when it does not play.
inline bool playRecording(const std::string& path, PlaybackDelegate& delegate)
{
    KV::CaptureSession session;
    session.setDelegate(&delegate);
    KV::CaptureSessionSettings settings;
    settings.source = 0;
    settings.bvrPlayback.path = path.c_str();
    settings.bvrPlayback.mode = 1; // non-dropping
    settings.bvrPlayback.loop = false;
    settings.kelvoraCore.dropLateFrames = false;
    if (!session.startMonitoring(settings) || !session.startStreaming())
        return false;
    delegate.waitForTheEnd();
    session.stopStreaming();
    return true;
}

} // namespace kvapitest
