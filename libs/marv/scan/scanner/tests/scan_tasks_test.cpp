// The scan tasks on a rendered scan saved to disk: load, reconstruct, refine, colour and export
// through the task manager, and the refusals of the scan I/O steps.

#include <marv/mesh/mesh_refiner.h>
#include <marv/scan/rgbd_sequence_on_disk.h>
#include <marv/scan/scan.h>
#include <marv/scan/scanner/action_factory.h>
#include <marv/scan/scanner/processing_services.h>
#include <marv/scan/scanner/scan_io.h>
#include <marv/scan/scanner/scan_tasks.h>
#include <marv/scan/scanner/task_manager.h>

#include <testsupport/Eventually.h>
#include <testsupport/HubRecorder.h>
#include <testsupport/LogCapture.h>
#include <testsupport/ReconstructionScenes.h>
#include <testsupport/TempDir.h>

#include <ntk/mesh/mesh.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

// With frames 40 ms apart, 30 frames carry the timestamps 0 to 1160. The counts and the last frame
// index expected below are worked out from these two constants, so a change to either means
// redoing those sums.
constexpr int kFrames = 30;
constexpr int kFrameInterval = 40; // milliseconds
// The limit holds for one wait, so each task sent through runThrough gets the full time afresh.
constexpr auto kDeadline = std::chrono::minutes(10);

// The predicate is evaluated on the calling thread right after the pending hub events have run, so
// it may read state that those events change.
template <class Predicate>
bool eventually(Predicate done)
{
    // Hub deliveries are posted to this thread: run them while waiting.
    return testsupport::eventually(
        [&] {
            testsupport::processHubEvents();
            return done();
        },
        kDeadline);
}

// Runs `task` through a manager and waits until it has finished.
void runThrough(marv::TaskManager& manager, const marv::TaskPtr& task)
{
    // A fatal assertion in a helper returns from the helper only. A null task is therefore
    // reported here before it is used, but the calling test still goes on to its next statement.
    ASSERT_TRUE(task);
    manager.addTask(task);
    // Both conditions are needed: the task's own flag and the manager's count of active tasks are
    // separate, and the tests read the scan from this thread as soon as the wait ends.
    ASSERT_TRUE(eventually([&] { return task->isFinished() && manager.numActiveTasks() == 0; })) << qPrintable(task->name());
}

// A cleaner standing in for the mesh post-processing's: drops duplicate vertices and invalid
// faces, and remembers the parameter the task handed it.
class CleanerDouble : public marv::MeshRefiner
{
public:
    void refine(ntk::Mesh& mesh) override
    {
        // Vertices are merged before the faces are checked, so that a face spoilt by the merge is
        // dropped as well.
        mesh.removeDuplicateVertices(0.00001f);
        mesh.removeInvalidFaces();
        // The colours are sized after the clean-up, giving one per remaining vertex. The marker
        // lands in the third channel: 77 gives (1, 2, 77), and a parameter that never arrived
        // gives 0. The channel is a byte, so a marker has to lie between 0 and 255 to come back
        // unchanged.
        mesh.colors.assign(mesh.vertices.size(), cv::Vec3b(1, 2, getParameter("marker", 0).toInt()));
    }
};

// Paints every vertex red and remembers how many keyframes it was given.
class PainterDouble : public marv::KeyframeTextureMapper
{
public:
    // The counter belongs to the test and is not owned here. It must outlive the mapper, which
    // writes to it during apply().
    explicit PainterDouble(int* keyframes) : m_keyframes(keyframes) {}
    void apply(const std::vector<marv::FrameWithPose>& keyframes, ntk::Mesh& mesh) override
    {
        *m_keyframes = int(keyframes.size());
        mesh.colors.assign(mesh.vertices.size(), cv::Vec3b(255, 0, 0));
    }

private:
    int* m_keyframes;
};

// Rendering the recording is done once for the suite, and its tests share the saved scan. Each
// test works on its own copy of that folder, so the tests can run in any order.
class ScanTasks : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The folder comes first because scanPath() reads s_dir; the path is valid only until
        // TearDownTestSuite deletes the object.
        s_dir = new testsupport::TempDir("scan-tasks");
        s_recording = new testsupport::SyntheticRecording(testsupport::bodyRecording(kFrames, 36.0));
        const testsupport::SyntheticRecording& r = *s_recording;
        const auto calibration = r.sensor.makeCalibration();
        marv::Scan scan(QDir(scanPath()), marv::Scan::CreateNew);
        auto sequence = ntk::makePtr<marv::RgbdSequenceOnDisk>();
        // The frames go into "images" inside the scan folder, the place from which two of the
        // tests load them again by hand.
        sequence->setDirectory(QDir(scanPath()).absoluteFilePath("images"));
        scan.setSequence(sequence);
        // Frame i gets the timestamp i * 40, so frame 3 is stamped 120. The reconstruction test
        // tells used frames from skipped ones by these stamps.
        for (int i = 0; i < kFrames; ++i)
            sequence->addFrame(ntk::makePtr<ntk::RGBDImage>(
                r.sensor.capture(r.scene, r.cameras[size_t(i)], calibration, i * kFrameInterval, r.options)));
        scan.setBoundingBox(r.box);
        ASSERT_TRUE(scan.saveAll());
    }

    static void TearDownTestSuite()
    {
        delete s_recording;
        delete s_dir;
        marv::setProcessingServices(marv::defaultProcessingServices());
    }

    static QString scanPath() { return s_dir->file("body.mrvs"); }

    // A copy of the suite's scan in `dir`: a reconstruction stores its poses and frame choice
    // beside the frames, which the next test would otherwise find.
    static QString copyOfScan(const testsupport::TempDir& dir)
    {
        const QString copy = dir.file("body.mrvs");
        // Without the recursive option the copy would leave out the "images" subfolder and with it
        // the frames.
        std::filesystem::copy(scanPath().toStdString(), copy.toStdString(),
                              std::filesystem::copy_options::recursive);
        return copy;
    }

    // The installed factories capture local variables of the test by reference. Putting the
    // defaults back after each test keeps a later one from calling a factory whose variables are
    // gone.
    void TearDown() override { marv::setProcessingServices(marv::defaultProcessingServices()); }

    static testsupport::TempDir* s_dir;
    static testsupport::SyntheticRecording* s_recording;
};

testsupport::TempDir* ScanTasks::s_dir = nullptr;
testsupport::SyntheticRecording* ScanTasks::s_recording = nullptr;

// One scan passes through all the stages, and each stage works on what the one before left in it.
// An early failure therefore tends to bring later ones with it, and the first message is the one
// to read.
TEST_F(ScanTasks, LoadReconstructRefineColourAndExportThroughTheTaskManager)
{
    testsupport::qtApplication();
    testsupport::TempDir out("scan-tasks-out");
    int keyframesGiven = -1;
    marv::ProcessingServices services = marv::defaultProcessingServices();
    // The double is handed out for exactly one action name and null for any other, so its mark on
    // the mesh also shows that the action name reached the factory. The colorizer factory follows
    // the same rule.
    services.createRefiner = [](const std::string& action) -> marv::MeshRefiner* {
        return action == "clean_mesh" ? new CleanerDouble() : nullptr;
    };
    services.createColorizer = [&](const std::string& action) -> marv::KeyframeTextureMapper* {
        return action == "simple_colorize" ? new PainterDouble(&keyframesGiven) : nullptr;
    };
    // The services are installed before any task is created, so the doubles are in place whether a
    // factory is asked when the task is built or when it runs.
    marv::setProcessingServices(services);
    // Declared after the counter and the services, the manager is destroyed before them, while the
    // variable that the painter writes to still exists.
    marv::TaskManager manager;
    manager.start();

    // Load, into the place of the current (new) scan.
    auto current = ntk::makePtr<marv::Scan>(QDir(out.file("current.mrvs")), marv::Scan::CreateNew);
    const marv::TaskPtr load = marv::createTaskForAction("load_scan", current);
    // This folder stays until the end of the test: it holds the loaded scan's frames, and the
    // reconstruction stores its poses beside them.
    testsupport::TempDir source("scan-tasks-source");
    load->setParameter("load_path", copyOfScan(source));
    runThrough(manager, load);
    // The loaded scan is fetched from the task after the run; the later steps use this result and
    // no longer `current`. The cast to a reference throws if the factory made another kind of
    // task, so the test fails here instead of going on with a null pointer.
    const ntk::Ptr<marv::Scan> scan = dynamic_cast<marv::ScanIOTask&>(*load).resultScan();
    ASSERT_TRUE(scan);
    const auto sequence = scan->sequence();
    ASSERT_EQ(sequence->size(), kFrames);

    // Reconstruct at 10 frames per second: every third frame of frames 40 ms apart.
    const marv::TaskPtr reconstruct = marv::createTaskForAction("reconstruct", scan);
    reconstruct->setParameter("reconstruction_method", "kinect_fusion_cpu");
    reconstruct->setParameter("scene_type", "body");
    // Ten frames per second ask for at least 100 ms between frames. After the frame at 0, those at
    // 40 and 80 come too early and 120 is the first late enough, which leaves 0, 120, ... 1080.
    reconstruct->setParameter("reconstruction_max_fps", 10);
    runThrough(manager, reconstruct);
    int posed = 0;
    for (int i = 0; i < sequence->size(); ++i) {
        const marv::RgbdSequenceEntry entry = sequence->infoAt(i);
        EXPECT_TRUE(entry.selected) << "every frame is selected again";
        // Camera parameters in the estimated pose serve as the sign that the fusion took the
        // frame. Comparing both ways also catches a pose on a frame that should have been skipped.
        const bool used = entry.info.timestamp % 120 == 0;
        EXPECT_EQ(entry.info.estimatedPose.hasCameraParams(), used) << "frame at " << entry.info.timestamp;
        posed += used ? 1 : 0;
    }
    // The multiples of 120 from 0 to 1080 are ten. The count guards the loop above, which would
    // also pass if the timestamps had been loaded wrongly and none were a multiple.
    EXPECT_EQ(posed, 10);
    ASSERT_TRUE(scan->reconstructedMesh());
    EXPECT_GT(scan->reconstructedMesh()->numFaces(), 1000);
    ASSERT_TRUE(scan->sensorPoses());
    // The index is the timestamp of the last frame used, 27 * 40 = 1080, and not its position in
    // the sequence.
    EXPECT_EQ(scan->sensorPoses()->frameIndex, 1080);

    // Refine and colour the processed mesh.
    scan->setProcessedMesh(ntk::makePtr<marv::Mesh>(scan->reconstructedMesh()->mesh()));
    const marv::TaskPtr clean = marv::createTaskForAction("clean_mesh", scan);
    clean->setParameter("marker", 77);
    runThrough(manager, clean);
    ASSERT_TRUE(scan->processedMesh());
    ASSERT_FALSE(scan->processedMesh()->mesh().colors.empty());
    EXPECT_EQ(scan->processedMesh()->mesh().colors[0], cv::Vec3b(1, 2, 77)) << "the task's parameters reach the refiner";
    const marv::TaskPtr colorize = marv::createTaskForAction("simple_colorize", scan);
    runThrough(manager, colorize);
    EXPECT_GT(keyframesGiven, 0);
    // Red in place of (1, 2, 77) shows that the painter's result replaced the cleaner's in the
    // scan.
    EXPECT_EQ(scan->processedMesh()->mesh().colors[0], cv::Vec3b(255, 0, 0));

    // Export in the four formats.
    for (const char* name : {"model.ply", "model.obj", "model.stl", "model.wrl"}) {
        const marv::TaskPtr exportTask = marv::createTaskForAction("export_mesh", scan);
        exportTask->setParameter("export_path", out.file(name));
        exportTask->setParameter("coloring_method", "per-vertex");
        runThrough(manager, exportTask);
        // For the other three formats the size is the only check; the PLY file is also read back
        // below.
        EXPECT_GT(QFileInfo(out.file(name)).size(), 1000) << name;
    }
    ntk::Mesh exported;
    ASSERT_TRUE(exported.loadFromPlyFile(out.file("model.ply")));
    EXPECT_EQ(exported.vertices.size(), scan->processedMesh()->mesh().vertices.size());
}

// A scan with no keyframe (its frames were never posed) has nothing to colour with: the task
// says so on the hub, where the user looks, beside the mapper's own log line.
TEST_F(ScanTasks, ColouringWithoutKeyframesSaysSo)
{
    testsupport::qtApplication();
    testsupport::TempDir own("scan-tasks-nokeyframes");
    // Starting at -1 separates a mapper that was never called from one called with an empty list.
    // The 0 expected at the end proves the second.
    int keyframesGiven = -1;
    marv::ProcessingServices services = marv::defaultProcessingServices();
    services.createColorizer = [&](const std::string&) -> marv::KeyframeTextureMapper* {
        return new PainterDouble(&keyframesGiven);
    };
    marv::setProcessingServices(services);
    auto scan = ntk::makePtr<marv::Scan>(QDir(copyOfScan(own)), marv::Scan::OpenExisting);
    auto sequence = ntk::makePtr<marv::RgbdSequenceOnDisk>();
    sequence->setDirectory(scan->directory().absoluteFilePath("images"));
    sequence->loadFromDirectory();
    ASSERT_EQ(sequence->size(), kFrames);
    scan->setSequence(sequence);
    // An empty mesh is enough, as the painter then assigns no colours and only the number of
    // keyframes matters.
    scan->setProcessedMesh(ntk::makePtr<marv::Mesh>(ntk::Mesh()));
    testsupport::RecordingOutlet hub;
    // The outlet has to observe the name before the task runs, so that the message finds it
    // listening.
    hub.observe({"error"});
    const marv::TaskPtr colorize = marv::createTaskForAction("advanced_colorize", scan);
    // The task runs directly on this thread, without a manager, so it is over when the call
    // returns. Its hub messages are only posted by then, and the next line has to deliver them
    // before they are read.
    colorize->run(colorize);
    testsupport::processHubEvents();
    QStringList errors;
    for (const testsupport::HubDelivery& d : hub.of("error"))
        errors << d.string;
    EXPECT_EQ(keyframesGiven, 0);
    // Comparing the whole list also fails if the message is sent twice or together with another
    // error.
    EXPECT_EQ(errors, QStringList{marv::ColorizeTask::kNoKeyframes});
}

TEST_F(ScanTasks, StopRequestKeepsThePartialModel)
{
    // A sequence that asks the running task to stop when frame 8 is read.
    class StoppingSequence : public marv::RgbdSequenceOnDisk
    {
    public:
        std::function<void()> onEighthFrame;
        ntk::Ptr<ntk::RGBDImage> frameAt(int index) override
        {
            // The request is tied to a frame and not to a clock, so it arrives at the same point
            // of the sequence however fast the machine is. The hook may be empty, as it is while
            // the sequence is being loaded.
            if (index == 8 && onEighthFrame)
                onEighthFrame();
            return RgbdSequenceOnDisk::frameAt(index);
        }
    };
    testsupport::TempDir own("scan-tasks-stop");
    const QString path = copyOfScan(own);
    auto scan = ntk::makePtr<marv::Scan>(QDir(path), marv::Scan::OpenExisting);
    auto sequence = ntk::makePtr<StoppingSequence>();
    sequence->setDirectory(QDir(path).absoluteFilePath("images"));
    sequence->loadFromDirectory();
    ASSERT_EQ(sequence->size(), kFrames);
    scan->setSequence(sequence);
    scan->setBoundingBox(s_recording->box);

    const marv::TaskPtr task = marv::createTaskForAction("reconstruct", scan);
    task->setParameter("reconstruction_method", "kinect_fusion_cpu");
    task->setParameter("scene_type", "body");
    // The hook refers to the task without sharing its ownership. A shared pointer kept here could
    // close a circle from the sequence to the task, its scan and back, and none of them would be
    // freed.
    sequence->onEighthFrame = [&] { task->onStopRequest(); };
    task->run(task);
    task->onStopRequest(); // after the end: nothing left to stop

    ASSERT_TRUE(scan->reconstructedMesh()) << "more than one frame was taken: the partial model is kept";
    EXPECT_GT(scan->reconstructedMesh()->numFaces(), 100);
    int posed = 0;
    for (int i = 0; i < sequence->size(); ++i)
        posed += sequence->infoAt(i).info.estimatedPose.hasCameraParams() ? 1 : 0;
    EXPECT_GT(posed, 1);
    // Indices 0 to 8 allow at most nine posed frames even if none is skipped, so ten or more would
    // mean that the task went on after the request.
    EXPECT_LT(posed, 10);
}

TEST(ScanExport, WritesInchesTurnedAQuarterTurnAboutX)
{
    testsupport::TempDir dir("export");
    auto scan = ntk::makePtr<marv::Scan>(QDir(dir.file("e.mrvs")), marv::Scan::CreateNew);
    auto processed = ntk::makePtr<marv::Mesh>();
    // The cube is centred on the origin and has three different side lengths, so that swapped axes
    // show up in the extents.
    processed->meshRef().addCube(cv::Point3f(0, 0, 0), cv::Point3f(1, 2, 3), cv::Vec3b(0, 0, 0));
    scan->setProcessedMesh(processed);
    marv::ScanExportIO io;
    io.setParameter("export_path", dir.file("cube.ply"));
    io.setParameter("export_scale", "inches");
    io.setParameter("coloring_method", "per-vertex");
    // The export returns the scan it was given, not a new one.
    EXPECT_EQ(io.run(scan).get(), scan.get());
    ntk::Mesh read;
    ASSERT_TRUE(read.loadFromPlyFile(dir.file("cube.ply")));
    // The bounds start inverted, so the first vertex replaces both of them.
    cv::Point3f low(1e9f, 1e9f, 1e9f), high(-1e9f, -1e9f, -1e9f);
    for (const cv::Point3f& v : read.vertices) {
        low = cv::Point3f(std::min(low.x, v.x), std::min(low.y, v.y), std::min(low.z, v.z));
        high = cv::Point3f(std::max(high.x, v.x), std::max(high.y, v.y), std::max(high.z, v.z));
    }
    // One metre is 39.3701 inches. The sides 1, 2 and 3 along x, y and z come out as about 39.37,
    // 118.11 and 78.74, since the quarter turn about x exchanges the last two.
    EXPECT_NEAR(high.x - low.x, 39.3701, 1e-3);
    EXPECT_NEAR(high.y - low.y, 3 * 39.3701, 1e-3) << "y and z change places";
    EXPECT_NEAR(high.z - low.z, 2 * 39.3701, 1e-3);
    // Scale and turn belong to the written file only. The scan must keep its 8 vertices in metres,
    // the first still at x = -0.5.
    EXPECT_EQ(processed->mesh().vertices.size(), 8u) << "the scan's mesh is not changed";
    EXPECT_NEAR(processed->mesh().vertices[0].x, -0.5f, 1e-6);
}

struct Refusal
{
    // The name does more than label a failure: its first word selects the I/O step in the loop
    // below, so renaming a case can change what it tests.
    const char* name;
    std::function<void(marv::ScanIO&, const QString& dir)> configure;
    // With a mesh, an export gets past the check for a processed mesh and reaches the opening of
    // the file.
    bool withMesh;
    // QString::arg replaces each occurrence of the marker, which the message that names its path
    // twice relies on.
    QString expectedError; // "%1": the scratch folder
};

TEST(ScanIO, RefusesWithAClearMessage)
{
    testsupport::qtApplication();
    const Refusal refusals[] = {
        {"load of a missing folder", [](marv::ScanIO& io, const QString& d) { io.setParameter("load_path", d + "/none.mrvs"); },
         true, "%1/none.mrvs does not exist."},
        {"export without processed mesh", [](marv::ScanIO& io, const QString& d) {
             io.setParameter("export_path", d + "/m.ply");
             io.setParameter("coloring_method", "per-vertex");
         },
         false, "No processed mesh in the scan."},
        {"export into a missing folder",
         [](marv::ScanIO& io, const QString& d) {
             io.setParameter("export_path", d + "/missing/m.ply");
             io.setParameter("coloring_method", "per-vertex");
         },
         true,
         "Could not save to %1/missing/m.ply: Could not open `%1/missing/m.ply': No such file or directory"},
        {"import of a missing recording", [](marv::ScanIO& io, const QString& d) { io.setParameter("bvr", d + "/none.bvr"); },
         true, "%1/none.bvr does not exist."},
    };
    for (const Refusal& refusal : refusals) {
        // A new outlet for each case starts the count at zero, so the check for exactly one error
        // covers this case alone.
        testsupport::RecordingOutlet outlet;
        outlet.observe({"error", "status"});
        testsupport::TempDir dir("refusal");
        auto scan = ntk::makePtr<marv::Scan>(QDir(dir.file("r.mrvs")), marv::Scan::CreateNew);
        if (refusal.withMesh) {
            auto mesh = ntk::makePtr<marv::Mesh>();
            mesh->meshRef().addCube(cv::Point3f(0, 0, 0), cv::Point3f(1, 1, 1), cv::Vec3b(0, 0, 0));
            scan->setProcessedMesh(mesh);
        }
        std::unique_ptr<marv::ScanIO> io;
        const std::string name = refusal.name;
        // Searching backwards from position 0 can match only at the start, which makes this a test
        // for a prefix.
        if (name.rfind("load", 0) == 0)
            io = std::make_unique<marv::ScanLoadIO>();
        else if (name.rfind("import", 0) == 0)
            io = std::make_unique<marv::ScanBvrImportIO>();
        else
            io = std::make_unique<marv::ScanExportIO>();
        refusal.configure(*io, dir.path());
        io->run(scan);
        testsupport::processHubEvents();
        const auto errors = outlet.of("error");
        ASSERT_EQ(errors.size(), 1u) << refusal.name;
        EXPECT_EQ(errors[0].string, refusal.expectedError.arg(dir.path())) << refusal.name;
        // A refused step must not report success as well, so the status messages are checked too.
        for (const auto& status : outlet.of("status"))
            EXPECT_NE(status.string, "File saved.") << refusal.name;
    }
}

// A PLY export's colour property carries the model's colours: a model whose vertices all have one
// colour (the fusion's white before Colorize) is written without the property, a coloured one
// with its colours.
TEST(ScanExport, WritesVertexColoursOnlyWhenTheModelHasColoursOfItsOwn)
{
    struct Case
    {
        const char* name;
        // The list is cycled over the vertices. With three colours and a cube of 8 vertices, the
        // third colour goes to vertices 2 and 5, so the last case has two vertices that differ
        // from white by one step in one channel.
        std::vector<cv::Vec3b> colors; // repeated over the cube's vertices
        bool colorProperty;
    };
    const Case cases[] = {
        {"all white", {cv::Vec3b(255, 255, 255)}, false},
        {"all one other colour", {cv::Vec3b(12, 80, 200)}, false},
        {"coloured", {cv::Vec3b(255, 0, 0), cv::Vec3b(0, 200, 40), cv::Vec3b(30, 30, 250)}, true},
        {"one vertex differs", {cv::Vec3b(255, 255, 255), cv::Vec3b(255, 255, 255), cv::Vec3b(255, 255, 254)}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir("export-colours");
        auto scan = ntk::makePtr<marv::Scan>(QDir(dir.file("s.mrvs")), marv::Scan::CreateNew);
        auto mesh = ntk::makePtr<marv::Mesh>();
        mesh->meshRef().addCube(cv::Point3f(0, 0, 0), cv::Point3f(1, 1, 1), cv::Vec3b(0, 0, 0));
        std::vector<cv::Vec3b>& colors = mesh->meshRef().colors;
        // The loop below overwrites existing entries, so the cube must already have one colour per
        // vertex.
        ASSERT_EQ(colors.size(), mesh->mesh().vertices.size());
        for (size_t i = 0; i < colors.size(); ++i)
            colors[i] = c.colors[i % c.colors.size()];
        scan->setProcessedMesh(mesh);
        marv::ScanExportIO io;
        io.setParameter("export_path", dir.file("model.ply"));
        io.setParameter("coloring_method", "per-vertex");
        io.run(scan);
        QFile file(dir.file("model.ply"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        // The property is looked for in the file's own text, so the check does not depend on how
        // the reader fills in missing colours.
        EXPECT_EQ(text.contains("property uchar red"), c.colorProperty) << text.left(400).constData();
        ntk::Mesh read;
        ASSERT_TRUE(read.loadFromPlyFile(dir.file("model.ply")));
        EXPECT_EQ(read.vertices.size(), mesh->mesh().vertices.size());
        ASSERT_EQ(read.hasColors(), c.colorProperty);
        if (c.colorProperty) {
            EXPECT_EQ(read.colors, mesh->mesh().colors) << "the model's own colours";
        }
        // Leaving out the property must happen on the way to the file, without clearing the
        // colours in the scan.
        EXPECT_TRUE(mesh->mesh().hasColors()) << "the scan's model keeps its colours";
    }
}

// The suffix is compared with its case: "PLY" is not "ply", so this path takes the fallback and
// still yields a readable PLY file.
TEST(ScanExport, WritesAsciiPlyForAnUnknownSuffix)
{
    testsupport::TempDir dir("suffix");
    testsupport::LogCapture log;
    auto scan = ntk::makePtr<marv::Scan>(QDir(dir.file("s.mrvs")), marv::Scan::CreateNew);
    auto mesh = ntk::makePtr<marv::Mesh>();
    mesh->meshRef().addCube(cv::Point3f(0, 0, 0), cv::Point3f(1, 1, 1), cv::Vec3b(0, 0, 0));
    scan->setProcessedMesh(mesh);
    marv::ScanExportIO io;
    io.setParameter("export_path", dir.file("model.PLY"));
    io.setParameter("coloring_method", "per-vertex");
    io.run(scan);
    EXPECT_NE(log.text().find("WARNING: Unknown mesh extension, assuming ply."), std::string::npos);
    QFile file(dir.file("model.PLY"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().startsWith("ply\nformat ascii 1.0"));
}

// What a refiner double saw; it outlives the refiner, which the task deletes after its run.
struct RefinerSight
{
    bool hadReference = false;
    float firstY = 0;
    int refinements = 0;
};

// Stands for refiners with different needs, chosen by two flags. It leaves the mesh as it got it,
// so any movement seen in the scan afterwards comes from the task.
class FrameCheckingRefiner : public marv::MeshRefiner
{
public:
    FrameCheckingRefiner(RefinerSight* sight, bool needsReference, bool inScanFrame)
        : m_sight(sight), m_reference(needsReference), m_scanFrame(inScanFrame)
    {
    }
    bool needsReferenceMesh() const override { return m_reference; }
    // Only the pointer counts: a reference mesh without vertices is still a reference, and the
    // second half of the test uses one.
    void setReferenceMesh(const ntk::Ptr<ntk::Mesh>& mesh) override { m_sight->hadReference = bool(mesh); }
    bool needsProcessedFrame() const override { return m_scanFrame; }
    void refine(ntk::Mesh& mesh) override
    {
        // The height is taken on entry and so tells in which frame the task handed over the mesh.
        m_sight->firstY = mesh.vertices.empty() ? 0.0f : mesh.vertices[0].y;
        ++m_sight->refinements;
    }

private:
    RefinerSight* m_sight;
    bool m_reference;
    bool m_scanFrame;
};

TEST(RefineTask, NeedsAReconstructedReferenceAndWorksInTheScanFrameWhenAsked)
{
    testsupport::qtApplication();
    testsupport::TempDir dir("refine");
    auto scan = ntk::makePtr<marv::Scan>(QDir(dir.file("r.mrvs")), marv::Scan::CreateNew);
    ntk::BoundingBox box;
    box.box = ntk::Box3f(-1, -1, -1, 2, 2, 2);
    scan->setBoundingBox(box);
    auto processed = ntk::makePtr<marv::Mesh>();
    // With a single vertex at the origin, its y is directly the shift applied to the mesh.
    processed->meshRef().vertices.emplace_back(0.0f, 0.0f, 0.0f);
    scan->setProcessedMesh(processed);

    {
        testsupport::RecordingOutlet outlet;
        outlet.observe({"error"});
        RefinerSight sight;
        // The scan has no reconstructed mesh yet, and this refiner asks for one, so the task has
        // to refuse before refine() is reached.
        auto task = ntk::makePtr<marv::RefineTask>(new FrameCheckingRefiner(&sight, true, false),
                                                   "filter_extrapolated_faces");
        task->setScan(scan);
        task->run(task);
        testsupport::processHubEvents();
        ASSERT_EQ(outlet.of("error").size(), 1u);
        EXPECT_EQ(outlet.of("error")[0].string, "No reconstructed mesh to use as a reference.");
        EXPECT_EQ(sight.refinements, 0);
        EXPECT_EQ(scan->processedMesh().get(), processed.get()) << "the processed mesh is left as it was";
    }
    {
        // A lift of half the box height (1 m) between the scanning and the processed frame.
        marv::ProcessedMeshTransform lift;
        // The lift is a percentage of the box height: 50 % of 2 m is 1 m, the value expected
        // below.
        lift.ty = 50;
        scan->writeProcessedMeshTransform(lift);
        scan->setReconstructedMesh(ntk::makePtr<marv::Mesh>());
        RefinerSight sight;
        auto task = ntk::makePtr<marv::RefineTask>(new FrameCheckingRefiner(&sight, true, true), "plane_cut");
        task->setScan(scan);
        task->run(task);
        EXPECT_TRUE(sight.hadReference);
        EXPECT_EQ(sight.refinements, 1);
        // The absolute value leaves the direction of the move open; only its size is checked.
        EXPECT_NEAR(std::abs(sight.firstY), 1.0f, 1e-5) << "the refiner saw the moved mesh";
        ASSERT_TRUE(scan->processedMesh());
        // The task stores a new mesh object in the scan, so a pointer to the processed mesh taken
        // before the run still refers to the old one.
        EXPECT_NE(scan->processedMesh().get(), processed.get());
        EXPECT_NEAR(scan->processedMesh()->mesh().vertices[0].y, 0.0f, 1e-5) << "and it was moved back";
    }
}

} // namespace
