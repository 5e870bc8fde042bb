// BVR recordings through the player, over arbitrary files: started, let run while the file plays
// in fast mode, stopped. The first byte's second bit asks for re-stamping to the live clock.

#include "fuzz_common.h"

#include "recording/BVRFilePlayer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace bvr_playback_fuzz {

// Notes the end of the stream and wakes the waiting input.
class EndWatcher : public BVRIgnoringPlaybackDelegate
{
public:
    void didReachEndOfStream() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        wake.notify_all();
    }
    // True once the end was reported, false when `limit` passed first.
    bool waitForEnd(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return wake.wait_for(lock, limit, [this] { return ended; });
    }

private:
    std::mutex mutex;
    std::condition_variable wake;
    bool ended = false;
};

// Playing stops at the end of the stream or after this long, whichever comes first.
constexpr auto kMaxPlay = std::chrono::milliseconds(200);

} // namespace bvr_playback_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string path =
        fuzz::writeInput(fuzz::freshFolder(), "input.bvr", data + 1, size - 1).toStdString();
    bvr_playback_fuzz::EndWatcher watcher;
    std::unique_ptr<BVRFilePlayer> player = BVRFilePlayer::create(&watcher, path, (data[0] >> 1) & 1);
    if (!player || !player->isOpen())
        return 0;
    player->settings().fastMode = true;
    player->start();
    watcher.waitForEnd(bvr_playback_fuzz::kMaxPlay);
    player->stop();
    return 0;
}
