#include "SharedRecordings.h"

#include "ClientPrograms.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>

namespace clienttest {

namespace {

// Removes what it holds when the program ends.
struct Recordings {
    std::map<std::string, std::unique_ptr<SharedRecording>> byKey;
    int made = 0;
    ~Recordings()
    {
        for (const auto& entry : byKey)
            std::remove(entry.second->path.c_str());
    }
};

Recordings& recordings()
{
    static Recordings kept;
    return kept;
}

} // namespace

const SharedRecording* sharedRecording(const std::string& key, const std::function<bool(SharedRecording&)>& make)
{
    Recordings& kept = recordings();
    const auto found = kept.byKey.find(key);
    if (found != kept.byKey.end())
        return found->second.get();
    auto recording = std::make_unique<SharedRecording>();
    recording->path = scratchPath("shared_" + std::to_string(kept.made++) + ".bvr");
    if (!make(*recording)) {
        std::remove(recording->path.c_str());
        return nullptr;
    }
    return kept.byKey.emplace(key, std::move(recording)).first->second.get();
}

const SharedRecording* recordedStretch(const std::string& stretch, const std::vector<std::string>& recordingOptions,
                                       bool& absent)
{
    std::string key = stretch;
    for (const std::string& option : recordingOptions)
        key += " " + option;
    absent = false;
    return sharedRecording(key, [&](SharedRecording& out) {
        const std::string frames = scratchPath(stretch + ".frames");
        const std::string truth = scratchPath(stretch + ".truth");
        const int written = runProgram({KV_TUM_FRAMES_WRITER, stretch, frames, truth});
        absent = written == kNoStretch;
        if (written != 0) {
            EXPECT_TRUE(absent) << "the frames writer fails on the " << stretch << " stretch (" << written << ")";
            std::remove(frames.c_str());
            std::remove(truth.c_str());
            return false;
        }
        std::vector<std::string> words = {KV_RGBD_RECORDING_WRITER, frames, out.path};
        words.insert(words.end(), recordingOptions.begin(), recordingOptions.end());
        const int recorded = runProgram(words);
        std::remove(frames.c_str());
        out.truth = readTumTrajectory(truth);
        std::remove(truth.c_str());
        EXPECT_EQ(recorded, 0) << "recording the " << key;
        EXPECT_FALSE(out.truth.empty()) << "the " << stretch << " stretch's ground truth";
        return recorded == 0 && !out.truth.empty();
    });
}

} // namespace clienttest
