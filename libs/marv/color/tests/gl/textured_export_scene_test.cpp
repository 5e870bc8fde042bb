// The colour-mean texture mapper of the textured export on the colouring scene's mesh (coloured
// with its materials): decimation, labels and discs, the baked atlas and its mapping, and the
// export task writing a textured OBJ.

#include "coloring_scan.h"

#include <marv/color/color_mean_texture_mapper.h>
#include <marv/mesh/bilinear_color.h>

#include <ntk/camera/rgbd_image.h>
#include <testsupport/HubRecorder.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include <cmath>

namespace {

struct Scene
{
    testsupport::ColoringScene scene = testsupport::coloringScene(100);
    std::vector<marv::FrameWithPose> keyframes = colortest::trueKeyframes(scene);
};

const Scene& scene()
{
    static const Scene s;
    return s;
}

cv::Vec3b textureAt(const ntk::Mesh& mesh, size_t face)
{
    float u = 0, v = 0;
    for (int c = 0; c < 3; ++c) {
        u += mesh.faceTexcoords[face].u[c] / 3;
        v += mesh.faceTexcoords[face].v[c] / 3;
    }
    const cv::Vec3b bgr = marv::bilinearColorAt(mesh.texture, v * mesh.texture.rows, u * mesh.texture.cols);
    return cv::Vec3b(bgr[2], bgr[1], bgr[0]);
}

using colortest::colorError;

bool isPowerOfTwo(int x) { return x > 0 && (x & (x - 1)) == 0; }

TEST(ColorMeanTextureMapper, bakesTheMeshColoursIntoAnAtlas)
{
    const Scene& s = scene();
    ntk::Mesh mesh = s.scene.mesh;
    marv::ColorMeanTextureMapper mapper;
    mapper.setParameter("mesh_decimator_target_num_faces", 20000);
    mapper.apply(s.keyframes, mesh);
    EXPECT_LE(mesh.faces.size(), 20000u);
    EXPECT_GT(mesh.faces.size(), 15000u);
    ASSERT_FALSE(mesh.texture.empty());
    EXPECT_EQ(mesh.texture.rows, mesh.texture.cols);
    EXPECT_TRUE(isPowerOfTwo(mesh.texture.cols));
    EXPECT_LE(mesh.texture.cols, 4096);
    ASSERT_TRUE(mesh.hasFaceTexcoords());
    ASSERT_TRUE(mesh.hasFaceLabels());
    for (const cv::Vec3b& c : mesh.colors)
        EXPECT_EQ(c, cv::Vec3b(255, 255, 255));

    int checked = 0, wrong = 0, hidden = 0, discs = 0;
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        EXPECT_NE(mesh.faceLabels[f], -1) << "every unseen face belongs to a disc";
        discs += mesh.faceLabels[f] <= -2;
        for (int c = 0; c < 3; ++c) {
            EXPECT_GE(mesh.faceTexcoords[f].u[c], 0.f);
            EXPECT_LE(mesh.faceTexcoords[f].u[c], 1.f);
            EXPECT_GE(mesh.faceTexcoords[f].v[c], 0.f);
            EXPECT_LE(mesh.faceTexcoords[f].v[c], 1.f);
        }
        cv::Point3f centre(0, 0, 0);
        for (int c = 0; c < 3; ++c)
            centre += mesh.vertices[size_t(mesh.faces[f][c])] * (1.f / 3);
        const bool floor = std::abs(centre.y - float(s.scene.kFloorY)) < 1e-4f;
        if (floor ? s.scene.checkerEdgeDistance(centre) < 0.03f || s.scene.hiddenUnderBox(centre, -0.05f) : centre.y < 0.27f)
            continue;
        ++checked;
        const bool bad = colorError(textureAt(mesh, f), s.scene.trueColor(centre)) > 20;
        wrong += bad;
        // Faces no keyframe sees are baked through their disc's own camera, from the mesh colours.
        if (mesh.faceLabels[f] <= -2) {
            ++hidden;
            EXPECT_FALSE(bad) << "disc face " << f;
        }
    }
    EXPECT_GT(hidden, 0); // the floor under the box and the sphere's underside
    EXPECT_GT(discs, 0);
    EXPECT_GT(checked, 2000);
    EXPECT_LT(wrong, checked / 20) << wrong << " of " << checked;
}

TEST(ColorMeanTextureMapper, discViewpointsAndBleed)
{
    // A flat disc facing +z: no rotation, looking along -z. A 4 x 1 disc with fx = fy = 500 on
    // 640 x 480: w = 3.125 > h = 1.04, so it backs off (0 / 2 + 3.125) x 1.1; a 0.4 x 0.1 disc
    // would back off 0.34375 and is held at the minimum of 0.5.
    ntk::Mesh disc;
    disc.vertices = {{-2, -0.5f, 0}, {2, -0.5f, 0}, {2, 0.5f, 0}, {-2, 0.5f, 0}};
    disc.faces = {{0, 1, 2}, {0, 2, 3}};
    disc.computeVertexNormals();
    ntk::Pose3D intrinsics;
    intrinsics.setCameraParameters(500, 500, 320, 240);
    const ntk::Pose3D camera = marv::ColorMeanTextureMapper::virtualViewpoint(disc, {0, 1, 2, 3}, intrinsics, 640, 480);
    const cv::Point3f inCamera = camera.transformToCamera(cv::Point3f(0, 0, 0));
    EXPECT_NEAR(inCamera.z, -3.125f * 1.1f, 1e-4f);
    EXPECT_NEAR(inCamera.x, 0.f, 1e-6f);
    ntk::Mesh tiny;
    tiny.vertices = {{0, 0, 0}, {0.001f, 0, 0}, {0, 0.001f, 0}};
    tiny.faces = {{0, 1, 2}};
    tiny.computeVertexNormals();
    EXPECT_NEAR(marv::ColorMeanTextureMapper::virtualViewpoint(tiny, {0, 1, 2}, intrinsics, 640, 480)
                    .transformToCamera(cv::Point3f(0.0005f, 0.0005f, 0))
                    .z,
                -0.5f, 1e-5f);

    // One baked pixel bleeds into an 11 x 11 square of its colour.
    cv::Mat3b image(21, 21, cv::Vec3b(0, 0, 0));
    cv::Mat1b mask(21, 21, uchar(0));
    image(10, 10) = cv::Vec3b(10, 20, 30);
    mask(10, 10) = 255;
    marv::ColorMeanTextureMapper::bleed(image, mask);
    for (int y = 0; y < 21; ++y)
        for (int x = 0; x < 21; ++x) {
            const bool inside = std::abs(x - 10) <= 5 && std::abs(y - 10) <= 5;
            EXPECT_EQ(image(y, x), inside ? cv::Vec3b(10, 20, 30) : cv::Vec3b(0, 0, 0)) << x << "," << y;
        }
}

TEST(ColorMeanTextureMapper, faceVisibilityRules)
{
    using Mapper = marv::ColorMeanTextureMapper;
    const cv::Mat1f depth(4, 4, 2.f);
    const cv::Mat1b mask(4, 4, uchar(255));
    struct Case
    {
        const char* name;
        cv::Point3f projected;
        float facing;
        bool seen;
    };
    const Case cases[] = {
        {"columnZeroByTruncation", {-0.5f, 1.5f, 2.f}, 1.f, true},
        {"leftOfTheImage", {-1.f, 1.5f, 2.f}, 1.f, false},
        {"edgeOn", {1.5f, 1.5f, 2.f}, 0.f, false},
        {"oneCentimetreBehind", {1.5f, 1.5f, 2.01f}, 1.f, true},
        {"oneCentimetreInFront", {1.5f, 1.5f, 1.99f}, 1.f, true},
        {"occluded", {1.5f, 1.5f, 2.011f}, 1.f, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Mapper::cornerSeen(c.projected, c.facing, depth, mask), c.seen) << c.name;
    cv::Mat1b untrusted(4, 4, uchar(0));
    EXPECT_FALSE(Mapper::cornerSeen({1.5f, 1.5f, 2.f}, 1.f, depth, untrusted));

    // The score is the projected area; a sliver counts only when every corner faces within 60 degrees.
    const cv::Point2f triangle[3] = {{0, 0}, {4, 0}, {0, 3}};
    EXPECT_FLOAT_EQ(Mapper::faceScore(triangle, 0.1f), 6.f);
    const cv::Point2f sliver[3] = {{0, 0}, {0.5f, 0}, {0, 10}};
    EXPECT_FLOAT_EQ(Mapper::faceScore(sliver, 0.5f), 2.5f);
    EXPECT_LT(Mapper::faceScore(sliver, 0.49f), 0.f);
}

TEST(ColorMeanTextureMapper, votesAndDiscs)
{
    // Node 1 sits between two nodes of label 0 and can use label 0 cheaply: it follows them.
    // Node 3's costs are all at least 0.5: it never changes.
    std::vector<marv::MrfNode> nodes(5);
    const std::vector<marv::ViewScore> cheap = {{0.1f, true}, {0.2f, true}};
    const std::vector<marv::ViewScore> dear = {{0.6f, true}, {0.7f, true}};
    const int labels[5] = {0, 1, 0, 1, 0};
    for (int i = 0; i < 5; ++i) {
        nodes[size_t(i)].label = labels[i];
        nodes[size_t(i)].cost = i == 3 ? dear : cheap;
        if (i > 0)
            nodes[size_t(i)].neighbours[i - 1] = 1;
        if (i < 4)
            nodes[size_t(i)].neighbours[i + 1] = 1;
    }
    marv::ColorMeanTextureMapper::smoothNodeLabels(nodes);
    EXPECT_EQ(nodes[1].label, 0);
    EXPECT_EQ(nodes[3].label, 1);

    // A strip of faces turning 30 degrees per face: discs of faces within 70 degrees of the seed.
    const int n = 8;
    std::vector<cv::Point3f> normals;
    std::vector<std::vector<int>> neighbours(n);
    std::vector<int> region;
    for (int f = 0; f < n; ++f) {
        const float a = float(f) * float(M_PI / 6);
        normals.emplace_back(std::sin(a), 0.f, std::cos(a));
        if (f > 0)
            neighbours[size_t(f)].push_back(f - 1);
        if (f + 1 < n)
            neighbours[size_t(f)].push_back(f + 1);
        region.push_back(f);
    }
    std::vector<int> discLabels(n, -1);
    int counter = -2;
    marv::ColorMeanTextureMapper::splitIntoDiscs(region, discLabels, counter, -1, normals, neighbours);
    // Face 2 (60 degrees from seed 0) moves to the next disc, whose seed (face 3) it is closer to;
    // face 5 likewise.
    EXPECT_EQ(discLabels, (std::vector<int>{-2, -2, -3, -3, -3, -4, -4, -4}));
    EXPECT_EQ(counter, -5);
    // A flat region: one disc.
    std::vector<cv::Point3f> flat(n, cv::Point3f(0, 0, 1));
    std::vector<int> flatLabels(n, -1);
    counter = -2;
    marv::ColorMeanTextureMapper::splitIntoDiscs(region, flatLabels, counter, -1, flat, neighbours);
    EXPECT_EQ(flatLabels, std::vector<int>(n, -2));
}

TEST(ColorMeanTextureMapper, exportTaskWritesATexturedObj)
{
    const Scene& s = scene();
    testsupport::TempDir dir("textured-export");
    const ntk::Ptr<marv::Scan> scan = colortest::storeColoringScan(s.scene, s.scene.mesh, dir.file("scene.mrvs"));
    ASSERT_TRUE(scan);
    ASSERT_TRUE(colortest::runAction("export_mesh", scan,
                                     {{QString("export_path"), QVariant(dir.file("model.obj"))},
                                      {QString("coloring_method"), QVariant(QString("texture"))},
                                      {QString("decimator_target_num_faces"), QVariant(20000)}}));
    QFile obj(dir.file("model.obj"));
    ASSERT_TRUE(obj.open(QIODevice::ReadOnly));
    int faces = 0, texcoords = 0;
    while (!obj.atEnd()) {
        const QByteArray line = obj.readLine();
        faces += line.startsWith("f ");
        texcoords += line.startsWith("vt ");
    }
    EXPECT_GT(faces, 15000);
    EXPECT_LE(faces, 20000);
    EXPECT_GT(texcoords, 0);
}

// The textured export decimates only when asked for fewer faces than the model has, and its status
// says "Decimating mesh..." only then: by default (the model's own face count) the OBJ holds
// every face of the model.
TEST(ColorMeanTextureMapper, theExportSaysItDecimatesOnlyWhenItDoes)
{
    const Scene& s = scene();
    const int modelFaces = int(s.scene.mesh.faces.size());
    ASSERT_GT(modelFaces, 30000);
    struct Case
    {
        const char* name;
        QVariant target; // invalid: the export's default
        bool decimates;
    };
    const Case cases[] = {{"default", QVariant(), false}, {"fewer", QVariant(20000), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir("textured-export-status");
        const ntk::Ptr<marv::Scan> scan = colortest::storeColoringScan(s.scene, s.scene.mesh, dir.file("scene.mrvs"));
        ASSERT_TRUE(scan);
        std::vector<std::pair<QString, QVariant>> parameters = {
            {QString("export_path"), QVariant(dir.file("model.obj"))},
            {QString("coloring_method"), QVariant(QString("texture"))}};
        if (c.target.isValid())
            parameters.push_back({QString("decimator_target_num_faces"), c.target});
        testsupport::RecordingOutlet hub;
        hub.observe({"status"});
        ASSERT_TRUE(colortest::runAction("export_mesh", scan, parameters));
        testsupport::processHubEvents();
        QStringList statuses;
        for (const testsupport::HubDelivery& d : hub.of("status"))
            statuses << d.string;
        EXPECT_EQ(statuses.contains("Decimating mesh..."), c.decimates) << statuses.join(" | ").toStdString();
        QFile obj(dir.file("model.obj"));
        ASSERT_TRUE(obj.open(QIODevice::ReadOnly));
        int faces = 0;
        while (!obj.atEnd())
            faces += obj.readLine().startsWith("f ");
        if (c.decimates)
            EXPECT_LE(faces, 20000);
        else
            EXPECT_GT(faces, modelFaces * 95 / 100) << "the model whole, but for the faces it cannot texture";
    }
}

} // namespace
