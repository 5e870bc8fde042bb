// A place recogniser's file: exactly its serialised bytes, read back whole, written beside its
// target and put in place whole; the failures of both directions (a missing folder, a folder in
// the file's place, a device that takes no byte, an empty or refused file) answer false.

#include "mapping/places/PassivePlaceRecognizer.h"
#include "mapping/places/PlaceRecognizer.h"

#include "base/ByteBuffer.h"
#include "base/serialization/MemoryBlockBuffer.h"
#include "base/serialization/SerializerHelper.h"
#include "base/serialization/TaggedRecordReader.h"

#include "kvtest/ScratchFolder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

enum class NoteTag : uint32_t { Keys = 1, Label = 2 };

// A recogniser whose state is a list of keyframe keys and a label, written as two records.
class NotedRecognizer : public bv::PlaceRecognizer
{
public:
    std::vector<int64_t> keys;
    std::string label;
    int deserializeCalls = 0;

    uint64_t serialize(bv::SerializationBuffer& buffer) const override
    {
        const uint64_t start = buffer.position();
        bv::SerializerHelper<NoteTag> out(buffer);
        out.writeArray(NoteTag::Keys, keys.data(), keys.size());
        out.writeString(NoteTag::Label, label);
        return buffer.failed() ? 0 : buffer.position() - start;
    }
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override
    {
        ++deserializeCalls;
        TaggedRecordReader in(source, offset);
        std::vector<int64_t> readKeys;
        std::string readLabel;
        if (!in.readArray(NoteTag::Keys, readKeys) || !in.readString(NoteTag::Label, readLabel) || in.failed())
            return 0;
        keys = readKeys;
        label = readLabel;
        return in.position() - offset;
    }
    uint64_t serializedSize() const override
    {
        bv::MemoryBlockBuffer sink;
        return serialize(sink);
    }
    void reset() override
    {
        keys.clear();
        label.clear();
    }
    void setRenderContext(bv::MeshRendererVboGLES2*) override {}
};

Bytes serialized(const bv::PlaceRecognizer& recognizer)
{
    bv::MemoryBlockBuffer sink;
    recognizer.serialize(sink);
    const ByteBuffer& block = sink.block();
    return Bytes(block.data(), block.data() + block.size());
}

Bytes fileBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PlaceRecognizerFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        saved.keys = {7, -3, 1234567890123};
        saved.label = "scene";
    }

    kvtest::ScratchFolder scratch{"place-file"};
    const fs::path folder = scratch.path();
    NotedRecognizer saved;
};

} // namespace

TEST_F(PlaceRecognizerFile, SavedFileIsTheSerialisedBytesAndLoadsBackByteForByte)
{
    const fs::path path = folder / "relocalizer.dat";
    ASSERT_TRUE(saved.saveToFile(path.string()));
    EXPECT_EQ(fileBytes(path), serialized(saved));

    NotedRecognizer fresh;
    ASSERT_TRUE(fresh.loadFromFile(path.string()));
    EXPECT_EQ(fresh.keys, saved.keys);
    EXPECT_EQ(fresh.label, saved.label);

    // Saved again over the first file: the same bytes, and a shorter state truncates it.
    const fs::path again = folder / "again.dat";
    ASSERT_TRUE(fresh.saveToFile(again.string()));
    EXPECT_EQ(fileBytes(again), fileBytes(path));
    fresh.keys.clear();
    ASSERT_TRUE(fresh.saveToFile(path.string()));
    EXPECT_EQ(fileBytes(path), serialized(fresh));
}

TEST_F(PlaceRecognizerFile, SaveFailuresAnswerFalse)
{
    // A folder that does not exist: nothing is made.
    const fs::path missing = folder / "no-such-folder" / "relocalizer.dat";
    EXPECT_FALSE(saved.saveToFile(missing.string()));
    EXPECT_FALSE(fs::exists(missing.parent_path()));

    // A folder where the file should be.
    const fs::path taken = folder / "taken";
    fs::create_directory(taken);
    EXPECT_FALSE(saved.saveToFile(taken.string()));
    EXPECT_TRUE(fs::is_directory(taken));

    // A device that opens but takes no byte: the lost write must not pass as saved.
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    EXPECT_FALSE(saved.saveToFile("/dev/full"));
}

TEST_F(PlaceRecognizerFile, AFailedSaveKeepsTheEarlierFileAndADeadSavesLeftoverGoes)
{
    const fs::path path = folder / "relocalizer.dat";
    ASSERT_TRUE(saved.saveToFile(path.string()));
    const Bytes earlier = fileBytes(path);

    // The save cannot write its staged file (a folder has its name): the earlier file is whole.
    NotedRecognizer other;
    other.keys = {42};
    other.label = "newer";
    const fs::path staged = path.string() + ".partial-" + std::to_string(::getpid());
    fs::create_directory(staged);
    EXPECT_FALSE(other.saveToFile(path.string()));
    EXPECT_EQ(fileBytes(path), earlier);
    fs::remove(staged);

    // A save killed before its rename left its staged file: the next save clears it.
    long deadPid = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> deadPid; // above every process id
    ASSERT_GT(deadPid, 0);
    const fs::path leftover = path.string() + ".partial-" + std::to_string(deadPid);
    std::ofstream(leftover, std::ios::binary) << "half";
    ASSERT_TRUE(other.saveToFile(path.string()));
    EXPECT_EQ(fileBytes(path), serialized(other));
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_FALSE(fs::exists(staged));
}

TEST_F(PlaceRecognizerFile, LoadFailuresAnswerFalseAndKeepTheState)
{
    NotedRecognizer target;
    target.keys = {1};
    target.label = "kept";

    EXPECT_FALSE(target.loadFromFile((folder / "absent.dat").string()));
    EXPECT_EQ(target.deserializeCalls, 0);

    // An empty file is read, but its deserialisation consumes nothing.
    const fs::path empty = folder / "empty.dat";
    std::ofstream(empty, std::ios::binary).close();
    EXPECT_FALSE(target.loadFromFile(empty.string()));
    EXPECT_EQ(target.deserializeCalls, 1);

    // A file cut inside its last record.
    const fs::path cut = folder / "cut.dat";
    ASSERT_TRUE(saved.saveToFile(cut.string()));
    fs::resize_file(cut, fs::file_size(cut) - 2);
    EXPECT_FALSE(target.loadFromFile(cut.string()));

    // A folder in the file's place.
    EXPECT_FALSE(target.loadFromFile(folder.string()));

    // A file beyond the cap (a valid form followed by a sparse hole, so no disk is used): refused
    // before a byte is read or deserialised.
    const fs::path huge = folder / "huge.dat";
    ASSERT_TRUE(saved.saveToFile(huge.string()));
    fs::resize_file(huge, bv::PlaceRecognizer::kMaxFileBytes + 1);
    const int callsBefore = target.deserializeCalls;
    EXPECT_FALSE(target.loadFromFile(huge.string()));
    EXPECT_EQ(target.deserializeCalls, callsBefore);

    EXPECT_EQ(target.keys, std::vector<int64_t>{1});
    EXPECT_EQ(target.label, "kept");
}

TEST_F(PlaceRecognizerFile, PassiveRecogniserSavesAnEmptyFileThatDoesNotLoad)
{
    // The recogniser that stores nothing writes nothing; a load consumes no byte and so fails.
    bv::PassivePlaceRecognizer passive(bv::SharedRendererSettings::engineDefaults(),
                                       bv::SharedRendererParameter::engineDefaults());
    const fs::path path = folder / "relocalizer.dat";
    ASSERT_TRUE(passive.saveToFile(path.string()));
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_FALSE(passive.loadFromFile(path.string()));
}
