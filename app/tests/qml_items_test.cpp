// The native items and objects of the "marv" module in a window of their own.

#include "hub_image_item.h"
#include "module.h"
#include "qml_stats.h"
#include "scene_item.h"

#include <marv/reconstruct/stats.h>
#include <marv/scan/mesh.h>
#include <ntk/hub/hub.h>
#include <ntk/mesh/mesh.h>
#include <pad/module.h>
#include <pad/view.h>
#include <testsupport/TempDir.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QQmlContext>
#include <QQuickItem>
#include <QThread>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace {

// Each test gets a new fixture, so the application, the temporary directory and the view are built
// and torn down once per test. Tests call load() first and then reach the loaded items through
// find().
class MarvItems : public ::testing::Test
{
protected:
    MarvItems() : argc(1), app(argc, argv), dir("items")
    {
        // The QML types have to be registered before load() parses a page that imports "pad" or
        // "marv". The constructor runs once per test, so these calls repeat within one process;
        // setSearchPaths replaces the list for its prefix, so paths do not pile up.
        pad::registerModule();
        marv::registerQmlModule();
        QDir::setSearchPaths("gfx", {":/gfx"});
        QDir::setSearchPaths("qml", {":/qml"});
        QDir::setSearchPaths("js", {":/js"});
    }

    // Loads a page of QML text into the view and shows it.
    bool load(const QByteArray& qml)
    {
        QFile file(dir.file("page.qml"));
        file.open(QIODevice::WriteOnly);
        file.write(qml);
        // Closing flushes the buffered text to disk, so the engine reads the whole page from the
        // path below.
        file.close();
        // This must come before setSource, which creates the objects of a local page and evaluates
        // their bindings before it returns.
        pad::publishFramework(*view.engine());
        view.setSource(QUrl::fromLocalFile(dir.file("page.qml")));
        // A syntax error, an unknown type or a failed import ends here as false, which the
        // ASSERT_TRUE around each load() turns into the end of that test.
        if (view.status() != QQuickView::Ready)
            return false;
        view.show();
        return QTest::qWaitForWindowExposed(&view);
    }

    // Returns the window's content in device pixels, so the image is larger than the QML sizes on
    // a scaled screen. The spy exists before the update is requested, so the swap that follows
    // cannot slip by unseen.
    QImage frame()
    {
        QSignalSpy swapped(&view, &QQuickWindow::frameSwapped);
        view.update();
        swapped.wait(5000);
        return view.grabWindow();
    }

    // Searches the whole object tree under the root by objectName. The result is null if no page
    // is loaded, no name matches or the match is not a T; the object stays owned by the scene.
    template <class T>
    T* find(const char* name)
    {
        return view.rootObject() ? view.rootObject()->findChild<T*>(name) : nullptr;
    }

    // QApplication keeps a reference to argc and uses argv for its whole life, so both are
    // declared before app and outlive it.
    int argc;
    char* argv[2] = {const_cast<char*>("marv_items"), nullptr};
    QApplication app;
    testsupport::TempDir dir;
    // Declared last and so destroyed first, while the application and the directory with the page
    // still exist.
    pad::View view;
};

ntk::Mesh redCube()
{
    ntk::Mesh mesh;
    // Mesh colours are red, green, blue here, unlike the hub images below, which are blue, green,
    // red.
    mesh.addCube(cv::Point3f(0, 0, 0), cv::Point3f(1, 1, 1), cv::Vec3b(220, 30, 30));
    return mesh;
}

// Compares channels by ratio so that shading does not matter: 220, 30, 30 dimmed to 110, 15, 15
// still counts, while grey, white and anything with red at 60 or less does not.
bool reddish(QRgb p)
{
    return qRed(p) > 60 && qRed(p) > 2 * qGreen(p) && qRed(p) > 2 * qBlue(p);
}

} // namespace

TEST_F(MarvItems, HubImageShowsWhatTheHubPublishesUnderItsTarget)
{
    ASSERT_TRUE(load(R"(
import QtQuick 2.15
import marv 0.1
Rectangle { width: 200; height: 200; color: "black"
    HubImage { objectName: "image"; target: "marvfu"; anchors.fill: parent } })"));
    auto* item = find<marv::HubImageItem>("image");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->target(), "marvfu");

    // The hub is process-wide and hands a new subscriber the last image of its name, which an
    // earlier run of this case left at the size published below: a square first.
    ntk::hub::Hub::instance()->setImage("marvfu", cv::Mat3b(20, 20, cv::Vec3b(0, 0, 0)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return item->image().size() == QSize(20, 20); }, 60000));
    // cv::Mat takes rows before columns, so 40 by 80 becomes a QSize of 80 by 40 and an aspect
    // ratio of 2.
    cv::Mat3b picture(40, 80, cv::Vec3b(0, 0, 255)); // blue, green, red: red
    // Watching starts once the square is in place, so the ratio has to go from 1 to 2 and the
    // signal must fire.
    QSignalSpy aspect(item, &pad::ImageItem::aspectRatioChanged);
    ntk::hub::Hub::instance()->setImage("marvfu", picture);
    ASSERT_TRUE(QTest::qWaitFor([&] { return item->image().size() == QSize(80, 40); }, 5000));
    EXPECT_DOUBLE_EQ(item->aspectRatio(), 2.0);
    EXPECT_EQ(QColor(item->image().pixel(10, 10)), QColor(255, 0, 0));
    EXPECT_GE(aspect.count(), 1);

    // Another name is not shown; a new target shows its image at once.
    ntk::hub::Hub::instance()->setImage("color", cv::Mat3b(10, 10, cv::Vec3b(255, 0, 0)));
    // Runs the event loop for a while, so that an image wrongly delivered for "color" would have
    // time to replace the shown one.
    QTest::qWait(100);
    EXPECT_EQ(item->image().size(), QSize(80, 40));
    QSignalSpy targets(item, &marv::HubImageItem::targetChanged);
    item->setTarget("color");
    EXPECT_EQ(targets.count(), 1);
    // The size differs from the 10 by 10 image published before, so the wait ends only on this new
    // one.
    ntk::hub::Hub::instance()->setImage("color", cv::Mat3b(30, 10, cv::Vec3b(255, 0, 0)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return item->image().size() == QSize(10, 30); }, 5000));
    EXPECT_NEAR(item->aspectRatio(), 1.0 / 3.0, 1e-9);
}

TEST_F(MarvItems, SceneItemDrawsTheMeshOnlyInsideItsRectangle)
{
    ASSERT_TRUE(load(R"(
import QtQuick 2.15
import marv 0.1
Rectangle { width: 400; height: 300; color: "black"
    SceneItem { objectName: "scene"; x: 100; y: 50; width: 200; height: 150 } })"));
    auto* scene = find<marv::SceneItem>("scene");
    ASSERT_NE(scene, nullptr);
    scene->showMesh(redCube());
    const QImage shot = frame();
    const qreal ratio = shot.devicePixelRatio();
    // Item geometry is in logical pixels and the shot in device pixels: at a ratio of 2 the
    // rectangle starts at 200, 100 and measures 400 by 300.
    const QRect inside(QPoint(int(100 * ratio), int(50 * ratio)), QSize(int(200 * ratio), int(150 * ratio)));
    int red = 0, outsideLit = 0;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            const QRgb p = shot.pixel(x, y);
            if (inside.contains(x, y))
                red += reddish(p);
            else
                outsideLit += qGray(p) > 0;
        }
    }
    // At least a twentieth of the item must be red, which is 1500 of 30000 pixels at a ratio of 1.
    EXPECT_GT(red, inside.width() * inside.height() / 20) << "the cube is not drawn";
    EXPECT_EQ(outsideLit, 0) << "drawn outside the item";
}

TEST_F(MarvItems, ResetCameraBringsBackTheFirstView)
{
    ASSERT_TRUE(load(R"(
import QtQuick 2.15
import marv 0.1
Rectangle { width: 300; height: 300; color: "black"
    SceneItem { objectName: "scene"; anchors.fill: parent } })"));
    auto* scene = find<marv::SceneItem>("scene");
    ASSERT_NE(scene, nullptr);
    marv::Mesh mesh(redCube());
    scene->setMesh(&mesh);
    EXPECT_EQ(scene->mesh(), &mesh);
    const QImage first = frame();

    scene->rotateCamera(35, 20);
    scene->zoomCamera(1.5);
    const QImage moved = frame();
    EXPECT_NE(moved, first);

    // Through QML, as the camera controls call it.
    ASSERT_TRUE(QMetaObject::invokeMethod(scene, "resetCamera"));
    // The comparison is pixel for pixel, so both the rotation and the zoom must be undone
    // completely.
    EXPECT_EQ(frame(), first);

    // Dragging turns the camera by half a degree per pixel: 40 by 20 pixels show what a turn of
    // 20 by 10 degrees does.
    QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(150, 150));
    QTest::mouseMove(&view, QPoint(190, 170));
    QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(190, 170));
    const QImage dragged = frame();
    EXPECT_NE(dragged, first);
    // The direct turn has to start from the same view as the drag for the two frames to match.
    scene->resetCamera();
    EXPECT_EQ(frame(), first);
    scene->rotateCamera(20, 10);
    EXPECT_EQ(frame(), dragged);
}

TEST_F(MarvItems, SceneItemSkipsFacesThatPointOutsideTheMesh)
{
    ntk::Mesh mesh = redCube();
    const size_t faces = mesh.faces.size();
    // One index past the end and one negative index, to cover both ends of the range check.
    mesh.faces.push_back(ntk::Face(0, 1, 999));
    mesh.faces.push_back(ntk::Face(-1, 1, 2));
    auto render = marv::SceneItem::makeRenderMesh(mesh);
    // Three indices per valid face; the two bad faces add none.
    EXPECT_EQ(render->indices.size(), 3 * faces);
    EXPECT_EQ(render->normals.size(), render->positions.size());
    EXPECT_EQ(render->colors.size(), render->positions.size());
    // Half the diagonal of the unit cube, about 0.866.
    EXPECT_NEAR(render->radius, std::sqrt(3.0) / 2, 1e-5);

    ntk::Mesh empty;
    auto nothing = marv::SceneItem::makeRenderMesh(empty);
    EXPECT_TRUE(nothing->indices.empty());
}

TEST_F(MarvItems, MeshInfoShowsTheMeshCounts)
{
    marv::Mesh mesh(redCube());
    // Set before load() so that the page's binding to theMesh resolves when it is created.
    view.rootContext()->setContextProperty("theMesh", &mesh);
    ASSERT_TRUE(load(R"(
import QtQuick 2.15
import pad 0.1
Rectangle { width: 300; height: 200; color: "black"
    property bool debugging: false
    property bool tracing: false
    MeshInfo { objectName: "info"; mesh: theMesh } })"));
    auto* vertices = find<QQuickItem>("numVertices");
    auto* faces = find<QQuickItem>("numFaces");
    ASSERT_NE(vertices, nullptr);
    ASSERT_NE(faces, nullptr);
    EXPECT_EQ(vertices->property("text").toString(), QString::number(mesh.numVertices()));
    EXPECT_EQ(faces->property("text").toString(), QString::number(mesh.numFaces()));
    // Keeps the comparisons above from passing on a mesh without faces.
    EXPECT_GT(mesh.numFaces(), 0);

    ntk::Mesh bigger = redCube();
    bigger.addCube(cv::Point3f(2, 0, 0), cv::Point3f(1, 1, 1), cv::Vec3b(0, 0, 200));
    // Assigning through the reference emits no signal, so the bindings update only with the notify
    // call after it. They do so within that call, hence no waiting below.
    mesh.meshRef() = bigger;
    mesh.notifyCountsChanged();
    EXPECT_EQ(vertices->property("text").toString(), QString::number(int(bigger.vertices.size())));
    EXPECT_EQ(faces->property("text").toString(), QString::number(int(bigger.faces.size())));
}

TEST_F(MarvItems, KinfuRateFollowsTheStatsFromAWorkerThread)
{
    marv::QmlStats stats;
    QThread* deliveredOn = nullptr;
    // A direct connection runs the lambda on whichever thread emits the signal. A queued one would
    // move it to the test's thread and hide an emission from the worker.
    QObject::connect(&stats, &marv::QmlStats::kinfuRateChanged, &stats,
                     [&](float) { deliveredOn = QThread::currentThread(); }, Qt::DirectConnection);
    QSignalSpy changes(&stats, &marv::QmlStats::kinfuRateChanged);
    std::thread worker([] { marv::Stats::instance()->setKinfuRate(27.5f); });
    worker.join();
    // The worker has already finished, yet wait() needs an emission after it starts: the change
    // must arrive through this thread's event loop.
    ASSERT_TRUE(changes.wait(5000));
    EXPECT_FLOAT_EQ(stats.property("kinfuRate").toFloat(), 27.5f);
    EXPECT_EQ(deliveredOn, QThread::currentThread());

    // Once the object is gone, reports from workers reach nothing.
    auto gone = std::make_unique<marv::QmlStats>();
    // Destroyed before the late report, while the first object stays alive to show that the report
    // still gets through.
    gone.reset();
    std::thread late([] { marv::Stats::instance()->setKinfuRate(3.0f); });
    late.join();
    EXPECT_TRUE(QTest::qWaitFor([&] { return stats.kinfuRate() == 3.0f; }, 60000)) << stats.kinfuRate();
}

TEST_F(MarvItems, ModuleHoldsTheScannerTypesAndTheMesh)
{
    marv::Mesh mesh(redCube());
    view.rootContext()->setContextProperty("theMesh", &mesh);
    ASSERT_TRUE(load(R"(
import QtQuick 2.15
import marv 0.1
Item {
    property ScannerParameters parameters: ScannerParameters { scannerId: ScannerId.RoomScannerId }
    property int room: parameters.scannerId
    property int smallObject: ScannerId.SmallObjectScannerId
    property Mesh mesh: theMesh
    property int faces: mesh ? mesh.numFaces : -1
    property SceneItem scene: SceneItem {}
})"));
    QQuickItem* root = view.rootObject();
    EXPECT_EQ(root->property("room").toInt(), 1);
    EXPECT_EQ(root->property("smallObject").toInt(), 4);
    // The page falls back to -1 for a null mesh, so a mesh lost on the way cannot match the count.
    EXPECT_EQ(root->property("faces").toInt(), mesh.numFaces());
    EXPECT_NE(root->property("scene").value<QObject*>(), nullptr);
}
