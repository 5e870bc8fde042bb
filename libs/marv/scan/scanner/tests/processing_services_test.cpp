// The processing services the program starts with: every refine command has its refiner, and
// the refine tasks, decimation and colour transfer run the mesh post-processing's own code.

// Complete before the refiner headers, whose inline members hold mesh pointers.
#include <ntk/mesh/mesh.h>

#include <marv/color/fast_propagation_inpainter.h>
#include <marv/mesh/connected_components_filter.h>
#include <marv/mesh/extrapolation_decimator.h>
#include <marv/mesh/mesh_cleaner.h>
#include <marv/mesh/mesh_quadric_decimator.h>
#include <marv/mesh/mesh_watermark.h>
#include <marv/mesh/plane_cut.h>
#include <marv/mesh/poisson_mesh_filler.h>
#include <marv/scan/mesh.h>
#include <marv/scan/scan.h>
#include <marv/scan/scanner/action_factory.h>
#include <marv/scan/scanner/processing_services.h>
#include <marv/scan/scanner/scan_io.h>
#include <marv/scan/scanner/task_manager.h>

#include <testsupport/HubRecorder.h>
#include <testsupport/MeshShapes.h>
#include <testsupport/TempDir.h>


#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <memory>
#include <thread>
#include <typeinfo>

namespace {

// Checks the exact class behind each command, and that the refiner and colorizer factories give
// null for a command that belongs to the other.
TEST(DefaultProcessingServices, giveEachRefineCommandItsRefiner)
{
    const marv::ProcessingServices services = marv::defaultProcessingServices();
    ASSERT_TRUE(services.createRefiner);
    // Holds pointers because std::type_info cannot be copied.
    const std::pair<const char*, const std::type_info*> refiners[] = {
        {"clean_mesh", &typeid(marv::MeshCleaner)},
        {"simplify_mesh", &typeid(marv::MeshQuadricDecimator)},
        {"watermark", &typeid(marv::MeshWatermark)},
        {"fill_holes", &typeid(marv::PoissonMeshFiller)},
        {"filter_extrapolated_faces", &typeid(marv::ExtrapolationDecimator)},
        {"filter_connected_components", &typeid(marv::ConnectedComponentsFilter)},
        {"plane_cut", &typeid(marv::PlaneCut)},
        {"inpaint_missing_colors", &typeid(marv::FastPropagationInpainter)},
    };
    for (const auto& entry : refiners) {
        // The factory hands over a raw pointer that the caller owns; the unique_ptr deletes it
        // after each round.
        std::unique_ptr<marv::MeshRefiner> refiner(services.createRefiner(entry.first));
        ASSERT_TRUE(refiner) << entry.first;
        // On a dereferenced polymorphic object typeid gives the dynamic class, so a class derived
        // from the expected one would not pass.
        EXPECT_EQ(typeid(*refiner), *entry.second) << entry.first;
    }
    EXPECT_FALSE(services.createRefiner("simple_colorize"));
    ASSERT_TRUE(services.createColorizer);
    for (const char* action : {"simple_colorize", "advanced_colorize", "seamless_colorize", "convert_to_per_vertex_colors"})
        EXPECT_TRUE(std::unique_ptr<marv::KeyframeTextureMapper>(services.createColorizer(action))) << action;
    EXPECT_FALSE(services.createColorizer("clean_mesh"));
    ASSERT_TRUE(services.createTextureMapper);
    EXPECT_TRUE(std::unique_ptr<marv::KeyframeTextureMapper>(services.createTextureMapper()));
}

TEST(DefaultProcessingServices, decimateAndTransferColoursWithTheMeshCode)
{
    const marv::ProcessingServices services = marv::defaultProcessingServices();
    // Checked before use, so that a service left unset ends the test here and not in the call.
    ASSERT_TRUE(services.decimate);
    ASSERT_TRUE(services.transferVertexColors);
    const ntk::Mesh sphere = testsupport::uvSphere(1.f, cv::Point3f(0, 0, 0), 40, 80, true);
    // A copy, because decimate changes its argument and the full sphere is still needed as the
    // source of the colours.
    ntk::Mesh light = sphere;
    services.decimate(light, 1000);
    EXPECT_LE(light.faces.size(), 1000u);
    // Collapsing an inner edge removes two faces at once, so the result may end one below the
    // target. Fewer than 999 would mean that decimation went on too long.
    EXPECT_GE(light.faces.size(), 999u);
    // Emptied so that the colours checked below can come only from the transfer.
    light.colors.clear();
    services.transferVertexColors(sphere, light);
    ASSERT_EQ(light.colors.size(), light.vertices.size());
    // Each vertex takes the colour of the nearest vertex of the full mesh (found by brute force).
    for (size_t v = 0; v < light.vertices.size(); ++v) {
        // Index of the closest full-mesh vertex so far. The strict comparison keeps the lowest
        // index when two are equally near.
        size_t nearest = 0;
        for (size_t w = 1; w < sphere.vertices.size(); ++w)
            if (cv::norm(sphere.vertices[w] - light.vertices[v]) < cv::norm(sphere.vertices[nearest] - light.vertices[v]))
                nearest = w;
        EXPECT_EQ(light.colors[v], sphere.colors[nearest]) << "vertex " << v;
    }
}

TEST(DefaultProcessingServices, simplifyTaskRunsTheQuadricDecimator)
{
    testsupport::qtApplication();
    // Installed before the task is created, so that the task finds the real decimator when it
    // runs.
    marv::setProcessingServices(marv::defaultProcessingServices());
    testsupport::TempDir dir("services");
    auto scan = ntk::makePtr<marv::Scan>(QDir(dir.file("s.mrvs")), marv::Scan::CreateNew);
    // The processed mesh is both the task's input and the place of its result, which is read back
    // at the end.
    scan->setProcessedMesh(ntk::makePtr<marv::Mesh>(testsupport::uvSphere(1.f, cv::Point3f(0, 0, 0), 40, 80, true)));
    const marv::TaskPtr task = marv::createTaskForAction("simplify_mesh", scan);
    ASSERT_TRUE(task);
    // Set before addTask, since the running manager may start the task at once.
    task->setParameter("mesh_decimator_target_num_faces", 500);
    marv::TaskManager manager;
    manager.start();
    manager.addTask(task);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    // Waits for the task to finish and for the manager to count no active tasks, while pumping hub
    // events on this thread. After five minutes the loop gives up, and the check that follows
    // fails if the task is not finished.
    while (!(task->isFinished() && manager.numActiveTasks() == 0) && std::chrono::steady_clock::now() < deadline) {
        testsupport::processHubEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(task->isFinished());
    const int faces = scan->processedMesh()->numFaces();
    EXPECT_LE(faces, 500);
    EXPECT_GE(faces, 499);
}

TEST(DefaultProcessingServices, exportToAnOmapPathWritesTheKeyframePackageOrSaysWhereItFailed)
{
    testsupport::qtApplication();
    marv::setProcessingServices(marv::defaultProcessingServices());
    testsupport::TempDir dir("services-omap");
    auto scan = ntk::makePtr<marv::Scan>(QDir(dir.file("s.mrvs")), marv::Scan::CreateNew);
    auto mesh = ntk::makePtr<marv::Mesh>();
    mesh->meshRef().addCube(cv::Point3f(0, 0, 0), cv::Point3f(1, 1, 1), cv::Vec3b(10, 20, 30));
    scan->setProcessedMesh(mesh);

    // A scan without keyframes still gives the whole package, with no features.
    marv::ScanExportIO io;
    io.setParameter("export_path", dir.file("model.omap"));
    io.setParameter("coloring_method", "per-vertex");
    // Runs the export directly on the test's thread, so the files can be read as soon as it
    // returns.
    io.run(scan);
    // In spite of its file-like name, model.omap is a folder, with the feature list and the mesh
    // inside.
    QFile features(QDir(dir.file("model.omap")).filePath("features.txt"));
    ASSERT_TRUE(features.open(QIODevice::ReadOnly));
    EXPECT_EQ(features.readAll(), QByteArray("0\n"));
    EXPECT_TRUE(QFileInfo(QDir(dir.file("model.omap")).filePath("mesh.ply")).isFile());

    // A plain file where the package's folder should go: the export reports that path.
    QFile blocker(dir.file("blocked"));
    // Opening for writing creates the empty file. Because "blocked" is then a file, no folder
    // "blocked/model.omap" can be made below it.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Created after the successful export, so the single error expected below belongs to the
    // failing one.
    testsupport::RecordingOutlet outlet;
    outlet.observe({"error"});
    marv::ScanExportIO blocked;
    blocked.setParameter("export_path", dir.file("blocked/model.omap"));
    blocked.setParameter("coloring_method", "per-vertex");
    blocked.run(scan);
    // Delivers the queued error to the outlet; without it the list read next could still be empty.
    testsupport::processHubEvents();
    const auto errors = outlet.of("error");
    ASSERT_EQ(errors.size(), 1u);
    // The message names the full export path that was asked for, not the file that stands in its
    // way.
    EXPECT_EQ(errors[0].string, QString("Could not save to %1").arg(dir.file("blocked/model.omap")));
}

} // namespace
