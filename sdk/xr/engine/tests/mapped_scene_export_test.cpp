// The core's side of the mapped-scene export against a scripted live back end: the order of the
// steps, the folder, the export options from the mapper kind, the coarse mesh, and failures.

#include "xr/engine/MappedSceneExport.h"

#include "SceneFolderFiles.h"
#include "SimplifierFixtures.h"

#include "base/Exception.h"
#include "base/options/TextTable.h"
#include "base/progress/ProgressReporter.h"
#include "kvtest/ForkedChild.h"
#include "kvtest/ScratchFolder.h"
#include "xr/engine/MeshSimplifier.h"
#include "xr/engine/SceneFolder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using bv::BigMesh;

// The live back end's export end, recording what it is asked and given.
class ScriptedExportBackend : public bv::MappedSceneBackend
{
public:
    explicit ScriptedExportBackend(BigMesh finalMesh) : m_finalMesh(std::move(finalMesh)) {}

    // Each call adds its name to one shared list, so a test can compare the order of the steps as
    // well as their presence.
    void stopMapping() override { calls.push_back("stop"); }
    BigMesh finalMeshCopy() const override
    {
        calls.push_back("mesh");
        return m_finalMesh;
    }
    void copyKeyframes(int32_t pool, std::vector<RecordedKeyframe>& records) const override
    {
        calls.push_back("pool" + std::to_string(pool));
        // The pools differ in size and times so that a mix-up shows: pool 0 gives two records at 0
        // and 1, pool 1 gives one record at 10.
        records.assign(size_t(pool == 0 ? 2 : 1), RecordedKeyframe{});
        for (size_t i = 0; i < records.size(); ++i)
            records[i].timestamp = double(pool) * 10.0 + double(i);
    }
    void exportScene(const bv::SceneExportArguments& arguments) override
    {
        calls.push_back("export");
        path = arguments.outputPath;
        // Looked up during the call, because the folder is renamed afterwards and can no longer be
        // found under this path.
        folderExisted = std::filesystem::is_directory(arguments.outputPath);
        colorizedFaces = arguments.colorizedMesh->faceCount();
        // A deep copy of the mesh and plain values are kept, since the arguments hold pointers
        // that need not stay valid after this call.
        coarse = *arguments.coarseMesh;
        // Emptied first, so that a second export through the same object does not add to the times
        // of the first.
        keyframeTimes.clear();
        for (const RecordedKeyframe& k : *arguments.keyframes)
            keyframeTimes.push_back(k.timestamp);
        secondKeyframeTimes.clear();
        for (const RecordedKeyframe& k : *arguments.secondKeyframes)
            secondKeyframeTimes.push_back(k.timestamp);
        options = arguments.exportOptions;
        identityTransform = true;
        const Pose3f identity = Pose3f::identity();
        for (int i = 0; i < 12; ++i)
            identityTransform = identityTransform && arguments.extraTransform.m[i] == identity.m[i];
        flags = arguments.firstFlag + arguments.secondFlag;
        observer = arguments.observer;
        // Thrown after everything has been recorded, so a failing export can still be examined
        // like a successful one.
        if (failWrite)
            throw bv::exception("Failed to write the final mesh to " + arguments.outputPath + "/mesh.ply!");
    }

    // Mutable because finalMeshCopy and copyKeyframes are const in the interface and yet have to
    // record that they were called.
    mutable std::vector<std::string> calls;
    bool failWrite = false;
    std::string path;
    bool folderExisted = false;
    int32_t colorizedFaces = -1;
    BigMesh coarse;
    std::vector<double> keyframeTimes, secondKeyframeTimes;
    kvjson::Json options;
    bool identityTransform = false;
    int32_t flags = -1;
    // Starts as a non-null marker that is never dereferenced. Finding null later proves that
    // exportScene ran and was given a null observer; the -1 values above work the same way.
    bv::SceneExportObserver* observer = reinterpret_cast<bv::SceneExportObserver*>(1);

private:
    BigMesh m_finalMesh;
};

std::string exportedMapperKind(const ScriptedExportBackend& backend)
{
    return backend.options[bv::textTableEntry(436)].stringValue();
}

TEST(MappedSceneExport, StopsMappingThenWritesIntoANewFolderWithItsMissingParents)
{
    kvtest::ScratchFolder scratch("mapped_scene_export");
    const std::string path = (scratch.path() / "not" / "yet" / "scene").string();
    ScriptedExportBackend backend(kvsimplify::heightFieldGrid(10, 10, 0.05f));
    ASSERT_TRUE(bv::stopMappingAndExportScene(&backend, 0, path, nullptr));
    // Mapping stops before anything is copied, so the keyframes and the mesh belong to the same
    // finished state, and the export comes last because it needs them all.
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"stop", "pool0", "pool1", "mesh", "export"}));
    // Written into a folder beside the target, which then takes the target's place.
    EXPECT_EQ(backend.path, path + ".partial-" + std::to_string(::getpid()));
    EXPECT_TRUE(backend.folderExisted);
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_FALSE(std::filesystem::exists(backend.path));
    EXPECT_EQ(backend.keyframeTimes, (std::vector<double>{0.0, 1.0}));
    EXPECT_EQ(backend.secondKeyframeTimes, std::vector<double>{10.0});
    // An empty colorized mesh is handed over, not a null pointer: exportScene dereferences it to
    // count the faces.
    EXPECT_EQ(backend.colorizedFaces, 0);
    EXPECT_TRUE(backend.identityTransform);
    EXPECT_EQ(backend.flags, 0);
    EXPECT_EQ(backend.observer, nullptr);
}

TEST(MappedSceneExport, FinalMeshWithinTheLimitIsTheCoarseMeshAsItIs)
{
    kvtest::ScratchFolder scratch("mapped_scene_export");
    // Each of the 100 by 100 cells gives two triangles, which is exactly the limit; the limit
    // itself still counts as small enough.
    const BigMesh finalMesh = kvsimplify::heightFieldGrid(100, 100, 0.05f); // exactly 20,000
    ASSERT_EQ(finalMesh.faceCount(), bv::kCoarseMeshTriangles);
    ScriptedExportBackend backend(finalMesh);
    ASSERT_TRUE(bv::exportMappedScene(&backend, 0, scratch.path().string(), nullptr));
    EXPECT_EQ(backend.coarse.faceCount(), bv::kCoarseMeshTriangles);
    EXPECT_EQ(backend.coarse.vertexCount(), finalMesh.vertexCount());
    // exportMappedScene alone does not stop mapping.
    EXPECT_EQ(backend.calls.front(), "pool0");
}

TEST(MappedSceneExport, LargerFinalMeshIsSimplifiedToTheLimit)
{
    kvtest::ScratchFolder scratch("mapped_scene_export");
    ScriptedExportBackend backend(kvsimplify::heightFieldGrid(150, 150, 0.05f)); // 45,000
    ASSERT_TRUE(bv::exportMappedScene(&backend, 0, scratch.path().string(), nullptr));
    EXPECT_LE(backend.coarse.faceCount(), bv::kCoarseMeshTriangles);
    // One below the limit is allowed because collapsing an inner edge removes two triangles at
    // once: from 20,001 the count drops to 19,999.
    EXPECT_GE(backend.coarse.faceCount(), bv::kCoarseMeshTriangles - 1);
}

TEST(MappedSceneExport, ExportOptionsNameTheMapperKind)
{
    struct Case {
        int32_t kind;
        int text;
    };
    // The kinds 6 and -1 share entry 176, so a kind without an entry of its own still yields a
    // valid option and not an empty object.
    for (const Case& c : {Case{0, 390}, Case{1, 508}, Case{3, 393}, Case{5, 403}, Case{6, 176}, Case{-1, 176}}) {
        SCOPED_TRACE(c.kind);
        const kvjson::Json options = bv::sceneExportOptions(c.kind);
        ASSERT_EQ(options.objectItems().size(), 1u);
        EXPECT_EQ(options[bv::textTableEntry(436)].stringValue(), bv::textTableEntry(c.text));
    }
    kvtest::ScratchFolder scratch("mapped_scene_export");
    ScriptedExportBackend kindZero(kvsimplify::flatSquare()), kindThree(kvsimplify::flatSquare());
    // Both exports go to the same folder, which already exists, so the second one also has to
    // replace the result of the first.
    bv::exportMappedScene(&kindZero, 0, scratch.path().string(), nullptr);
    bv::exportMappedScene(&kindThree, 3, scratch.path().string(), nullptr);
    EXPECT_EQ(exportedMapperKind(kindZero), bv::textTableEntry(390));
    EXPECT_EQ(exportedMapperKind(kindThree), bv::textTableEntry(393));
}

TEST(MappedSceneExport, WithoutALiveBackendNothingHappens)
{
    kvtest::ScratchFolder scratch("mapped_scene_export");
    const std::string path = (scratch.path() / "scene").string();
    // The null check comes before any work on disk: the call returns false and the target folder
    // is not created.
    EXPECT_FALSE(bv::stopMappingAndExportScene(nullptr, 0, path, nullptr));
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(MappedSceneExport, FailuresPassOutAsTheFailingStepsExceptions)
{
    kvtest::ScratchFolder scratch("mapped_scene_export");
    // A regular file stands where a parent folder is needed, so creating the folder fails and the
    // back end's exportScene is never reached.
    const std::filesystem::path file = scratch.path() / "a file";
    std::ofstream(file) << "x";
    ScriptedExportBackend blocked(kvsimplify::flatSquare());
    EXPECT_THROW(bv::exportMappedScene(&blocked, 0, (file / "scene").string(), nullptr),
                 std::filesystem::filesystem_error);
    EXPECT_TRUE(std::find(blocked.calls.begin(), blocked.calls.end(), "export") == blocked.calls.end());

    ScriptedExportBackend failing(kvsimplify::flatSquare());
    failing.failWrite = true;
    EXPECT_THROW(bv::exportMappedScene(&failing, 0, (scratch.path() / "scene").string(), nullptr), bv::exception);
}

class MappedSceneExportProgress : public ::testing::Test {
protected:
    // The installed reporter is shared by the whole process. Clearing it here also covers a test
    // that leaves early through a failed ASSERT.
    void TearDown() override { bv::ProgressReporter::install(nullptr); }
};

TEST_F(MappedSceneExportProgress, CancelledSimplificationStillHandsOverACompactMesh)
{
    auto reporter = std::make_shared<bv::ProgressReporter>(bv::kMeshSimplificationProgressKind);
    // Cancels on the first progress report. The sink captures the reporter by reference; a copy of
    // the shared pointer would make the reporter keep itself alive.
    reporter->setSink([&](const std::string&, float) { reporter->cancel(); });
    bv::ScopedProgressReporter installed(reporter);
    kvtest::ScratchFolder scratch("mapped_scene_export");
    const BigMesh finalMesh = kvsimplify::heightFieldGrid(150, 150, 0.05f);
    ScriptedExportBackend backend(finalMesh);
    ASSERT_TRUE(bv::exportMappedScene(&backend, 0, scratch.path().string(), nullptr));
    // A face count strictly between 20,000 and 45,000 shows that the simplifier had started and
    // was stopped before it reached its goal.
    EXPECT_GT(backend.coarse.faceCount(), bv::kCoarseMeshTriangles);
    EXPECT_LT(backend.coarse.faceCount(), finalMesh.faceCount());
    for (const BigMesh::Point3& p : backend.coarse.vertices)
        ASSERT_FALSE(std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z));
    // A stopped run must still renumber its faces: vertices already collapsed are gone, so an old
    // index could point past the end of the vertex array.
    for (const BigMesh::Face& f : backend.coarse.faces)
        ASSERT_TRUE(f[0] >= 0 && f[1] >= 0 && f[2] >= 0 && f[0] < backend.coarse.vertexCount() &&
                    f[1] < backend.coarse.vertexCount() && f[2] < backend.coarse.vertexCount());
}

} // namespace

namespace {

// A back end whose export writes the files a later engine starts from, a generation mark and
// padding files of some size each, one after the other: an export that takes a while to write.
class GenerationExportBackend : public bv::MappedSceneBackend
{
public:
    GenerationExportBackend(std::string generation, int parts) : m_generation(std::move(generation)), m_parts(parts) {}
    void stopMapping() override {}
    BigMesh finalMeshCopy() const override { return kvsimplify::flatSquare(); }
    void copyKeyframes(int32_t, std::vector<RecordedKeyframe>& records) const override { records.clear(); }
    void exportScene(const bv::SceneExportArguments& arguments) override
    {
        const std::filesystem::path folder(arguments.outputPath);
        // The temporary stream is closed at the end of this statement, so the generation mark is
        // the first complete file in the folder.
        std::ofstream(folder / "generation") << m_generation;
        // The number of parts sets how long the export takes. Each is closed before the next
        // begins, so the count of names in the folder tells how far the export has got.
        for (int i = 0; i < m_parts; ++i) {
            std::ofstream part(folder / ("part-" + std::to_string(i)), std::ios::binary);
            part << std::string(kPartBytes, char('a' + i % 26));
        }
        // Written last, so an export cut short in the parts has none of these three files.
        for (const char* name : {"mesh.ply", "relocalizer_training_keyframes.bvr", "relocalizer.dat"})
            scenefoldertest::writeWholeSceneFile(folder / name);
    }
    static constexpr size_t kPartBytes = 256 << 10;

private:
    std::string m_generation;
    int m_parts;
};

// Returns the sorted names, as directory order is unspecified. Errors end the loop instead of
// throwing, because the folder may not exist yet, or may be renamed by the other process during
// the walk; the result is then empty or partial.
std::vector<std::string> namesIn(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A missing file gives an empty string, which matches neither generation and so makes the caller's
// comparison fail.
std::string generationOf(const std::filesystem::path& folder)
{
    std::ifstream file(folder / "generation");
    std::string text;
    file >> text;
    return text;
}

} // namespace

// An export killed at ten moments of its write over an earlier good scene: each time the folder
// holds the earlier scene or the new one, whole (the same files, the engine's check passes), and
// the next export to the folder clears what the killed one left beside it.
TEST(MappedSceneExport, AnExportKilledAtAnyMomentLeavesTheEarlierSceneOrTheNewOne)
{
    constexpr int kMoments = 10;
    constexpr int kEarlierParts = 3;
    constexpr int kNewParts = 24;
    kvtest::ScratchFolder scratch("mapped_scene_export_killed");
    const std::filesystem::path folder = scratch.path() / "scene";
    const std::string staged = folder.string() + ".partial-";
    int earlier = 0, replaced = 0;
    std::vector<std::string> earlierNames, newNames;
    for (int moment = 0; moment < kMoments; ++moment) {
        SCOPED_TRACE(moment);
        GenerationExportBackend first("earlier", kEarlierParts);
        ASSERT_TRUE(bv::exportMappedScene(&first, 0, folder.string(), nullptr));
        // From the second round on, this checks that the export just made removed the staging
        // folder of the child killed in the round before.
        EXPECT_EQ(namesIn(scratch.path()), std::vector<std::string>{"scene"}) << "the next export clears the killed one's folder";
        earlierNames = namesIn(folder);

        kvtest::ForkedChild child([&] {
            // Runs in the child, whose process id differs from the parent's, so its staging folder
            // has a name of its own.
            GenerationExportBackend second("new", kNewParts);
            return bv::exportMappedScene(&second, 0, folder.string(), nullptr);
        });
        const std::filesystem::path childFolder = staged + std::to_string(child.pid());
        // A full new scene has 28 files: 24 parts, the generation mark and three scene files.
        // Moment 5 waits for 28 * 5 / 10 = 14 of them, moment 9 for 25, and moment 0 is raised
        // from 0 to 1 so that the export has at least begun.
        const size_t killAt = size_t(std::max(1, (kNewParts + 4) * moment / kMoments));
        // Asking whether the child has finished keeps this from spinning forever: once the staging
        // folder has been renamed, its listing is empty and the count would never be reached.
        while (!child.finished() && namesIn(childFolder).size() < killAt)
            std::this_thread::yield();
        child.killHard();

        const PE::SceneFolderCheck check = PE::checkSceneFolder(folder.string(), 7);
        EXPECT_TRUE(check.accepted) << check.problem;
        const std::string generation = generationOf(folder);
        if (generation == "earlier") {
            // The same names as before the child ran: no file of the unfinished scene may have
            // slipped into the earlier one.
            EXPECT_EQ(namesIn(folder), earlierNames);
            ++earlier;
        } else {
            EXPECT_EQ(generation, "new");
            EXPECT_EQ(namesIn(folder).size(), size_t(kNewParts + 4));
            ++replaced;
        }
    }
    // How the rounds divide between the two outcomes depends on timing, so only their sum is
    // fixed.
    EXPECT_EQ(earlier + replaced, kMoments);
    // The last round has no following export to clear up after it, so one more is made before the
    // final look at the parent folder.
    GenerationExportBackend last("earlier", kEarlierParts);
    ASSERT_TRUE(bv::exportMappedScene(&last, 0, folder.string(), nullptr));
    EXPECT_EQ(namesIn(scratch.path()), std::vector<std::string>{"scene"});
}
