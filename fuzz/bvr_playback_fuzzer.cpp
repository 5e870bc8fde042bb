// BVR recordings through the time-ordered reader (every sample, in arrival order) and the player
// (started, let run while the file plays in fast mode, stopped), over arbitrary files. The first
// byte picks the reader and the reorder window.

#include "fuzz_common.h"

#include "recording/BVRFilePlayer.h"
#include "recording/BVRTimeOrderedReader.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Notes the end of the stream.
class EndWatcher : public BVRIgnoringPlaybackDelegate
{
public:
    void didReachEndOfStream() override { ended = true; }
    std::atomic<bool> ended{false};
};

// Playing stops at the end of the stream or after this long, whichever comes first.
constexpr auto kMaxPlay = std::chrono::milliseconds(200);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string path =
        fuzz::writeInput(fuzz::freshFolder(), "input.bvr", data + 1, size - 1).toStdString();
    if (data[0] % 2 == 0) {
        BVRTimeOrderedReader reader;
        reader.reorderWindow = (data[0] >> 1) % 4 * 0.05;
        if (!reader.open(path))
            return 0;
        RecordedEvent event;
        for (int samples = 0; samples < 10000 && reader.nextSample(event); ++samples) {
        }
        return 0;
    }
    EndWatcher watcher;
    std::unique_ptr<BVRFilePlayer> player = BVRFilePlayer::create(&watcher, path, data[0] % 4 == 3);
    if (!player || !player->isOpen())
        return 0;
    player->settings().fastMode = true;
    player->start();
    const auto end = std::chrono::steady_clock::now() + kMaxPlay;
    while (!watcher.ended && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    player->stop();
    return 0;
}
