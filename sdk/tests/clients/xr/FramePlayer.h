#pragma once

// Plays a recording through a capture session without dropping frames and hands its
// synchronized colour and depth frames on one set at a time: the session's thread waits until
// the previous set was taken. Public headers only, so that a program using the shared library
// and one linking the modules play alike.

#include <KV/CaptureSession.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace xrtest {

class FramePlayer : public KV::CaptureSessionDelegate
{
public:
    ~FramePlayer() override { stop(); }

    bool start(const std::string& path)
    {
        m_path = path;
        m_session.setDelegate(this);
        KV::CaptureSessionSettings settings;
        settings.source = 0;
        settings.bvrPlayback.path = m_path.c_str();
        settings.bvrPlayback.mode = 1; // non-dropping
        settings.bvrPlayback.loop = false;
        settings.kelvoraCore.dropLateFrames = false;
        return m_session.startMonitoring(settings) && m_session.startStreaming();
    }

    // The next set with both frames; false once the recording has ended.
    bool next(KV::ColorFrame& colour, KV::DepthFrame& depth)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_full || m_ended; });
        if (!m_full)
            return false;
        colour = m_colour;
        depth = m_depth;
        m_full = false;
        m_changed.notify_all();
        return true;
    }

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        m_session.stopStreaming();
    }

    void captureSessionDidOutputSample(KV::CaptureSession*, const KV::CaptureSessionSample& sample) override
    {
        if (sample.type != KV::CaptureSessionSample::Type::SynchronizedFrames)
            return;
        const KV::ColorFrame& colour = sample.visibleFrame.isValid() ? sample.visibleFrame : sample.externalColorFrame;
        if (!colour.isValid() || !sample.depthFrame.isValid())
            return;
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_full || m_stopping; });
        if (m_stopping)
            return;
        m_colour = colour;
        m_depth = sample.depthFrame;
        m_full = true;
        m_changed.notify_all();
    }

    void captureSessionEventDidOccur(KV::CaptureSession*, KV::CaptureSessionEventId event) override
    {
        if (event != KV::CaptureSessionEventEndOfFile && event != KV::CaptureSessionEventError)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ended = true;
        m_changed.notify_all();
    }

private:
    std::string m_path;
    KV::CaptureSession m_session;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    KV::ColorFrame m_colour;
    KV::DepthFrame m_depth;
    bool m_full = false;
    bool m_ended = false;
    bool m_stopping = false;
};

// The request frames the reader sends and the return types the service answers with.
constexpr int32_t kReadLastVisibleFrame = 14;
constexpr int32_t kReadLastDepthFrame = 15;
constexpr int32_t kDataNotWritten = 0;
constexpr int32_t kColorFrameReply = 10;
constexpr int32_t kDepthFrameReply = 11;
constexpr uint64_t kHeaderBytes = 12;
constexpr uint64_t kFrameBufferBytes = 2931712;

// FNV-1a over bytes: how the pose client and its test tell frames apart without keeping them.
inline uint64_t fnv1a(const void* data, uint64_t size)
{
    uint64_t hash = 1469598103934665603ull;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint64_t i = 0; i < size; ++i)
        hash = (hash ^ bytes[i]) * 1099511628211ull;
    return hash;
}

} // namespace xrtest
