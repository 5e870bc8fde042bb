/*
 * Textures a mesh from several keyframes with one atlas and hides the colour steps between them.
 * Each face gets the keyframe that suits it, connected faces of one label form a patch, and the
 * patches' image rectangles are packed into the atlas. Vertices on patch borders are sampled in
 * the keyframes that meet there, and the gap to their mean colour is spread over each patch as a
 * smooth offset. The stages hand data on through members indexed by face, vertex or keyframe, so
 * they depend on the order in apply and on a mesh whose indices no longer change.
 */
#include "seamless_montage_texture_mapper.h"

#include <marv/mesh/bilinear_color.h>
#include <marv/mesh/mesh_renderer.h>

#include <ntk/camera/rgbd_image.h>
#include <ntk/image/image_codec.h>
#include <ntk/mesh/mesh_face_patch.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/time.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

namespace marv {

namespace {

// In floating point this is a hair above 0, so a corner whose normal is exactly square to the
// viewing direction is rejected.
const float kMontageFacingThreshold = float(std::cos(M_PI / 2));
constexpr float kMontageCoveredDepth = 1e-5f;
constexpr float kMontageDepthTolerance = 0.01f;
constexpr int kMontageCloseSteps = 2;
constexpr int kMontageVisibilityErosions = 7;
constexpr int kMontageBleedRing = 5;
constexpr float kMinOffsetRange = 0.01f;

// Truncation goes towards zero, so -0.5 counts as inside and matches the pixel 0 that an int
// conversion yields. NaN fails the comparisons and counts as outside.
bool insideImage(const cv::Point2f& p, int columns, int rows)
{
    const float x = std::trunc(p.x), y = std::trunc(p.y);
    return x >= 0 && y >= 0 && x < columns && y < rows;
}

// The images and the atlas are BGR, while the mesh colours written from them are RGB.
cv::Vec3b swapToRgb(const cv::Vec3b& bgr) { return cv::Vec3b(bgr[2], bgr[1], bgr[0]); }

} // namespace

SeamlessMontageTextureMapper::SeamlessMontageTextureMapper() = default;

SeamlessMontageTextureMapper::~SeamlessMontageTextureMapper() = default;

std::vector<cv::Vec3b> SeamlessMontageTextureMapper::labelPalette(int highestLabel)
{
    std::vector<cv::Vec3b> palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 255, 255},
                                      {255, 0, 255}, {255, 255, 0}, {255, 255, 255}};
    // A multiply-with-carry generator with a fixed start gives each label the same colour in every
    // run. The low 32 bits are the value and the high 32 bits the carry; the first draw is
    // 4164903690, and modulo 255 that gives 165.
    uint64_t state = 1;
    const auto next = [&] {
        state = (state >> 32) + (state & 0xffffffffull) * 4164903690ull;
        return uint32_t(state & 0xffffffffull);
    };
    while (int(palette.size()) <= highestLabel) {
        const uint32_t a = next() % 255, b = next() % 255, c = next() % 255;
        palette.emplace_back(uchar(c), uchar(b), uchar(a));
    }
    return palette;
}

// Averages the seam offsets with weight 1 / d^5, so the closest seam dominates. For seams at
// distances 1 and 1.2 the weights are 1 and about 0.4.
cv::Vec3f SeamlessMontageTextureMapper::interpolatedOffset(const cv::Point3f& point, const std::vector<cv::Point3f>& seams,
                                                           const std::vector<cv::Vec3f>& offsets)
{
    // Four times this value exceeds the float range, so the cut-off below cannot drop the first
    // seam.
    float nearest = 8.507059e37f; // 2^126
    cv::Vec3f sum(0, 0, 0);
    float weights = 0;
    for (size_t b = 0; b < seams.size(); ++b) {
        const cv::Point3f d = point - seams[b];
        const double e = std::sqrt(double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z);
        const float l5 = float(std::pow(e, 5.0));
        // A factor of 4 on d^5 is about 1.32 on the distance. The test uses the nearest seam so
        // far: a seam at distance 2 is dropped after one at distance 1 (32 > 4), but if it comes
        // first it still counts, with weight 1/32.
        if (l5 > 4 * nearest)
            continue;
        nearest = std::min(nearest, l5);
        const float w = 1.f / l5;
        sum += w * offsets[b];
        weights += w;
    }
    // Without seams the weight is 0, and for a point lying on a seam it is infinite; both return a
    // zero offset. Seam vertices therefore take their stored offset in correctColors and do not
    // come here.
    if (!(weights > 0) || !std::isfinite(weights))
        return cv::Vec3f(0, 0, 0);
    return sum / weights;
}

// The pixel is written even when the result is false, so callers have to test the result before
// they index an image with it.
bool SeamlessMontageTextureMapper::projectInside(int keyframe, int vertex, cv::Point2f& pixel) const
{
    const cv::Point3f p = m_poses[size_t(keyframe)].projectToImage(m_mesh->vertices[size_t(vertex)]);
    pixel = cv::Point2f(p.x, p.y);
    return insideImage(pixel, m_columns, m_rows);
}

void SeamlessMontageTextureMapper::apply(const std::vector<FrameWithPose>& keyframes, ntk::Mesh& mesh)
{
    if (keyframes.empty())
        return;
    // The mesh is borrowed for the run; the stages below read and change the caller's object
    // through this pointer.
    m_mesh = &mesh;
    const UsableKeyframes usable = selectUsableKeyframes(keyframes);
    m_usable = usable.usable;
    m_poses = usable.poses;
    // Images, poses and flags keep a slot for each keyframe, usable or not, so that a label
    // indexes them directly.
    m_images.assign(keyframes.size(), cv::Mat3b());
    // The clone matters because computeVisibility blurs these images in place, which would
    // otherwise reach the keyframe's own pixels.
    for (size_t i = 0; i < keyframes.size(); ++i)
        if (m_usable[i])
            m_images[i] = keyframeColorImage(keyframes[i]).clone();
    m_rows = usable.imageSize.height;
    m_columns = usable.imageSize.width;

    ntk::StepTimer timer(" -- texture mapping ", 1);
    prepare();
    timer.markStep(" -- preparation ");
    // Without a usable keyframe no view becomes visible, the labels stay at -1, and the later
    // stages leave the faces untextured and the vertices white.
    if (usable.count > 0)
        computeVisibility();
    timer.markStep(" -- visibility computed ");
    selectBestViews(m_faces);
    timer.markStep(" -- computed initial association ");
    // Takes the length of the whole list and not the number of usable keyframes, because labels
    // are positions in that list.
    refineLabelsWithMrf(m_faces, int(keyframes.size()));
    timer.markStep(" -- refine with MRF ");
    buildPatches();
    buildPatchMeshes();
    timer.markStep(" -- build patch meshes ");
    if (ntk::debugLevel > 1)
        saveLabelDebugMesh();
    packPatches();
    timer.markStep(" -- pack patches to texture");
    if (m_levelling && usable.count > 0)
        correctColors();
    timer.markStep(" -- correct colors ");
    computeUvMapping();
    timer.markStep(" -- computed uv mapping ");
    createVertexColors();
    timer.markStep(" -- create vertex colored ");
}

void SeamlessMontageTextureMapper::prepare()
{
    ntk::Mesh& mesh = *m_mesh;
    // Cleaning the mesh renumbers its vertices and faces, so it has to precede the tables below,
    // which are sized and indexed by them.
    mesh.removeDuplicateVertices(1e-10f);
    mesh.removeNanVertices();
    mesh.computeVertexNormals();
    mesh.colors.assign(mesh.vertices.size(), cv::Vec3b(255, 255, 255));
    mesh.faceTexcoords.resize(mesh.faces.size());
    mesh.faceLabels.assign(mesh.faces.size(), -1);
    mesh.computeFaceNeighbors();
    m_vertices.assign(mesh.vertices.size(), VertexInfo());
    m_faces.assign(mesh.faces.size(), FaceInfo());
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        m_faces[f].views.assign(m_images.size(), ViewScore());
        const cv::Point3f n = mesh.faceNormal(int(f));
        const float length = float(cv::norm(n));
        // A face without area keeps its zero normal instead of dividing by zero. Its dot product
        // with other normals is 0, an angle of 90 degrees, so it does not join another face's MRF
        // node.
        m_faces[f].normal = length > 0 ? n / length : n;
        m_faces[f].neighbours = mesh.faceNeighbors[f];
    }
}

// Renders the mesh from each usable keyframe and marks a face as seen when its three corners pass
// the tests for image bounds, mask, depth and facing. A face with one hidden corner gets no score
// from that keyframe.
void SeamlessMontageTextureMapper::computeVisibility()
{
    ntk::Mesh& mesh = *m_mesh;
    const float background[4] = {1, 0, 0, 1};
    ntk::MeshRenderer renderer(m_columns, m_rows, 0.2f, background);
    if (!renderer.isValid())
        throw ntk::exception("Could not texture: " + renderer.error().toStdString());
    renderer.setMesh(mesh);
    for (size_t i = 0; i < m_images.size(); ++i) {
        if (!m_usable[i])
            continue;
        // The blurred image stays in m_images, so the border samples and the atlas are later taken
        // from it too.
        cv::medianBlur(m_images[i], m_images[i], 3);
        const cv::Vec3f d = cameraViewingDirection(m_poses[i]);
        cv::Mat4b rendered;
        cv::cvtColor(m_images[i], rendered, cv::COLOR_BGR2BGRA);
        renderer.setPose(m_poses[i]);
        renderer.renderToImage(rendered, 0);
        const cv::Mat1f& depth = renderer.depthBuffer();
        const cv::Mat1b mask = coveredSurfaceMask(depth, kMontageCloseSteps, kMontageVisibilityErosions - kMontageCloseSteps);
        for (size_t f = 0; f < mesh.faces.size(); ++f) {
            cv::Point2f corners[3];
            bool seen = true;
            for (int k = 0; k < 3 && seen; ++k) {
                const int v = mesh.faces[f][k];
                const cv::Point3f p = m_poses[i].projectToImage(mesh.vertices[size_t(v)]);
                const float c = std::trunc(p.x), r = std::trunc(p.y);
                seen = c >= 0 && r >= 0 && c < m_columns && r < m_rows;
                // Leaves before the mask and depth lookups, which need a pixel inside the image.
                if (!seen)
                    break;
                const cv::Point3f& n = mesh.normals[size_t(v)];
                // The projected depth has to agree with the rendered surface to 0.01, or another
                // part of the mesh lies in front of the corner. The negated dot product is
                // positive when the normal points against the viewing direction.
                seen = mask(int(r), int(c)) != 0 && std::abs(p.z - depth(int(r), int(c))) <= kMontageDepthTolerance
                       && -(n.x * d[0] + n.y * d[1] + n.z * d[2]) >= kMontageFacingThreshold;
                corners[k] = cv::Point2f(p.x, p.y);
            }
            if (!seen)
                continue;
            const cv::Point2f e1 = corners[1] - corners[0], e2 = corners[2] - corners[0];
            m_faces[f].views[i].visible = true;
            // Half the cross product is the triangle's area in pixels: corners (0, 0), (10, 0) and
            // (0, 6) score 30. A near, frontal view thus beats a distant or slanted one.
            m_faces[f].views[i].score = 0.5f * std::abs(e1.x * e2.y - e1.y * e2.x);
        }
    }
}

// Splits the labelled mesh into patches and collects, for the vertices on their borders, the
// colours seen by the keyframes on both sides. The mean of those colours is the shared target of
// the later levelling.
void SeamlessMontageTextureMapper::buildPatches()
{
    ntk::Mesh& mesh = *m_mesh;
    // The labels go into the mesh first because the components found below carry them.
    for (size_t f = 0; f < m_faces.size(); ++f)
        mesh.faceLabels[f] = m_faces[f].label;
    std::vector<ntk::MeshFacePatch> components;
    mesh.connectedFaceComponents(components);
    m_patches.clear();
    for (const ntk::MeshFacePatch& c : components) {
        Patch p;
        p.label = c.label;
        p.faces = c.faces;
        p.borderFaces = c.borderFaces;
        p.outsideFaces = c.neighborFaces;
        p.vertices = c.vertices;
        p.borderVertices = c.borderVertices;
        p.outsideVertices = c.neighborVertices;
        m_patches.push_back(std::move(p));
    }
    // Stores one colour per keyframe and vertex; sampling the same pair again writes the same
    // entry. Once a vertex is done its samples are frozen, so they keep matching its mean.
    const auto sample = [&](int label, int v) {
        cv::Point2f pixel;
        if (!m_vertices[size_t(v)].done && m_usable[size_t(label)] && projectInside(label, v, pixel))
            m_vertices[size_t(v)].samples[label] = m_images[size_t(label)](int(pixel.y), int(pixel.x));
    };
    for (const Patch& p : m_patches) {
        if (p.label >= 0)
            for (int v : p.vertices)
                sample(p.label, v);
        // The outside faces are sampled with their own labels before the border means are closed,
        // so a vertex between two patches has both colours by then.
        for (int g : p.outsideFaces) {
            const int lg = m_faces[size_t(g)].label;
            if (lg < 0)
                continue;
            for (int k = 0; k < 3; ++k)
                sample(lg, mesh.faces[size_t(g)][k]);
        }
        if (p.label >= 0)
            for (int v : p.borderVertices) {
                VertexInfo& info = m_vertices[size_t(v)];
                if (info.done)
                    continue;
                // Samples of 100 and 120 give a mean of 110, and the two patches later shift by
                // +10 and -10 at this vertex. The first labelled patch to arrive here fixes the
                // mean for the others.
                cv::Vec3f sum(0, 0, 0);
                for (const auto& s : info.samples)
                    sum += cv::Vec3f(s.second[0], s.second[1], s.second[2]);
                if (!info.samples.empty())
                    info.mean = sum / float(info.samples.size());
                info.done = true;
            }
    }
}

// Gives each patch a small mesh with its own vertex numbering, to be rendered alone in
// correctColors, and the image rectangle that goes into the atlas.
void SeamlessMontageTextureMapper::buildPatchMeshes()
{
    const ntk::Mesh& mesh = *m_mesh;
    for (size_t index = 0; index < m_patches.size(); ++index) {
        Patch& p = m_patches[index];
        p.mesh.clear();
        p.localIndex.clear();
        for (int f : p.faces) {
            m_faces[size_t(f)].patch = int(index);
            ntk::Face local;
            for (int k = 0; k < 3; ++k) {
                const int v = mesh.faces[size_t(f)][k];
                // Looks the vertex up first, so that faces of the patch share it and an offset
                // stored at a vertex blends across all of them.
                auto it = p.localIndex.find(v);
                if (it == p.localIndex.end()) {
                    it = p.localIndex.emplace(v, int(p.mesh.vertices.size())).first;
                    p.mesh.vertices.push_back(mesh.vertices[size_t(v)]);
                }
                local[k] = it->second;
            }
            p.mesh.faces.push_back(local);
        }
        // Such a patch keeps its empty rectangle, by which packPatches passes it over.
        if (p.label < 0 || !m_usable[size_t(p.label)])
            continue;
        // The rectangle of the border's projections; a patch without border (a piece seen whole
        // by one keyframe) takes all of its vertices, so that its own pixels texture it.
        const std::set<int>& outline = p.borderVertices.empty() ? p.vertices : p.borderVertices;
        cv::Rect box;
        for (int v : outline) {
            const cv::Point3f q = m_poses[size_t(p.label)].projectToImage(mesh.vertices[size_t(v)]);
            const cv::Rect pixel(int(std::trunc(q.x)), int(std::trunc(q.y)), 1, 1);
            // The first pixel starts the box and later ones widen it. Columns 10 and 14 give x =
            // 10 and width 5, both ends included, before the margin is added on each side.
            box = box.area() == 0 ? pixel : (box | pixel);
        }
        p.rectangle = cv::Rect(box.x - kPatchMargin, box.y - kPatchMargin, box.width + 2 * kPatchMargin,
                               box.height + 2 * kPatchMargin);
    }
}

void SeamlessMontageTextureMapper::saveLabelDebugMesh()
{
    ntk::Mesh debug = *m_mesh;
    int highest = 0;
    // Starting at 0 keeps the palette request valid when no face has a label.
    for (const FaceInfo& f : m_faces)
        highest = std::max(highest, f.label);
    const std::vector<cv::Vec3b> palette = labelPalette(highest);
    debug.colors.assign(debug.vertices.size(), cv::Vec3b(0, 0, 0));
    // Vertices are shared, so at a label border the last face written decides the colour.
    for (size_t f = 0; f < debug.faces.size(); ++f)
        for (int k = 0; k < 3; ++k)
            debug.colors[size_t(debug.faces[f][k])] = m_faces[f].label < 0 ? cv::Vec3b(0, 0, 0) : palette[size_t(m_faces[f].label)];
    debug.saveToPlyFile("debug_colored.ply", false);
}

void SeamlessMontageTextureMapper::packPatches()
{
    // The three vectors run in parallel: entry j is cut from images[j] and belongs to patch
    // owner[j], since skipped patches make the numbering differ.
    std::vector<PackedPatch> packed;
    std::vector<cv::Mat3b> images;
    std::vector<size_t> owner;
    for (size_t i = 0; i < m_patches.size(); ++i) {
        const Patch& p = m_patches[i];
        if (p.label < 0 || p.rectangle.area() <= 0)
            continue;
        PackedPatch entry;
        entry.source = p.rectangle;
        // Widened before the multiplication, so that the area of a large rectangle does not
        // overflow an int.
        entry.sortArea = (long long)p.rectangle.width * p.rectangle.height;
        packed.push_back(entry);
        images.push_back(m_images[size_t(p.label)]);
        owner.push_back(i);
    }
    m_atlas = packPatchesDoubling(packed, images, kFirstAtlasSide);
    // The offset is added to a keyframe pixel to reach its atlas pixel, and it may be negative:
    // column 100 with offset -90 lands in column 10. This relies on the entries keeping their
    // places during packing.
    for (size_t j = 0; j < packed.size(); ++j)
        m_patches[owner[j]].offset = packed[j].offset;
    if (ntk::debugLevel > 1)
        ntk::saveImageUtf8("debug_packed_texture.png", m_atlas);
}

// Levels one patch at a time. The offsets at its seam vertices are interpolated to its other
// vertices, coded as vertex colours and rendered from the patch's keyframe, so the rasteriser
// spreads them over the triangles. The decoded offsets are then added to the atlas.
void SeamlessMontageTextureMapper::correctColors()
{
    const float background[4] = {1, 0, 0, 1};
    ntk::MeshRenderer renderer(m_columns, m_rows, 1.f, background);
    if (!renderer.isValid())
        throw ntk::exception("Could not texture: " + renderer.error().toStdString());
    const ntk::Mesh& mesh = *m_mesh;
    for (Patch& p : m_patches) {
        p.mesh.colors.assign(p.mesh.vertices.size(), cv::Vec3b(0, 0, 0));
        if (p.label < 0 || p.borderVertices.empty() || !m_usable[size_t(p.label)])
            continue;
        const int L = p.label;
        std::vector<int> seams;
        cv::Vec3f lo(std::numeric_limits<float>::max()), hi(std::numeric_limits<float>::lowest());
        for (int v : p.borderVertices) {
            const VertexInfo& info = m_vertices[size_t(v)];
            // A vertex with a single sample has no second keyframe to be matched with, so it is no
            // seam.
            if (info.samples.size() < 2)
                continue;
            const auto own = info.samples.find(L);
            const cv::Vec3b mine = own == info.samples.end() ? cv::Vec3b(0, 0, 0) : own->second;
            const cv::Vec3f offset = info.mean - cv::Vec3f(mine[0], mine[1], mine[2]);
            p.offsets[v] = offset;
            for (int c = 0; c < 3; ++c) {
                lo[c] = std::min(lo[c], offset[c]);
                hi[c] = std::max(hi[c], offset[c]);
            }
            seams.push_back(v);
        }
        // Without seams there is nothing to level, and the patch keeps its image colours.
        if (seams.empty())
            continue;
        // When all offsets of a channel are 0, this opens a range of 0.01 in place of an empty
        // one.
        for (int c = 0; c < 3; ++c)
            hi[c] = std::max(hi[c], kMinOffsetRange);
        std::vector<cv::Point3f> positions;
        std::vector<cv::Vec3f> seamOffsets;
        for (int b : seams) {
            positions.push_back(mesh.vertices[size_t(b)]);
            seamOffsets.push_back(p.offsets[b]);
        }
        for (int v : p.vertices) {
            cv::Vec3f offset;
            const auto stored = p.offsets.find(v);
            // Seam vertices keep their exact offset, so that the patches meeting there arrive at
            // the same mean.
            if (stored != p.offsets.end() && m_vertices[size_t(v)].samples.size() >= 2 && p.borderVertices.count(v)) {
                offset = stored->second;
            } else {
                offset = interpolatedOffset(mesh.vertices[size_t(v)], positions, seamOffsets);
                p.offsets[v] = offset;
            }
            cv::Vec3b& encoded = p.mesh.colors[size_t(p.localIndex[v])];
            // Maps lo..hi to 0..255: with lo = -10 and hi = 10, an offset of 0 becomes 127 and
            // decodes to about -0.04. When hi equals lo the code 0 avoids a division by zero and
            // decodes to lo, the one offset there is.
            for (int c = 0; c < 3; ++c)
                encoded[c] = hi[c] == lo[c] ? 0 : uchar(std::trunc(255.f * (offset[c] - lo[c]) / (hi[c] - lo[c])));
        }
        cv::Mat4b rendered(m_rows, m_columns, cv::Vec4b(0, 0, 0, 0));
        renderer.setMesh(p.mesh);
        renderer.setPose(m_poses[size_t(L)]);
        renderer.renderToImage(rendered, 16);
        cv::Mat1b covered = renderer.depthBuffer() > kMontageCoveredDepth;
        const auto inAtlas = [&](int row, int column) {
            return row >= 0 && column >= 0 && row < m_atlas.rows && column < m_atlas.cols;
        };
        for (int y = 0; y < m_rows; ++y)
            for (int x = 0; x < m_columns; ++x) {
                if (!covered(y, x) || !inAtlas(y + p.offset.y, x + p.offset.x))
                    continue;
                const cv::Vec4b& px = rendered(y, x);
                cv::Vec3b& atlas = m_atlas(y + p.offset.y, x + p.offset.x);
                // The channels are crossed because the mesh colours are RGB and the rendered image
                // is BGRA: what was stored in component 0 comes back in px[2].
                const float offsets[3] = {(hi[0] - lo[0]) * px[2] / 255.f + lo[0], (hi[1] - lo[1]) * px[1] / 255.f + lo[1],
                                          (hi[2] - lo[2]) * px[0] / 255.f + lo[2]};
                // Clamped before the conversion, since a sum outside 0..255 would not fit a uchar.
                for (int c = 0; c < 3; ++c)
                    atlas[c] = uchar(std::min(255.f, std::max(0.f, std::trunc(float(atlas[c]) + offsets[c]))));
            }
        // Stamps the common mean on the 3x3 pixels around each seam vertex, so the patches that
        // share it show the same colour there despite the rounding of the coded offsets.
        for (int v : seams) {
            const cv::Point3f q = m_poses[size_t(L)].projectToImage(mesh.vertices[size_t(v)]);
            const cv::Vec3f& mean = m_vertices[size_t(v)].mean;
            const cv::Vec3b stamp(cv::saturate_cast<uchar>(mean[0]), cv::saturate_cast<uchar>(mean[1]),
                                  cv::saturate_cast<uchar>(mean[2]));
            for (int j = -1; j <= 1; ++j)
                for (int i = -1; i <= 1; ++i) {
                    const int iy = int(std::trunc(float(j) + q.y)), ix = int(std::trunc(float(i) + q.x));
                    if (!inAtlas(iy + p.offset.y, ix + p.offset.x))
                        continue;
                    m_atlas(iy + p.offset.y, ix + p.offset.x) = stamp;
                    // Stamped pixels count as covered, so the bleeding starts from them and does
                    // not overwrite them.
                    if (iy >= 0 && ix >= 0 && iy < m_rows && ix < m_columns)
                        covered(iy, ix) = 255;
                }
        }
        // Bleed the levelled colours 5 pixels outwards, one ring per pass.
        cv::Mat1b ring;
        // An empty kernel means 3x3, so five iterations reach 5 pixels outwards, diagonals
        // included. The covered pixels are then removed, which leaves just the ring to fill.
        cv::dilate(covered, ring, cv::Mat(), cv::Point(-1, -1), kMontageBleedRing);
        ring.setTo(0, covered);
        bool changed = true;
        while (changed) {
            changed = false;
            // Neighbours are tested in a copy from before the pass. With the live mask a colour
            // could run across the whole ring in scan direction within one pass.
            const cv::Mat1b before = covered.clone();
            for (int y = 0; y < m_rows; ++y)
                for (int x = 0; x < m_columns; ++x) {
                    if (!ring(y, x))
                        continue;
                    bool filled = false;
                    const int around[4][2] = {{0, -1}, {-1, 0}, {1, 0}, {0, 1}};
                    // Later neighbours overwrite earlier ones, so of several covered ones the
                    // pixel below wins, then the right one. Diagonals are not looked at, so a
                    // pixel at an outer corner is filled in a later pass than its side neighbours.
                    for (const auto& d : around) {
                        const int nx = x + d[0], ny = y + d[1];
                        if (nx < 0 || ny < 0 || nx >= m_columns || ny >= m_rows || !before(ny, nx))
                            continue;
                        if (inAtlas(y + p.offset.y, x + p.offset.x) && inAtlas(ny + p.offset.y, nx + p.offset.x))
                            m_atlas(y + p.offset.y, x + p.offset.x) = m_atlas(ny + p.offset.y, nx + p.offset.x);
                        filled = true;
                    }
                    if (filled) {
                        ring(y, x) = 0;
                        covered(y, x) = 255;
                        // A pass that fills something shrinks the ring, so the loop ends, even if
                        // parts of the ring cannot be reached.
                        changed = true;
                    }
                }
        }
    }
}

// Projects each face corner with the pose of its own label and shifts it by its patch's offset,
// the same path by which the pixels entered the atlas. Coordinates are kept per face corner
// because a vertex on a seam lies in more than one patch.
void SeamlessMontageTextureMapper::computeUvMapping()
{
    ntk::Mesh& mesh = *m_mesh;
    // Faces without a label keep these fresh coordinates, and vertices without a textured face
    // keep the white below.
    mesh.faceTexcoords.assign(mesh.faces.size(), ntk::FaceTexcoords());
    mesh.colors.assign(mesh.vertices.size(), cv::Vec3b(255, 255, 255));
    mesh.texture = m_atlas;
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        const int w = m_faces[f].label;
        if (w < 0 || m_faces[f].patch < 0)
            continue;
        const cv::Point offset = m_patches[size_t(m_faces[f].patch)].offset;
        for (int k = 0; k < 3; ++k) {
            const int v = mesh.faces[f][k];
            const cv::Point3f q = m_poses[size_t(w)].projectToImage(mesh.vertices[size_t(v)]);
            const float x = q.x + float(offset.x), y = q.y + float(offset.y);
            if (!insideImage(cv::Point2f(x, y), m_atlas.cols, m_atlas.rows)) {
                mesh.colors[size_t(v)] = cv::Vec3b(255, 255, 255);
                mesh.faceTexcoords[f].u[k] = mesh.faceTexcoords[f].v[k] = 0;
                continue;
            }
            // The last face to visit a vertex sets its colour here; createVertexColors later
            // replaces it with an average.
            mesh.colors[size_t(v)] = swapToRgb(bilinearColorAt(m_atlas, y, x));
            // Coordinates are fractions of the atlas size: column 256 of 1024 gives 0.25. Row 0
            // has v = 0, without a vertical flip.
            mesh.faceTexcoords[f].u[k] = x / float(m_atlas.cols);
            mesh.faceTexcoords[f].v[k] = y / float(m_atlas.rows);
        }
    }
}

// Averages the atlas colour of a vertex over its face corners. A vertex with three faces in one
// patch and one in another weighs the first patch three times.
void SeamlessMontageTextureMapper::createVertexColors()
{
    ntk::Mesh result = *m_mesh;
    std::vector<cv::Vec3f> sums(result.vertices.size(), cv::Vec3f(0, 0, 0));
    std::vector<float> counts(result.vertices.size(), 0.f);
    for (size_t f = 0; f < result.faces.size(); ++f) {
        const int w = m_faces[f].label;
        if (w < 0 || m_faces[f].patch < 0)
            continue;
        const cv::Point offset = m_patches[size_t(m_faces[f].patch)].offset;
        for (int k = 0; k < 3; ++k) {
            const int v = result.faces[f][k];
            const cv::Point3f q = m_poses[size_t(w)].projectToImage(result.vertices[size_t(v)]);
            const float x = q.x + float(offset.x), y = q.y + float(offset.y);
            if (!insideImage(cv::Point2f(x, y), m_atlas.cols, m_atlas.rows))
                continue;
            const cv::Vec3b rgb = swapToRgb(bilinearColorAt(m_atlas, y, x));
            sums[size_t(v)] += cv::Vec3f(rgb[0], rgb[1], rgb[2]);
            counts[size_t(v)] += 1;
        }
    }
    for (size_t v = 0; v < result.vertices.size(); ++v) {
        // The counts are whole numbers, so this separates vertices without a sample from the rest
        // and keeps the division away from zero.
        if (counts[v] > 0.1f) {
            const cv::Vec3f mean = sums[v] / counts[v];
            result.colors[v] = cv::Vec3b(cv::saturate_cast<uchar>(mean[0]), cv::saturate_cast<uchar>(mean[1]),
                                         cv::saturate_cast<uchar>(mean[2]));
        } else {
            result.colors[v] = cv::Vec3b(255, 255, 255);
        }
    }
    if (ntk::debugLevel > 1)
        result.saveToPlyFile("debug_vertex_colored.ply", false);
    *m_mesh = result;
}

} // namespace marv
