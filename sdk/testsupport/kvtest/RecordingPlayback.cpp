/*
 * Plays a recording through a capture session and returns what its delegate received. The session
 * calls into a collector that stores samples and notes the end, while the calling thread polls
 * that note until the time limit. A mutex in the collector guards both, since the polling and the
 * callbacks may run on different threads.
 */
#include "kvtest/RecordingPlayback.h"

#include "kvtest/Eventually.h"

#include <KV/CaptureSession.h>
#include <KV/CaptureSessionSettings.h>

#include <mutex>

namespace kvtest {

namespace {

class SampleCollector : public KV::CaptureSessionDelegate
{
public:
    void captureSessionDidOutputSample(KV::CaptureSession*, const KV::CaptureSessionSample& s) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_samples.push_back(s);
    }
    void captureSessionEventDidOccur(KV::CaptureSession*, KV::CaptureSessionEventId event) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The end of the file, or the error that ends a recording cut short.
        const std::string name = KV::CaptureSessionSample::toString(event);
        // An error counts as an end too, so a recording cut short still yields the samples
        // delivered before it instead of running into the time limit.
        if (name == "End of File" || name == "Error")
            m_ended = true;
    }
    bool ended() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ended;
    }
    std::vector<KV::CaptureSessionSample> samples() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_samples;
    }

private:
    mutable std::mutex m_mutex;
    bool m_ended = false;
    std::vector<KV::CaptureSessionSample> m_samples;
};

} // namespace

std::vector<KV::CaptureSessionSample> playRecording(const std::string& path,
                                                    std::chrono::milliseconds limit)
{
    // Declared outside the block below because the session holds a pointer to it: the session is
    // destroyed first, and the samples are read after that.
    SampleCollector collector;
    bool ended = false;
    {
        KV::CaptureSession session;
        session.setDelegate(&collector);
        KV::CaptureSessionSettings settings;
        settings.source = 0;
        settings.bvrPlayback.path = path.c_str();
        settings.bvrPlayback.mode = 1; // non-dropping
        settings.bvrPlayback.loop = false;
        // Recorded frames carry recording times; the late rule would judge them by the clock.
        settings.kelvoraCore.dropLateFrames = false;
        if (session.startMonitoring(settings) && session.startStreaming()) {
            ended = kvtest::eventually([&] { return collector.ended(); }, limit);
            session.stopStreaming();
        }
    }
    // A timeout discards the samples already collected, so a caller never mistakes a partial
    // playback for a whole one. A failed start gives the same empty result.
    return ended ? collector.samples() : std::vector<KV::CaptureSessionSample>();
}

std::vector<KV::CaptureSessionSample> samplesOfType(const std::vector<KV::CaptureSessionSample>& samples,
                                                    KV::CaptureSessionSample::Type type)
{
    std::vector<KV::CaptureSessionSample> out;
    for (const KV::CaptureSessionSample& sample : samples)
        if (sample.type == type)
            out.push_back(sample);
    return out;
}

} // namespace kvtest
