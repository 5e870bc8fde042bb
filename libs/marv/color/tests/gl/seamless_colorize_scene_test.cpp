// The seamless montage texturing of the colouring scene: texture coordinates that sample each
// face's true colour, seams levelled, one keyframe without a cut, and the controller's sequence
// (texturing, inpainting, per-vertex conversion) through the task manager.

#include "coloring_scan.h"

#include <marv/color/seamless_montage_texture_mapper.h>
#include <marv/mesh/bilinear_color.h>

#include <ntk/camera/rgbd_image.h>
#include <ntk/utils/debug.h>

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cmath>

namespace {

struct Scene
{
    testsupport::ColoringScene scene = testsupport::coloringScene(100);
    // Initialised from `scene`, so it has to stay declared after it.
    std::vector<marv::FrameWithPose> keyframes = colortest::trueKeyframes(scene);
};

// Built on the first call and shared by the tests after that. It is const, so each test colours
// its own copy of the mesh.
const Scene& scene()
{
    static const Scene s;
    return s;
}

// Picks points whose true colour is unambiguous, so that a wrong sample means wrong texturing and
// not a hard view.
bool clearlySeen(const testsupport::ColoringScene& s, const cv::Point3f& p)
{
    // Floor points have to keep 15 mm from checker edges, stay clear of the box and lie over 25 cm
    // from the vertical axis at x = 0.3, z = 0.
    if (std::abs(p.y - float(s.kFloorY)) < 1e-4f)
        return s.checkerEdgeDistance(p) > 0.015f && !s.hiddenUnderBox(p, -0.05f) && std::hypot(p.x - 0.3f, p.z) > 0.25f
               && std::abs(p.x) < 0.7f && std::abs(p.z) < 0.7f;
    // Off the floor, height alone decides, which leaves the upper parts of the box and the sphere.
    return p.y > 0.27f;
}

// Takes u and v as fractions of the atlas, so u = 0.25 in 2000 columns samples x = 500. The
// texture is BGR and the mesh colours are RGB, hence the swap.
cv::Vec3b atlasAt(const ntk::Mesh& mesh, float u, float v)
{
    const cv::Vec3b bgr = marv::bilinearColorAt(mesh.texture, v * mesh.texture.rows, u * mesh.texture.cols);
    return cv::Vec3b(bgr[2], bgr[1], bgr[0]);
}

using colortest::colorError;

// Mean colour step across seams: at every corner shared by faces of different labels, the
// difference between the texture samples each face takes there.
double meanSeamStep(const ntk::Mesh& mesh)
{
    // One list per vertex, with the label and sampled colour of each labelled face that meets
    // there.
    std::vector<std::vector<std::pair<int, cv::Vec3b>>> seen(mesh.vertices.size());
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        if (mesh.faceLabels[f] < 0)
            continue;
        for (int k = 0; k < 3; ++k)
            seen[size_t(mesh.faces[f][k])].emplace_back(
                mesh.faceLabels[f], atlasAt(mesh, mesh.faceTexcoords[f].u[k], mesh.faceTexcoords[f].v[k]));
    }
    double sum = 0;
    int count = 0;
    // Each pair of samples is compared once and pairs with equal labels are skipped: labels 0, 0,
    // 1 at a vertex give two pairs, which add 6 to the count.
    for (const auto& samples : seen)
        for (size_t a = 0; a < samples.size(); ++a)
            for (size_t b = a + 1; b < samples.size(); ++b)
                if (samples[a].first != samples[b].first) {
                    for (int c = 0; c < 3; ++c)
                        sum += std::abs(int(samples[a].second[c]) - int(samples[b].second[c]));
                    count += 3;
                }
    // Without any seam the mean is 0 instead of a division by zero.
    return count ? sum / count : 0.0;
}

TEST(SeamlessMontage, texturesEachFaceWithItsColourAndLevelsSeams)
{
    const Scene& s = scene();
    ntk::Mesh mesh = s.scene.mesh;
    marv::SeamlessMontageTextureMapper mapper;
    mapper.apply(s.keyframes, mesh);
    ASSERT_TRUE(mesh.hasFaceTexcoords());
    ASSERT_TRUE(mesh.hasFaceLabels());
    ASSERT_FALSE(mesh.texture.empty());
    EXPECT_EQ(mesh.texture.rows, mesh.texture.cols);
    int checked = 0, wrong = 0, labelled = 0;
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        if (mesh.faceLabels[f] < 0)
            continue;
        ++labelled;
        cv::Point3f centre(0, 0, 0);
        float u = 0, v = 0;
        bool clear = true;
        for (int k = 0; k < 3; ++k) {
            const cv::Point3f& p = mesh.vertices[size_t(mesh.faces[f][k])];
            centre += p * (1.f / 3);
            // Averaging the corners' coordinates gives the atlas point of the face's centre,
            // because texture coordinates run linearly over a triangle. That sample can then be
            // held against the true colour at `centre`.
            u += mesh.faceTexcoords[f].u[k] / 3;
            v += mesh.faceTexcoords[f].v[k] / 3;
            // One doubtful corner rules out the whole face.
            clear = clear && clearlySeen(s.scene, p);
        }
        if (!clear)
            continue;
        ++checked;
        wrong += colorError(atlasAt(mesh, u, v), s.scene.trueColor(centre)) > 12;
    }
    EXPECT_GT(labelled, int(mesh.faces.size()) / 2);
    EXPECT_GT(checked, 10000);
    // At most about 2 % may be off: with 10001 faces checked the limit is 200, so 199 still pass.
    EXPECT_LT(wrong, checked / 50) << wrong << " of " << checked;

    // The same scene without levelling serves as the yardstick. The comparison is strict, so it
    // also fails if the unlevelled mesh shows no colour step at all.
    ntk::Mesh plain = s.scene.mesh;
    marv::SeamlessMontageTextureMapper unlevelled;
    unlevelled.setSeamLevelling(false);
    unlevelled.apply(s.keyframes, plain);
    const double levelled = meanSeamStep(mesh), raw = meanSeamStep(plain);
    EXPECT_LT(levelled, raw) << levelled << " against " << raw;
}

TEST(SeamlessMontage, oneKeyframeLabelsEveryVisibleFaceZero)
{
    const Scene& s = scene();
    ntk::Mesh mesh = s.scene.mesh;
    marv::SeamlessMontageTextureMapper mapper;
    mapper.apply({s.keyframes[0]}, mesh);
    int zero = 0;
    for (int label : mesh.faceLabels) {
        // With a single keyframe the only valid labels are its index 0 and -1 for no keyframe.
        EXPECT_TRUE(label == 0 || label == -1);
        zero += label == 0;
    }
    EXPECT_GT(zero, 1000);
    // Patches seen whole by the one keyframe still get their own pixels: a rectangle around them.
    for (const auto& patch : mapper.patches()) {
        // Patches with other labels are not held to a size; those of the keyframe must cover more
        // than 20 x 20 pixels' worth of area.
        if (patch.label == 0) {
            EXPECT_GT(patch.rectangle.area(), 400);
        }
    }

    // The mapper is reused on purpose-made fresh input: an empty keyframe list must leave the
    // colours as they were, even after an earlier run.
    ntk::Mesh untouched = s.scene.mesh;
    mapper.apply({}, untouched);
    EXPECT_EQ(untouched.colors, s.scene.mesh.colors);
}

TEST(SeamlessMontage, controllerSequenceThroughTheTaskManager)
{
    const Scene& s = scene();
    // Declared before the scan, so the directory outlives the scan that was loaded from it.
    testsupport::TempDir dir("seamless");
    const ntk::Ptr<marv::Scan> scan = colortest::storeColoringScan(s.scene, s.scene.mesh, dir.file("scene.mrvs"));
    ASSERT_TRUE(scan);
    // The order matters: texture first, then fill what no keyframe coloured, then turn the texture
    // into vertex colours. Each action takes up the mesh the previous one left in the scan.
    for (const char* action : {"seamless_colorize", "inpaint_missing_colors", "convert_to_per_vertex_colors"})
        ASSERT_TRUE(colortest::runAction(action, scan)) << action;
    const ntk::Mesh& result = scan->processedMesh()->mesh();
    EXPECT_TRUE(result.texture.empty());
    ASSERT_TRUE(result.hasColors());
    double sum = 0;
    int count = 0;
    // Conversion may split faces and add vertices, so each vertex is judged by its position and
    // not by its index in the scene's mesh.
    for (size_t v = 0; v < result.vertices.size(); ++v)
        if (clearlySeen(s.scene, result.vertices[v])) {
            sum += colorError(result.colors[v], s.scene.trueColor(result.vertices[v]));
            ++count;
        }
    ASSERT_GT(count, 10000);
    EXPECT_LT(sum / count, 6.0);
}

TEST(SeamlessMontage, debugOutputOnlyAboveLevelOne)
{
    const std::vector<cv::Vec3b> palette = marv::SeamlessMontageTextureMapper::labelPalette(7);
    EXPECT_EQ(palette[0], cv::Vec3b(255, 0, 0));
    EXPECT_EQ(palette[6], cv::Vec3b(255, 255, 255));
    // Index 7 is read as well, so a palette asked for with 7 needs at least eight entries.
    EXPECT_EQ(palette[7], cv::Vec3b(84, 162, 165));

    const Scene& s = scene();
    // The debug files land in the current directory, so each level runs in a temporary one of its
    // own and cannot find files left by the other.
    const QString previous = QDir::currentPath();
    const int previousLevel = ntk::debugLevel;
    for (const int level : {1, 2}) {
        testsupport::TempDir dir("seamless-debug");
        ASSERT_TRUE(QDir::setCurrent(dir.path()));
        ntk::debugLevel = level;
        ntk::Mesh mesh = s.scene.mesh;
        marv::SeamlessMontageTextureMapper().apply({s.keyframes[0], s.keyframes[1]}, mesh);
        // Restored right after the run, before the checks, so that the global level does not leak
        // into other tests.
        ntk::debugLevel = previousLevel;
        for (const char* file : {"debug_colored.ply", "debug_packed_texture.png", "debug_vertex_colored.ply"})
            EXPECT_EQ(QFileInfo(dir.file(file)).exists(), level > 1) << file << " at level " << level;
        // Leaves the temporary directory before `dir` goes out of scope.
        QDir::setCurrent(previous);
    }
}

} // namespace
