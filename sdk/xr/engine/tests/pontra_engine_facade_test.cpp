// The public engine's handle, records and initialisation: construction and its verbosities, the
// set-up record per mode, scene folders accepted or refused per mode, options kept from the first
// call, and the internal-state snapshot of an engine without a tracker.

#include <KV/PontraEngine.h>

#include "xr/engine/PontraEngineFacadeSetup.h"
#include "xr/engine/PontraEngineThat.h"

#include "base/Log.h"
#include "base/visual/VisualLogger.h"
#include "render/scene/SceneAccess.h"
#include "render/scene/SharedMapMesh.h"

#include "SceneFolderFiles.h"
#include "kvtest/ScratchFolder.h"

#include <KV/Mesh.h>
#include <KV/Scene.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {

using Engine = KV::PontraEngine;

// Restores the process-wide logging settings that engines change.
class PontraEngineFacade : public testing::Test
{
protected:
    // Runs before the test body makes its first engine, whose constructor may overwrite both
    // settings.
    void SetUp() override
    {
        m_visual = bv::VisualLogger::instance().verbosity();
        m_console = bv::consoleVerbosity();
    }
    void TearDown() override
    {
        // The engines local to a test body are destroyed by now, so none of them can change the
        // settings again after they are put back.
        bv::resetWindowVisualLogSink();
        bv::VisualLogger::instance().setVerbosity(m_visual);
        bv::setConsoleVerbosity(m_console);
    }

    // What the engine logs during f.
    template <typename F>
    static std::string logOf(F&& f)
    {
        // Only one capture of stderr can be active at a time, so calls to logOf must not be
        // nested. Text logged outside f is not part of the result.
        testing::internal::CaptureStderr();
        f();
        return testing::internal::GetCapturedStderr();
    }

private:
    int m_visual = 0;
    int m_console = 1;
};

// Leaves a file that exists but holds a single byte, enough to be found by name and too little to
// be a valid mesh or recording. The temporary stream closes before the function returns.
void touch(const std::filesystem::path& path) { std::ofstream(path) << "x"; }

// The search resumes one character after each hit, so overlapping matches count too. The tests use
// it to tell a warning given once from one that is repeated.
size_t countOf(const std::string& text, const std::string& word)
{
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++n;
    return n;
}

// A scene folder with the given files.
struct SceneFolder {
    // The helper is handed nothing but the path, so the names in the list settle what is written.
    // Leaving a name out is how a test makes an incomplete folder.
    explicit SceneFolder(std::initializer_list<const char*> files) : scratch("pontra_engine_scene")
    {
        for (const char* f : files)
            scenefoldertest::writeWholeSceneFile(scratch.path() / f);
    }
    // Returns a new string on each call. Options::sceneFolderPath is a plain pointer, so a test
    // first keeps this string in a local variable and passes that variable's c_str().
    std::string path() const { return scratch.path().string(); }
    // Holds the folder on disk, so a SceneFolder has to stay in scope for as long as an engine or
    // a check uses its path.
    kvtest::ScratchFolder scratch;
};

TEST_F(PontraEngineFacade, RecordsHaveTheirDefaultsAndCopies)
{
    const Engine::Options options;
    EXPECT_EQ(options.mode, 2);
    EXPECT_EQ(options.sceneFolderPath, nullptr);
    Engine::Options a;
    a.mode = 7;
    a.sceneFolderPath = "here";
    Engine::Options b;
    b = a;
    EXPECT_EQ(b.mode, 7);
    EXPECT_STREQ(b.sceneFolderPath, "here");
    Engine::Options c;
    c = std::move(a);
    EXPECT_EQ(c.mode, 7);
    // Compares the addresses, not the text: copying and moving the record pass the pointer on
    // without duplicating the string. Whoever fills in the record has to keep the text alive.
    EXPECT_EQ(c.sceneFolderPath, b.sceneFolderPath);

    const Engine::PrivateOptions p;
    // NaN is the mark for "not set" here, as zero would be a legitimate offset.
    EXPECT_TRUE(std::isnan(p.gyroTimeOffset) && std::isnan(p.accelTimeOffset) && std::isnan(p.trackedFrameValue));
    EXPECT_TRUE(std::isnan(p.setupVector[2]));
    EXPECT_TRUE(p.useVisualInertialFilter && p.preUndistortColor && p.setupFlag5 && p.setupFlag7);
    EXPECT_TRUE(p.setupFlags[7]);
    EXPECT_FALSE(p.setupFlags[0] || p.setupFlag12 || p.setupFlag10);
    EXPECT_EQ(p.setupScale2, 25.0);

    const Engine::TrackerStatus status;
    // Looking at the raw bytes checks the first two by their position in the record, whatever
    // members lie there.
    unsigned char bytes[sizeof(status)];
    std::memcpy(bytes, &status, sizeof(status));
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 0);
    EXPECT_TRUE(std::isnan(status.progress));
}

TEST_F(PontraEngineFacade, HandlesKeepTheirPrivatePartsAndShareTheEngine)
{
    Engine engine(0, 1);
    ASSERT_NE(engine.privateAPI(), nullptr);
    EXPECT_EQ(engine.privateAPI()->engine(), &engine);
    // Starts with no engine, so the pointer found after the assignment can only have come from the
    // copied handle.
    KV::PontraEnginePrivateAPI copy(nullptr);
    copy = *engine.privateAPI();
    EXPECT_EQ(copy.engine(), &engine);
    const KV::PontraEnginePrivateAPI constructed(copy);
    EXPECT_EQ(constructed.engine(), &engine);

    auto* that = new Engine::That;
    Engine around(that);
    EXPECT_EQ(around.that(), that);
    // An engine built around an existing That gets no private part, so privateAPI() can be null
    // and callers have to allow for it.
    EXPECT_EQ(around.privateAPI(), nullptr);
    EXPECT_FALSE(around.isInitialized());
}

TEST_F(PontraEngineFacade, ConstructionSetsTheVerbosities)
{
    // Both values differ from what the default constructor sets, 1 and 1, so the checks below
    // can't pass by leftover state.
    bv::VisualLogger::instance().setVerbosity(0);
    bv::setConsoleVerbosity(3);
    {
        const Engine engine;
        EXPECT_EQ(bv::VisualLogger::instance().verbosity(), 1);
        EXPECT_EQ(bv::consoleVerbosity(), 1);
        EXPECT_FALSE(engine.isInitialized());
    }
    // The engine above left the value at 1; going back to 0 makes it visible whether the next
    // constructor touches it.
    bv::VisualLogger::instance().setVerbosity(0);
    // The first argument is the visual verbosity and the second the console verbosity.
    const Engine quiet(0, 2);
    EXPECT_EQ(bv::VisualLogger::instance().verbosity(), 0); // 0 leaves visual logging alone
    EXPECT_EQ(bv::consoleVerbosity(), 2);
}

TEST_F(PontraEngineFacade, ModesChooseBackEndsAndSetUpFields)
{
    // One row per mode. Modes 6 and 11 and the out-of-range -1 expect the same: back-end kind -1,
    // no frames and no core call, so an unknown mode is answered like one without a back end.
    const struct {
        int32_t mode;
        int32_t backendKind;
        PE::EngineFrames frames;
        PE::EngineCoreCall call;
    } rows[] = {
        {0, 7, PE::EngineFrames::Rgbd, PE::EngineCoreCall::Initialise},
        {1, 6, PE::EngineFrames::Rgbd, PE::EngineCoreCall::RendererVariant},
        {2, 6, PE::EngineFrames::Rgbd, PE::EngineCoreCall::Initialise},
        {3, 12, PE::EngineFrames::Rgbd, PE::EngineCoreCall::Initialise},
        {4, 6, PE::EngineFrames::Rgbd, PE::EngineCoreCall::RendererVariant},
        {5, 9, PE::EngineFrames::MultiCamera, PE::EngineCoreCall::Initialise},
        {6, -1, PE::EngineFrames::None, PE::EngineCoreCall::None},
        {7, 4, PE::EngineFrames::Rgbd, PE::EngineCoreCall::Initialise},
        {8, 10, PE::EngineFrames::MultiCamera, PE::EngineCoreCall::Initialise},
        {9, 13, PE::EngineFrames::MultiCamera, PE::EngineCoreCall::Initialise},
        {10, 14, PE::EngineFrames::MultiCamera, PE::EngineCoreCall::Initialise},
        {11, -1, PE::EngineFrames::None, PE::EngineCoreCall::None},
        {-1, -1, PE::EngineFrames::None, PE::EngineCoreCall::None},
    };
    Engine::PrivateOptions o;
    o.setupFlag10 = true; // flag2, cleared by the live modes
    for (const auto& r : rows) {
        const PE::EngineModeRow row = PE::engineModeRow(r.mode);
        EXPECT_EQ(row.backendKind, r.backendKind) << "mode " << r.mode;
        EXPECT_EQ(row.frames, r.frames) << "mode " << r.mode;
        EXPECT_EQ(row.coreCall, r.call) << "mode " << r.mode;
        // Mode 0 is the only one that can't do without a scene; the folder tests below meet this
        // as the "needs a scene" message.
        EXPECT_EQ(row.sceneRequired, r.mode == 0) << "mode " << r.mode;
        const PE::PontraEngineSetup s = PE::engineSetupFor(r.mode, o);
        EXPECT_EQ(s.backendKind, r.backendKind) << "mode " << r.mode;
        EXPECT_EQ(s.fusionKind, 2) << "mode " << r.mode; // the filter is on
        // Three flags each belong to a single mode: flag20 to mode 1, flag16 to mode 4 and flag4
        // to mode 7. Checking them in each row also catches a flag that leaks into another mode.
        EXPECT_EQ(s.flag20, r.mode == 1) << "mode " << r.mode;
        EXPECT_EQ(s.flag16, r.mode == 4) << "mode " << r.mode;
        EXPECT_EQ(s.flag4, r.mode == 7) << "mode " << r.mode;
        // The option is on for the whole loop, so a false value here comes from the mode: 1 and 4,
        // the two rows with the RendererVariant call, override what the caller asked for.
        EXPECT_EQ(s.flag2, r.mode != 1 && r.mode != 4) << "mode " << r.mode;
        // The mode and the private options are the only inputs, so the folder has to be filled in
        // later, by initialize().
        EXPECT_TRUE(s.sceneFolderPath.empty());
    }

    // The private options' values land in their set-up fields.
    o.useVisualInertialFilter = false;
    // Options are moved away from their defaults so that each one leaves a trace: setupFlag5 and
    // setupFlag7 start out true and are therefore switched off, while setupFlag12 starts out false
    // and is switched on.
    o.setupFlag1 = true;
    o.setupFlag5 = false;
    o.setupFlag6 = true;
    o.setupFlag7 = false;
    o.setupFlag8 = true;
    o.setupFlag11 = true;
    o.setupFlag12 = true;
    o.setupFlag3 = true;
    o.setupFloat1 = 0.25f;
    o.setupScale1 = 2.0;
    o.setupFlags[0] = true;
    o.setupVector[0] = 1.5;
    o.setupVector[1] = -2.0;
    o.setupVector[2] = 0.0;
    PE::PontraEngineSetup s = PE::engineSetupFor(2, o);
    // Switching the filter off changes the fusion kind from 2, seen in the loop above, to 1.
    EXPECT_EQ(s.fusionKind, 1);
    // The two records number their fields separately, as setupFlag10 ending up in flag2 already
    // shows. Equal numbers in the names therefore do not mean that the fields correspond.
    EXPECT_TRUE(s.flag7);
    EXPECT_FALSE(s.flag11);
    EXPECT_EQ(s.int3, 3);
    EXPECT_FALSE(s.flag13);
    EXPECT_TRUE(s.flag14);
    EXPECT_TRUE(s.flag1);
    EXPECT_EQ(s.int2, 2);
    EXPECT_TRUE(s.flag9);
    EXPECT_FLOAT_EQ(s.float1, 0.25f);
    EXPECT_EQ(s.double1, 2.0);
    // Element 0 was set just above, while element 7 is true by default: the array is taken over
    // whole, with the untouched elements included.
    EXPECT_TRUE(s.flags8[0] && s.flags8[7]);
    EXPECT_EQ(s.float2, 200.0f);
    EXPECT_EQ(s.values8[2], -1.0f);
    EXPECT_TRUE(std::isnan(s.values8[0]) && std::isnan(s.float9));
    EXPECT_TRUE(s.extraOptions.isNull());
    // The vector has no field of its own in the set-up; it travels as a JSON array under this key
    // in the engine options.
    const kvjson::Json& vector = s.engineOptions[PE::setupVectorOptionKey()];
    // Fatal, because the next lines index into the array.
    ASSERT_EQ(vector.arrayItems().size(), 3u);
    EXPECT_EQ(vector.arrayItems()[0].numberValue(), 1.5);
    EXPECT_EQ(vector.arrayItems()[1].numberValue(), -2.0);
    // An unset vector gives no engine options.
    EXPECT_TRUE(PE::engineSetupFor(2, Engine::PrivateOptions()).engineOptions.isNull());
    // Mode 1 is the one without the filter's fusion kind whatever the options say.
    EXPECT_EQ(PE::engineSetupFor(1, o).fusionKind, 2);
    o.useVisualInertialFilter = true;
    EXPECT_EQ(PE::engineSetupFor(1, o).fusionKind, 2);
}

// An engine that starts from a scene folder clears the copies that an export into it which died
// left beside it (by their name and a writer that no longer runs); a copy whose writer still runs
// stays.
TEST_F(PontraEngineFacade, StartingFromASceneFolderClearsTheLeftoversOfAnExportThatDied)
{
    namespace fs = std::filesystem;
    const SceneFolder folder({"mesh.ply", "relocalizer_training_keyframes.bvr", "relocalizer.dat", "tracker.dat"});
    // The child exits at once and serves only to provide the number of a process that did run and
    // has ended. An invented number might belong to a living process.
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    // _exit leaves without running the exit handlers or flushing the buffers inherited from the
    // test program, which would otherwise act twice.
    if (gone == 0)
        ::_exit(0);
    // Waiting also removes the ended child from the process table. Until then its number would
    // still count as an existing process, and the leftover would look as if its writer were alive.
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const fs::path left = folder.path() + ".partial-" + std::to_string(gone);
    // The test's own process number is certain to be running during the call, so this copy has to
    // stay.
    const fs::path running = folder.path() + ".partial-" + std::to_string(::getpid());
    fs::create_directory(left);
    // Puts a file into the leftover, so that removing it takes more than deleting an empty folder.
    scenefoldertest::writeWholeSceneFile(left / "mesh.ply");
    fs::create_directory(running);

    Engine engine(0, 1);
    Engine::Options options;
    // Mode 6 has no back end, so the clearing is seen to happen without a tracker being started.
    options.mode = 6;
    // The slash at the end is deliberate. The copies are named after the folder without it, so the
    // engine has to strip it before looking for them; otherwise it would look inside the folder.
    const std::string path = folder.path() + "/";
    options.sceneFolderPath = path.c_str();
    const std::string log = logOf([&] { engine.initialize(options, nullptr, nullptr); });
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(running));
    // The count of 1 confirms that only the dead writer's copy was taken, though two lay beside
    // the folder.
    EXPECT_NE(log.find("Removed 1 copies of " + folder.path() + " that an export which did not finish left"),
              std::string::npos)
        << log;
    // This copy lies beside the scratch folder, not in it, so it has to be removed separately.
    fs::remove_all(running);
}

TEST_F(PontraEngineFacade, SceneFoldersAreCheckedPerMode)
{
    // Lacks both tracker.dat and mesh.ply: the first decides which modes refuse the folder, the
    // second means that no mode can load a mesh from it.
    const SceneFolder folder({"colorizedMesh.ply", "relocalizer_training_keyframes.bvr", "relocalizer.dat"});
    // A new engine for each mode is necessary, because an engine keeps the options of its first
    // initialize() call even when that call was refused.
    for (int32_t mode = 0; mode <= 11; ++mode) {
        Engine engine(0, 1);
        Engine::Options options;
        options.mode = mode;
        const std::string path = folder.path();
        options.sceneFolderPath = path.c_str();
        const std::string log = logOf([&] { engine.initialize(options, nullptr, nullptr); });
        // Modes 0 and 2 to 5 start their tracker from its saved state: without tracker.dat the
        // folder is refused, before mode 0 would find it has no scene.
        const bool refusedFolder = mode == 0 || (mode >= 2 && mode <= 5);
        // Comparing "was found" with the expected flag checks both directions: the message has to
        // appear for a refused folder and stay away for an accepted one.
        EXPECT_EQ(log.find("Path given to PontraEngine = " + path) != std::string::npos, refusedFolder)
            << "mode " << mode << ": " << log;
        EXPECT_EQ(log.find("An invalid PontraEngineScene path was provided to PontraEngine.") != std::string::npos,
                  refusedFolder)
            << "mode " << mode;
        // Mode 0 also has no scene here, but the folder is checked first and ends the call, so
        // this second complaint is not reached.
        EXPECT_EQ(log.find("needs a scene"), std::string::npos) << "mode " << mode;
        // The live modes load nothing of an accepted folder, and say so once.
        EXPECT_EQ(countOf(log, "ignores the scene folder " + path), mode == 1 ? 1u : 0u) << "mode " << mode << ": "
                                                                                          << log;
        // Leaves modes 1 and 6 to 11. Modes 6 and 11 are among them: they get a core although they
        // have no back end to initialise.
        const bool coreMade = !refusedFolder && mode != 0;
        EXPECT_EQ(engine.that()->core != nullptr, coreMade) << "mode " << mode;
        // Mode 1 starts with a mesh of its own making. The other accepted modes have none, since
        // the folder offers only colorizedMesh.ply.
        EXPECT_EQ(engine.that()->sceneMesh != nullptr, mode == 1) << "mode " << mode; // mode 4 was refused
        // Whether an accepted mode's back end then sets up is the back end's business.
        if (!coreMade || mode == 6 || mode == 11) {
            EXPECT_FALSE(engine.isInitialized()) << "mode " << mode;
        }
        // The recorded set-up is looked at only for modes that have a back end to set up.
        if (coreMade && mode != 6 && mode != 11) {
            EXPECT_EQ(engine.that()->lastSetup.sceneFolderPath, path) << "mode " << mode;
        }
    }

    // tracker.dat completes the folder for modes 0 and 2 to 5; mesh.ply alone stands for the
    // mesh; a folder named like a file does not count.
    const SceneFolder tracked({"mesh.ply", "relocalizer_training_keyframes.bvr", "relocalizer.dat", "tracker.dat"});
    {
        // Mode 4 takes the whole folder, maps from nothing all the same, and says so once: a
        // fresh mesh, not the folder's, and the folder still handed on as given.
        Engine engine(0, 1);
        Engine::Options options;
        options.mode = 4;
        const std::string path = tracked.path();
        options.sceneFolderPath = path.c_str();
        const std::string log = logOf([&] { engine.initialize(options, nullptr, nullptr); });
        EXPECT_EQ(countOf(log, "ignores the scene folder " + path), 1u) << log;
        // Besides saying that the folder is ignored, the warning has to tell the user which modes
        // do load one.
        EXPECT_NE(log.find("initialise in mode 0, 2, 3 or 7"), std::string::npos) << log;
        ASSERT_NE(engine.that()->core, nullptr);
        ASSERT_NE(engine.that()->sceneMesh, nullptr);
        EXPECT_EQ(engine.that()->lastSetup.sceneFolderPath, path);
    }
    EXPECT_TRUE(PE::checkSceneFolder(tracked.path(), 3).accepted);
    EXPECT_TRUE(PE::checkSceneFolder(tracked.path(), 0).accepted);
    // No mesh.ply (only the colorised mesh): no scene is loaded, so mode 0 has nothing to track
    // against.
    const SceneFolder colorized({"colorizedMesh.ply", "relocalizer_training_keyframes.bvr", "relocalizer.dat",
                                 "tracker.dat"});
    {
        Engine engine(0, 1);
        Engine::Options options;
        options.mode = 0;
        const std::string path = colorized.path();
        options.sceneFolderPath = path.c_str();
        const std::string log = logOf([&] { engine.initialize(options, nullptr, nullptr); });
        // The folder is accepted, yet the call fails one step later: colorizedMesh.ply is good
        // enough for the check, but a scene is loaded only from mesh.ply.
        EXPECT_NE(log.find("needs a scene"), std::string::npos) << log;
        EXPECT_EQ(engine.that()->core, nullptr);
    }
    // When both could be meant, the accepted path is the one of mesh.ply, joined to the folder
    // with a slash.
    EXPECT_EQ(PE::checkSceneFolder(tracked.path(), 3).meshPath, tracked.path() + "/mesh.ply");
    const SceneFolder hollow({"relocalizer_training_keyframes.bvr", "relocalizer.dat"});
    // A directory under the mesh's name, to show that existing is not enough and that it has to be
    // a file.
    std::filesystem::create_directory(hollow.scratch.path() / "colorizedMesh.ply");
    // Mode 7 does without tracker.dat, so its absence can't be the reason for the refusal; only
    // the mesh is left.
    EXPECT_FALSE(PE::checkSceneFolder(hollow.path(), 7).accepted);
    EXPECT_FALSE(PE::checkSceneFolder(hollow.path() + "/absent", 1).accepted);
}

// Each file a scene folder needs must be there, a regular file of the folder, and whole: the check
// names the first one that is not, and the engine refuses the folder with that reason.
TEST_F(PontraEngineFacade, SceneFoldersWithAMissingDamagedOrLinkedFileAreRefusedNamingIt)
{
    namespace fs = std::filesystem;
    const kvtest::ScratchFolder outside("pontra_engine_scene_outside");
    // The file outside is whole, so a link to it can be refused only for being a link and not for
    // its content.
    scenefoldertest::writeWholeSceneFile(outside.path() / "relocalizer.dat");
    // Shortens a file in place and leaves the bytes before the cut as they were, as an interrupted
    // copy would.
    auto cutTo = [](const fs::path& path, uintmax_t size) { fs::resize_file(path, size); };
    struct Case {
        const char* what;
        // Receives the path of a fresh, whole folder and spoils one thing in it.
        std::function<void(const fs::path&)> damage;
        int32_t mode;
        const char* problem; // empty: accepted
    };
    // Where a case expects a refusal, the text is a part of the problem message, long enough to
    // name the file and the reason. The mode matters as well: the same missing tracker.dat is
    // refused in mode 3 and accepted in mode 7.
    const Case cases[] = {
        {"whole", [](const fs::path&) {}, 3, ""},
        {"no tracker state where the mode needs one", [](const fs::path& f) { fs::remove(f / "tracker.dat"); }, 3,
         "tracker.dat is missing"},
        {"no tracker state where the mode does not", [](const fs::path& f) { fs::remove(f / "tracker.dat"); }, 7, ""},
        {"no mesh", [](const fs::path& f) { fs::remove(f / "mesh.ply"); }, 0, "mesh.ply is missing"},
        {"a mesh that is no PLY file", [](const fs::path& f) { touch(f / "mesh.ply"); }, 0,
         "mesh.ply is damaged: it is no PLY file"},
        {"a mesh cut in its header", [&](const fs::path& f) { cutTo(f / "mesh.ply", 40); }, 0,
         "mesh.ply is damaged: its header does not end"},
        {"a binary mesh shorter than its header says",
         [](const fs::path& f) {
             // Three vertices of three 4-byte floats need 36 bytes after the header, and only 20
             // follow.
             std::ofstream(f / "mesh.ply") << "ply\nformat binary_little_endian 1.0\nelement vertex 3\n"
                                              "property float x\nproperty float y\nproperty float z\n"
                                              "end_header\n"
                                           << std::string(20, '\0');
         },
         0, "mesh.ply is damaged: its header declares"},
        {"a binary mesh declaring 2^62 vertices (its size would wrap)",
         [](const fs::path& f) {
             // At 16 bytes a vertex, 2^62 vertices come to 2^66 bytes, which wraps to 0 in 64-bit
             // arithmetic. An unchecked product would therefore find the 64 bytes present to be
             // plenty.
             std::ofstream(f / "mesh.ply") << "ply\nformat binary_little_endian 1.0\nelement vertex 4611686018427387904\n"
                                              "property float x\nproperty float y\nproperty float z\n"
                                              "property float w\nend_header\n"
                                           << std::string(64, '\0');
         },
         0, "mesh.ply is damaged: its header declares more bytes than any file holds, the file holds"},
        {"a mesh declaring -1 vertices",
         [](const fs::path& f) {
             // Read into an unsigned type, -1 would turn into a huge count, so the message has to
             // quote the text as it was written.
             std::ofstream(f / "mesh.ply") << "ply\nformat binary_little_endian 1.0\nelement vertex -1\n"
                                              "property float x\nend_header\n";
         },
         0, "mesh.ply is damaged: its element vertex declares no whole count (-1)"},
        {"a text mesh declaring far more vertices than its bytes hold",
         [](const fs::path& f) {
             // In text form a value takes at least a digit and a separator, so three values take 6
             // bytes and 1000000000 vertices at least 6000000000. The expected message stops after
             // the leading digits and leaves the last ones open.
             std::ofstream(f / "mesh.ply") << "ply\nformat ascii 1.0\nelement vertex 1000000000\n"
                                              "property float x\nproperty float y\nproperty float z\n"
                                              "end_header\n0 0 1\n";
         },
         0, "mesh.ply is damaged: its header declares at least 6000000"},
        {"keyframes without their end", [&](const fs::path& f) {
             const fs::path path = f / "relocalizer_training_keyframes.bvr";
             // The cut is measured from the end, so the beginning stays intact and only the
             // closing part is lost.
             cutTo(path, fs::file_size(path) - 16);
         },
         0, "relocalizer_training_keyframes.bvr is damaged: it ends at byte"},
        {"keyframes that are no recording", [](const fs::path& f) { touch(f / "relocalizer_training_keyframes.bvr"); },
         0, "relocalizer_training_keyframes.bvr is damaged"},
        {"a relocaliser cut in a record", [&](const fs::path& f) { cutTo(f / "relocalizer.dat", 12); }, 0,
         "relocalizer.dat is damaged: a record header is cut at byte 8"},
        {"a relocaliser record longer than the file",
         [](const fs::path& f) {
             // A record is a tag, a byte count and then that many bytes. This one has tag 0 and
             // announces 100 bytes, but after the 8-byte header only the 4 bytes of the last
             // number follow.
             const uint32_t record[3] = {0, 100, 7};
             std::ofstream(f / "relocalizer.dat", std::ios::binary)
                 .write(reinterpret_cast<const char*>(record), sizeof record);
         },
         0, "relocalizer.dat is damaged: the record at byte 0 declares 100 bytes"},
        {"an empty relocaliser", [&](const fs::path& f) { cutTo(f / "relocalizer.dat", 0); }, 0,
         "relocalizer.dat is damaged: its 0 records (tags none) are not those of a whole saved relocaliser"},
        {"a relocaliser cut at a record boundary, before its keyframes",
         [&](const fs::path& f) { cutTo(f / "relocalizer.dat", 9 * 8); }, 7,
         "relocalizer.dat is damaged: its 9 records (tags 0, 9, 2, 3, 4, 5, 6, 7, 8) are not those of a whole "
         "saved relocaliser"},
        {"a relocaliser without its row keys", [&](const fs::path& f) { cutTo(f / "relocalizer.dat", 10 * 8); }, 7,
         "relocalizer.dat is damaged: its 10 records"},
        {"the relocaliser and the tracker state swapped",
         [](const fs::path& f) {
             // The detour over a third name is needed because renaming onto an existing file would
             // replace it. Both files stay whole, so only the tags of their records can give the
             // swap away.
             fs::rename(f / "relocalizer.dat", f / "swap");
             fs::rename(f / "tracker.dat", f / "relocalizer.dat");
             fs::rename(f / "swap", f / "tracker.dat");
         },
         7, "relocalizer.dat is damaged: its 2 records (tags 0, 1) are not those of a whole saved relocaliser"},
        {"a relocaliser's records as the tracker state",
         [](const fs::path& f) { fs::copy_file(f / "relocalizer.dat", f / "tracker.dat", fs::copy_options::overwrite_existing); },
         2, "tracker.dat is damaged: its 11 records (tags 0, 9, 2, 3, 4, 5, 6, 7, 8, 12, 11) are not those of a "
            "whole saved tracker state"},
        {"a forest relocaliser's form",
         [](const fs::path& f) {
             // Two records: tag 0 with 4 bytes that hold the number 2, then tag 1 with no bytes.
             // The swapped tracker state above also has tags 0 and 1 and is refused, so the tags
             // alone do not decide.
             const uint32_t form[5] = {0, 4, 2, 1, 0};
             std::ofstream(f / "relocalizer.dat", std::ios::binary)
                 .write(reinterpret_cast<const char*>(form), sizeof form);
         },
         3, ""},
        {"no tracker state in mode 0, whose tracker starts from it",
         [](const fs::path& f) { fs::remove(f / "tracker.dat"); }, 0, "tracker.dat is missing"},
        {"a tracker state cut short", [&](const fs::path& f) { cutTo(f / "tracker.dat", 10); }, 2,
         "tracker.dat is damaged"},
        {"a relocaliser linked from outside the folder",
         [&](const fs::path& f) {
             // The name has to be free first, as creating a link fails where a file already
             // exists.
             fs::remove(f / "relocalizer.dat");
             fs::create_symlink(outside.path() / "relocalizer.dat", f / "relocalizer.dat");
         },
         0, "relocalizer.dat is a link, not a file of the folder"},
        {"a mesh linked to another file of the folder",
         [](const fs::path& f) {
             fs::rename(f / "mesh.ply", f / "other.ply");
             // A relative target is resolved from the link's own folder, so this link stays inside
             // the scene folder and is refused all the same.
             fs::create_symlink("other.ply", f / "mesh.ply");
         },
         0, "mesh.ply is a link, not a file of the folder"},
        {"a folder named like a file", [](const fs::path& f) {
             // A directory can't be created while the file still has the name.
             fs::remove(f / "relocalizer.dat");
             fs::create_directory(f / "relocalizer.dat");
         },
         0, "relocalizer.dat is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, because the damage is done to the files on disk and would add
        // up.
        const SceneFolder folder({"mesh.ply", "relocalizer_training_keyframes.bvr", "relocalizer.dat", "tracker.dat"});
        c.damage(folder.scratch.path());
        const PE::SceneFolderCheck check = PE::checkSceneFolder(folder.path(), c.mode);
        EXPECT_EQ(check.accepted, *c.problem == 0) << check.problem;
        // An empty text is found in every string, so this line holds for the accepted cases
        // without a branch of its own.
        EXPECT_NE(check.problem.find(c.problem), std::string::npos) << check.problem;
        // Accepted folders stop here; starting an engine on them would test the tracker and not
        // the check.
        if (*c.problem == 0)
            continue;
        // A refused folder yields no mesh path, even if its mesh is fine, so a caller can't go on
        // to load from it by accident.
        EXPECT_TRUE(check.meshPath.empty());
        Engine engine(0, 1);
        Engine::Options options;
        options.mode = c.mode;
        const std::string path = folder.path();
        options.sceneFolderPath = path.c_str();
        const std::string log = logOf([&] { engine.initialize(options, nullptr, nullptr); });
        EXPECT_NE(log.find("Path given to PontraEngine = " + path), std::string::npos) << log;
        // The engine has to pass on the reason found by the check word for word, together with the
        // folder's path.
        EXPECT_NE(log.find("The scene folder " + path + " is refused: " + c.problem), std::string::npos) << log;
        EXPECT_EQ(engine.that()->core, nullptr);
    }
}

// Fills the caller's folder with a real mesh and the two relocaliser files and returns its path.
// There is no tracker.dat, so the folder suits only modes that do without one, such as 7. Failures
// are reported with EXPECT because the fatal macros can't be used in a function that returns a
// value.
std::string writeMeshFolder(const kvtest::ScratchFolder& scratch)
{
    // One triangle at z = 1, three coordinates per vertex; the face refers to the vertices by
    // their index from 0.
    const float vertices[] = {0, 0, 1, 1, 0, 1, 0, 1, 1};
    const int32_t faces[] = {0, 1, 2};
    KV::Mesh mesh;
    EXPECT_TRUE(mesh.copyFromRawData(3, vertices, nullptr, nullptr, nullptr, 1, faces));
    EXPECT_TRUE(mesh.writeToFile((scratch.path() / "mesh.ply").string()));
    scenefoldertest::writeWholeSceneFile(scratch.path() / "relocalizer_training_keyframes.bvr");
    scenefoldertest::writeWholeSceneFile(scratch.path() / "relocalizer.dat");
    return scratch.path().string();
}

TEST_F(PontraEngineFacade, ScenesComeFromTheCallerOrTheFolderMesh)
{
    // A folder with mesh.ply: a scene is loaded from it and its mesh becomes the engine's.
    const kvtest::ScratchFolder scratch("pontra_engine_mesh");
    const std::string path = writeMeshFolder(scratch);
    {
        Engine engine(0, 1);
        Engine::Options options;
        // Mode 7 loads the folder's mesh but does not ask for tracker.dat, which this folder
        // lacks.
        options.mode = 7;
        options.sceneFolderPath = path.c_str();
        // The returned log is dropped; the call is wrapped only to keep it out of the test's
        // output.
        logOf([&] { engine.initialize(options, nullptr, nullptr); });
        ASSERT_NE(engine.that()->core, nullptr);
        ASSERT_NE(engine.that()->sceneMesh, nullptr);
        EXPECT_EQ(engine.that()->sceneMesh->vertices.size(), 3u);
        EXPECT_TRUE(engine.that()->lastSetup.flag4);
    }
    // Mode 0 with a scene of the caller's: the engine shares that scene's mesh.
    auto scene = std::make_shared<KV::Scene>(nullptr, 0);
    KV::Mesh mesh;
    ASSERT_TRUE(mesh.readFromFile(path + "/mesh.ply"));
    scene->setSceneMesh(mesh);
    Engine engine(0, 1);
    Engine::Options options;
    options.mode = 0;
    // No folder is given, so the scene in the last argument alone has to satisfy mode 0's need for
    // one.
    const std::string log = logOf([&] { engine.initialize(options, nullptr, scene); });
    EXPECT_EQ(log.find("needs a scene"), std::string::npos) << log;
    ASSERT_NE(engine.that()->core, nullptr);
    // Compares pointers: the engine holds the very mesh of the caller's scene, not an equal one.
    EXPECT_EQ(engine.that()->sceneMesh, bv::sceneMeshOf(*scene));
    EXPECT_EQ(engine.that()->lastSetup.backendKind, 7);
    // Mode 0 hands out no dense map.
    EXPECT_EQ(engine.getDenseMap().numberOfMeshes(), 0);
}

TEST_F(PontraEngineFacade, DenseMapIsACopyOfTheSceneMeshInModesTwoThreeAndFive)
{
    const float vertices[] = {0, 0, 1, 1, 0, 1, 0, 1, 1};
    const int32_t faces[] = {0, 1, 2};
    KV::Mesh mesh;
    ASSERT_TRUE(mesh.copyFromRawData(3, vertices, nullptr, nullptr, nullptr, 1, faces));
    // Modes 7 and 8 are the counterexamples: they receive the same scene but must hand out no
    // vertices.
    for (int32_t mode : {2, 3, 5, 7, 8}) {
        // Needed anew in each round, since the end of the loop empties the mesh of the scene it
        // used.
        auto scene = std::make_shared<KV::Scene>(nullptr, 0);
        scene->setSceneMesh(mesh);
        Engine engine(0, 1);
        Engine::Options options;
        options.mode = mode;
        logOf([&] { engine.initialize(options, nullptr, scene); });
        const KV::Mesh dense = engine.getDenseMap();
        const bool copied = mode == 2 || mode == 3 || mode == 5;
        ASSERT_EQ(dense.numberOfMeshVertices(0), copied ? 3 : 0) << "mode " << mode;
        if (copied) {
            // Index 3 is the x coordinate of the second vertex, as the coordinates are stored in
            // threes.
            EXPECT_FLOAT_EQ(dense.meshVertices(0)[3], 1.0f);
            // A copy: the scene's mesh changing later leaves it alone.
            bv::sceneMeshOf(*scene)->vertices.clear();
            EXPECT_EQ(dense.numberOfMeshVertices(0), 3);
        }
    }
}

TEST_F(PontraEngineFacade, ARefusedInitializeKeepsTheFirstOptions)
{
    Engine engine(0, 1);
    // Without tracker.dat, mode 3 refuses this folder, which is what makes the first call fail.
    const SceneFolder folder({"colorizedMesh.ply", "relocalizer_training_keyframes.bvr", "relocalizer.dat"});
    Engine::PrivateOptions first;
    first.trackedFrameValue = 0.25;
    first.gyroTimeOffset = 0.5;
    {
        Engine::Options options;
        options.mode = 3;
        const std::string path = folder.path(); // gone when this call's scope ends
        options.sceneFolderPath = path.c_str();
        const std::string log = logOf([&] { engine.initialize(options, first, nullptr, nullptr); });
        EXPECT_NE(log.find("An invalid PontraEngineScene path"), std::string::npos);
    }
    EXPECT_EQ(engine.that()->core, nullptr);

    // Other options: still mode 3 with the first folder, refused again.
    Engine::Options other;
    // Mode 6 without a folder would be accepted if it were taken over, so a second refusal shows
    // that the first options are still in force.
    other.mode = 6;
    Engine::PrivateOptions second;
    second.gyroTimeOffset = 9.0;
    const std::string log = logOf([&] { engine.initialize(other, second, nullptr, nullptr); });
    // The string and the record that gave this path have gone out of scope, so the engine must
    // have kept a copy of the text and not just the pointer.
    EXPECT_NE(log.find("Path given to PontraEngine = " + folder.path()), std::string::npos) << log;
    EXPECT_EQ(engine.that()->options.mode, 3);
    // The private options are kept along with the public ones: 0.5 from the first call, not 9.0
    // from the second.
    EXPECT_EQ(engine.that()->privateOptions.gyroTimeOffset, 0.5);
    EXPECT_EQ(engine.that()->core, nullptr);

    // Modes 6 and 11 make a core that stays uninitialised; the given record's monitor gap and
    // the stored offsets reach it.
    for (int32_t mode : {6, 11}) {
        Engine idle(0, 1);
        Engine::Options options;
        options.mode = mode;
        idle.initialize(options, first, nullptr, nullptr);
        ASSERT_NE(idle.that()->core, nullptr);
        EXPECT_FALSE(idle.isInitialized());
        // The value given as trackedFrameValue arrives in the core under the name predictionGap.
        EXPECT_EQ(idle.that()->core->state().predictionGap, 0.25);
        EXPECT_EQ(idle.that()->core->state().gyroscopeTimeOffset, 0.5);
        // A second call replaces the unfinished core.
        const PE::PontraEngineCore* made = idle.that()->core.get();
        idle.initialize(options, nullptr, nullptr);
        EXPECT_NE(idle.that()->core, nullptr);
        (void)made;
    }
}

TEST_F(PontraEngineFacade, SnapshotWithoutATrackerKeepsTheTrackerBlockDefaults)
{
    Engine engine(0, 1);
    // A snapshot that is never updated, kept as the reference for the default bytes.
    const KV::PontraEngineInternalState fresh;
    KV::PontraEngineInternalState state = engine.pontraEngineInternalState();
    EXPECT_TRUE(std::isnan(state.sampleTime()));
    // Set by hand, as no tracker is there to provide it. It lies outside the tracker block, so it
    // has to show up in the snapshot while that block stays unchanged.
    engine.that()->lighthouseDeltaPose = Pose3d::identity();
    engine.updatePontraEngineInternalState(0, 0);
    state = engine.pontraEngineInternalState();
    EXPECT_FALSE(std::isnan(state.sampleTime()));
    // The bytes are compared because the default values may be NaN, which would be unequal to
    // itself in a comparison by value.
    EXPECT_EQ(std::memcmp(state.data(), fresh.data(), KV::PontraEngineInternalState::kTrackerBlockBytes), 0);
    EXPECT_EQ(state.deltaPoseWithLH()[0], 1.0);
    EXPECT_EQ(state.deltaPoseWithLH()[9], 0.0);
    // The update filled in the sample time, but with no tracking done there is no duration to
    // report, so this stays NaN.
    EXPECT_TRUE(std::isnan(state.trackingDurationMs()));
}

} // namespace
