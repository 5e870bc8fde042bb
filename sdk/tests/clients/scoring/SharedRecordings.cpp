#include "SharedRecordings.h"

#include "ClientPrograms.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <memory>

namespace clienttest {

namespace {

// The folder every process of the program keeps its shared recordings in.
std::string sharedFolder()
{
    const char* root = std::getenv("MARAVEL_TEST_TMP");
    return std::string(root ? root : "/tmp") + "/kelvora_client_recordings";
}

// A recording's files in the shared folder: "<name>.lock" (held shared by each process that plays
// it, exclusively by the one that makes or removes it), "<name>.key" (the key it was made for),
// "<name>.truth" and "<name>.bvr" (renamed into place last: its presence says the rest is there).
struct SharedFiles {
    std::string folder, name, lock, key, truth, recording;
    explicit SharedFiles(const std::string& stem)
        : folder(stem.substr(0, stem.rfind('/'))), name(stem.substr(stem.rfind('/') + 1)), lock(stem + ".lock"),
          key(stem + ".key"), truth(stem + ".truth"), recording(stem + ".bvr")
    {}
    // Everything but the lock, with what makers left unfinished ("<name>.partial-..."): called
    // only while holding the lock exclusively, when no process makes or plays the recording.
    void removeContents() const
    {
        std::remove(recording.c_str());
        std::remove(truth.c_str());
        std::remove(key.c_str());
        if (DIR* dir = opendir(folder.c_str())) {
            std::vector<std::string> partial;
            while (const dirent* entry = readdir(dir))
                if (std::string(entry->d_name).rfind(name + ".partial", 0) == 0)
                    partial.push_back(folder + "/" + entry->d_name);
            closedir(dir);
            for (const std::string& path : partial)
                std::remove(path.c_str());
        }
    }
};

// Whether the lock file open as fd is still the one at path (one that was removed and made again
// by another process is a different file, and locking the old one guards nothing).
bool stillAt(int fd, const std::string& path)
{
    struct stat open = {}, named = {};
    return fstat(fd, &open) == 0 && stat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

// A lock file open and locked as `how` (LOCK_SH or LOCK_EX, blocking): its descriptor, or -1.
// The descriptor is closed across the programs a case starts, which must not hold the lock.
int lockedFile(const std::string& path, int how)
{
    for (;;) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return -1;
        int locked;
        do
            locked = flock(fd, how);
        while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            ::close(fd);
            return -1;
        }
        if (stillAt(fd, path))
            return fd;
        ::close(fd); // removed while we waited: lock the one there now
    }
}

bool writeTruth(const std::string& path, const std::vector<StampedPose>& truth)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const uint64_t n = truth.size();
    out.write(reinterpret_cast<const char*>(&n), sizeof n);
    for (const StampedPose& p : truth) {
        out.write(reinterpret_cast<const char*>(&p.time), sizeof p.time);
        out.write(reinterpret_cast<const char*>(p.pose.matrix().data()), 16 * sizeof(double));
    }
    out.close();
    return bool(out);
}

bool readTruth(const std::string& path, std::vector<StampedPose>& truth)
{
    std::ifstream in(path, std::ios::binary);
    uint64_t n = 0;
    if (!in.read(reinterpret_cast<char*>(&n), sizeof n) || n > (1u << 24))
        return false;
    truth.assign(n, StampedPose{0, Eigen::Isometry3d::Identity()});
    for (StampedPose& p : truth) {
        in.read(reinterpret_cast<char*>(&p.time), sizeof p.time);
        in.read(reinterpret_cast<char*>(p.pose.matrix().data()), 16 * sizeof(double));
    }
    return bool(in);
}

// Whether the files hold the recording made for key (its truth read into out).
bool madeFor(const SharedFiles& files, const std::string& key, SharedRecording& out)
{
    struct stat st = {};
    if (stat(files.recording.c_str(), &st) != 0 || readText(files.key) != key)
        return false;
    out.path = files.recording;
    return readTruth(files.truth, out.truth);
}

// Removes the recording whose lock is open as fd when no other process holds it, and closes fd.
void releaseShared(int fd, const SharedFiles& files)
{
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && stillAt(fd, files.lock)) {
        files.removeContents();
        std::remove(files.lock.c_str());
    }
    ::close(fd);
}

// Holds what it made for the program and lets go of it when the program ends.
struct Recordings {
    struct Held {
        std::unique_ptr<SharedRecording> recording;
        int lock = -1; // shared, while the program plays it (-1: a file of this process's own)
        std::string stem;
    };
    std::map<std::string, Held> byKey;
    int made = 0;
    bool swept = false;
    ~Recordings()
    {
        for (const auto& entry : byKey) {
            if (entry.second.lock >= 0)
                releaseShared(entry.second.lock, SharedFiles(entry.second.stem));
            else
                std::remove(entry.second.recording->path.c_str());
        }
    }

    // Removes what processes that were killed left behind: every recording nobody holds, and
    // what its makers left unfinished.
    void sweep(const std::string& folder)
    {
        swept = true;
        DIR* dir = opendir(folder.c_str());
        if (!dir)
            return;
        std::set<std::string> stems;
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                stems.insert(folder + "/" + name.substr(0, name.find('.')));
        }
        closedir(dir);
        for (const std::string& stem : stems) {
            const SharedFiles files(stem);
            const int fd = ::open(files.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0)
                releaseShared(fd, files);
        }
    }
};

Recordings& recordings()
{
    static Recordings kept;
    return kept;
}

// A recording of this process's own, for a key whose shared name another key took.
const SharedRecording* privateRecording(Recordings& kept, const std::string& key,
                                        const std::function<bool(SharedRecording&)>& make)
{
    auto recording = std::make_unique<SharedRecording>();
    recording->path = scratchPath("shared_" + std::to_string(kept.made++) + ".bvr");
    if (!make(*recording)) {
        std::remove(recording->path.c_str());
        return nullptr;
    }
    Recordings::Held& held = kept.byKey[key];
    held.recording = std::move(recording);
    return held.recording.get();
}

// Keeps a shared recording for the rest of the program, its lock (held shared) with it.
const SharedRecording* keep(Recordings& kept, const std::string& key, std::unique_ptr<SharedRecording> recording,
                            int lock, const std::string& stem)
{
    Recordings::Held& held = kept.byKey[key];
    held.recording = std::move(recording);
    held.lock = lock;
    held.stem = stem;
    return held.recording.get();
}

} // namespace

const SharedRecording* sharedRecording(const std::string& key, const std::function<bool(SharedRecording&)>& make)
{
    Recordings& kept = recordings();
    const auto found = kept.byKey.find(key);
    if (found != kept.byKey.end())
        return found->second.recording.get();
    const std::string folder = sharedFolder();
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        return privateRecording(kept, key, make);
    if (!kept.swept)
        kept.sweep(folder);
    char name[32];
    std::snprintf(name, sizeof name, "%016zx", std::hash<std::string>()(key));
    const std::string stem = folder + "/" + name;
    const SharedFiles files(stem);
    for (;;) {
        // A recording that is there is played under a shared lock at once: the processes playing
        // it hold theirs until they end, so asking for the exclusive one first would wait for
        // every one of them and play the recording one process at a time.
        int fd = lockedFile(files.lock, LOCK_SH);
        if (fd < 0)
            return privateRecording(kept, key, make);
        auto recording = std::make_unique<SharedRecording>();
        if (madeFor(files, key, *recording))
            return keep(kept, key, std::move(recording), fd, stem);
        ::close(fd);
        fd = lockedFile(files.lock, LOCK_EX);
        if (fd < 0)
            return privateRecording(kept, key, make);
        if (!madeFor(files, key, *recording)) {
            const std::string other = readText(files.key);
            struct stat st = {};
            if (!other.empty() && other != key && stat(files.recording.c_str(), &st) == 0) {
                ::close(fd); // the name is another key's, which other processes may play
                return privateRecording(kept, key, make);
            }
            // Made by none, or left unfinished by a process that was killed.
            files.removeContents();
            SharedRecording made;
            made.path = stem + ".partial-" + std::to_string(::getpid()) + ".bvr";
            const std::string truthPartial = stem + ".partial-" + std::to_string(::getpid()) + ".truth";
            const bool ok = make(made) && writeTruth(truthPartial, made.truth) &&
                            std::rename(truthPartial.c_str(), files.truth.c_str()) == 0 &&
                            [&] {
                                std::ofstream out(files.key, std::ios::binary | std::ios::trunc);
                                out << key;
                                out.close();
                                return bool(out);
                            }() &&
                            std::rename(made.path.c_str(), files.recording.c_str()) == 0;
            if (!ok) {
                std::remove(made.path.c_str());
                std::remove(truthPartial.c_str());
                files.removeContents();
                std::remove(files.lock.c_str());
                ::close(fd);
                return nullptr;
            }
        }
        // Played from here on: shared with the other processes. Turning the lock from exclusive
        // into shared lets go of it for an instant, in which the last holder elsewhere may have
        // removed the recording: then it is looked for (or made) again.
        int shared;
        do
            shared = flock(fd, LOCK_SH);
        while (shared != 0 && errno == EINTR);
        recording = std::make_unique<SharedRecording>();
        if (shared == 0 && stillAt(fd, files.lock) && madeFor(files, key, *recording))
            return keep(kept, key, std::move(recording), fd, stem);
        ::close(fd);
    }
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
