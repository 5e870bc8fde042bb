/*
 * Textures a mesh from posed keyframes by giving each face one source view and building an atlas
 * from the resulting patches. The mesh is simplified first, then each face is scored in each
 * usable keyframe and labelled, and connected faces of one label become a patch with one camera. A
 * label of 0 or more is a keyframe index; a negative one marks faces without a keyframe, whose
 * patches get a computed camera. Patch pixels are the vertex colours of the mesh as it was before
 * simplification, drawn through that camera, and the same camera later yields the texture
 * coordinates. The steps hand over their results through the members, so they work only in the
 * order apply() gives them.
 */
#include "color_mean_texture_mapper.h"

#include <marv/color/seamless_montage_texture_mapper.h>
#include <marv/color/texture_atlas_packer.h>
#include <marv/mesh/mesh_quadric_decimator.h>
#include <marv/mesh/mesh_renderer.h>

#include <ntk/geometry/bounding_box.h>
#include <ntk/hub/hub_functions.h>
#include <ntk/image/image_codec.h>
#include <ntk/mesh/mesh_face_patch.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/time.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <deque>

namespace marv {

namespace {

// In floating point this cosine is a tiny positive number rather than zero, so a normal exactly
// perpendicular to the view is rejected as well.
const float kFacingThreshold = float(std::cos(M_PI / 2));
const float kSteepCosine = float(std::cos(M_PI / 3));
// About 0.342, the cosine of 70 degrees: a face joins a disc only if its normal lies within that
// angle of the seed's.
const float kDiscLimit = float(std::cos(1.2217304763960306));
constexpr float kCoveredDepth = 1e-5f;
constexpr float kDepthTolerance = 0.01f;
constexpr int kCloseSteps = 2;
constexpr int kVisibilityErosions = 7;
// Wider than kBleedRing, so the colour spread around a patch has room inside its image.
constexpr int kMargin = 10;
constexpr int kBleedRing = 5;
constexpr float kAcceptableCost = 0.5f;
constexpr float kMinViewpointDistance = 0.5f;
constexpr float kViewpointMargin = 1.1f;

// The smallest rectangle holding `box` and the pixel; an empty box becomes the pixel.
void includePixel(cv::Rect& box, const cv::Point& pixel)
{
    // The union with a default rectangle must not be relied on, as it could stretch the box to the
    // origin, hence the test for an empty box. Example: box (3, 4, 1, 1) and pixel (6, 4) give (3,
    // 4, 4, 1).
    const cv::Rect one(pixel.x, pixel.y, 1, 1);
    box = box.area() == 0 ? one : (box | one);
}

// Scores in a node are costs, so lower is better. Negative labels and labels beyond the cost table
// are refused before the table is read.
bool acceptable(const MrfNode& node, int label)
{
    return label >= 0 && size_t(label) < node.cost.size() && node.cost[size_t(label)].visible
           && node.cost[size_t(label)].score < kAcceptableCost;
}

} // namespace

ColorMeanTextureMapper::ColorMeanTextureMapper() = default;

ColorMeanTextureMapper::~ColorMeanTextureMapper() = default;

void ColorMeanTextureMapper::apply(const std::vector<FrameWithPose>& keyframes, ntk::Mesh& mesh)
{
    if (keyframes.empty())
        return;
    m_usable = selectUsableKeyframes(keyframes);
    if (m_usable.count == 0) {
        ntk_log_warning("No usable keyframe: the mesh is not textured.");
        return;
    }
    // Borrowed pointers: the steps below reach the caller's objects through them, and the mesh is
    // edited in place.
    m_keyframes = &keyframes;
    m_mesh = &mesh;
    m_rows = m_usable.imageSize.height;
    m_columns = m_usable.imageSize.width;
    ntk::StepTimer timer(" -- texture mapping ", 1);
    // The export passes its own face count as the target unless it asks for fewer faces: the
    // mesh is then textured whole, and the status does not claim a decimation.
    const int target = getParameter("mesh_decimator_target_num_faces", kDefaultTargetFaces).toInt();
    ntk::hub::setStatusAndProgress(MeshQuadricDecimator::decimates(target, mesh.faces.size())
                                       ? "Decimating mesh..."
                                       : "Preparing the mesh for its texture...",
                                   0.15);
    prepare();
    timer.markStep(" -- preparation ");
    computeVisibility();
    timer.markStep(" -- visibility computed ");
    ntk::hub::setStatusAndProgress("Computing texture... (can take a long time)", 0.3);
    timer.markStep(" -- compute high res mesh ");
    // With fewer than two keyframes refineLabels() returns at once and the labels chosen here
    // stand.
    selectBestViews(m_faces);
    timer.markStep(" -- computed initial association ");
    refineLabels();
    // The region steps that follow group faces through the mesh, not through m_faces, so the
    // labels have to be copied over first.
    mesh.faceLabels.resize(m_faces.size());
    for (size_t f = 0; f < m_faces.size(); ++f)
        mesh.faceLabels[f] = m_faces[f].label;
    timer.markStep(" -- refine with MRF ");
    splitInvisibleRegions();
    timer.markStep(" -- split invisible patches to disc ");
    extractPatches();
    timer.markStep(" -- extract patches ");
    // Any usable pose will do, because virtualViewpoint() keeps its intrinsics and resets its
    // transform. The search needs at least one true entry, hence the early return on a zero count.
    const ntk::Pose3D& intrinsics = m_usable.poses[size_t(std::find(m_usable.usable.begin(), m_usable.usable.end(), true) - m_usable.usable.begin())];
    for (Patch& p : m_patches)
        if (p.label < 0)
            p.camera = virtualViewpoint(mesh, p.vertices, intrinsics, m_columns, m_rows);
    timer.markStep(" -- generate viewpoints for invisible patches ");
    buildHighResPatchMeshes();
    timer.markStep(" -- build high res patch meshes ");
    bakePatchImages();
    timer.markStep(" -- reproject mesh to frames ");
    if (ntk::debugLevel > 1)
        saveLabelDebugMesh();
    packPatches();
    timer.markStep(" -- pack patches to texture");
    computeUvMapping();
    timer.markStep(" -- computed uv mapping ");
    cv::medianBlur(mesh.texture, mesh.texture, 3);
    // Texture coordinates are fractions of the atlas side and the atlas is square, so shrinking it
    // here leaves them valid.
    if (mesh.texture.cols > kMaxAtlasSide) {
        cv::Mat3b smaller;
        cv::resize(mesh.texture, smaller, cv::Size(kMaxAtlasSide, kMaxAtlasSide), 0, 0, cv::INTER_CUBIC);
        mesh.texture = smaller;
    }
    mesh.colors.assign(mesh.vertices.size(), cv::Vec3b(255, 255, 255));
    timer.markStep(" -- create vertex colored ");
    timer.markStep(" -- saved to file ");
}

// Cleans the mesh, keeps a full copy and simplifies the original. The copy is taken after the
// cleaning and before the decimation, because m_sourceFaces holds face indices into it; changing
// the faces of m_highRes later would break that link.
void ColorMeanTextureMapper::prepare()
{
    ntk::Mesh& mesh = *m_mesh;
    mesh.removeNanVertices();
    mesh.removeDegenerateFaces();
    mesh.removeNonManifoldFaces();
    m_highRes = mesh;
    MeshQuadricDecimator decimator;
    decimator.setParameter("mesh_decimator_target_num_faces", getParameter("mesh_decimator_target_num_faces", kDefaultTargetFaces).toInt());
    decimator.refine(mesh);
    decimator.sourceFacesOfVertices(m_sourceFaces);
    // Gives each simplified vertex an entry, if only an empty one, so later lookups by vertex
    // index stay in range.
    m_sourceFaces.resize(mesh.vertices.size());
    mesh.computeFaceNormals();
    mesh.computeVertexNormals();
    mesh.colors.assign(mesh.vertices.size(), cv::Vec3b(255, 255, 255));
    mesh.faceTexcoords.resize(mesh.faces.size());
    mesh.faceLabels.assign(mesh.faces.size(), -1);
    mesh.computeVertexFaces();
    mesh.computeFaceNeighbors();
    m_faces.assign(mesh.faces.size(), FaceInfo());
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        // Sized for all keyframes, including unusable ones, so that the position in this table is
        // also the label.
        m_faces[f].views.assign(m_keyframes->size(), ViewScore());
        const cv::Point3f n = mesh.faceNormal(int(f));
        const float length = float(cv::norm(n));
        // A zero normal is kept as it is; dividing by its length would yield NaN.
        m_faces[f].normal = length > 0 ? n / length : n;
        m_faces[f].neighbours = mesh.faceNeighbors[f];
    }
}

// Draws the simplified mesh from each usable keyframe and compares each face corner's own depth
// with the drawn one. A face counts as seen only if all three corners pass and faceScore() accepts
// it; otherwise its entry keeps its default values. Throws when the renderer cannot be set up.
void ColorMeanTextureMapper::computeVisibility()
{
    const ntk::Mesh& mesh = *m_mesh;
    const float background[4] = {1, 0, 0, 1};
    ntk::MeshRenderer renderer(m_columns, m_rows, 1.f, background);
    if (!renderer.isValid())
        throw ntk::exception("Could not texture: " + renderer.error().toStdString());
    renderer.setMesh(mesh);
    for (size_t k = 0; k < m_keyframes->size(); ++k) {
        if (!m_usable.usable[k])
            continue;
        const ntk::Pose3D& camera = m_usable.poses[k];
        const cv::Vec3f d = cameraViewingDirection(camera);
        cv::Mat4b rendered(m_rows, m_columns, cv::Vec4b(0, 0, 0, 0));
        renderer.setPose(camera);
        renderer.renderToImage(rendered, 0);
        const cv::Mat1f depth = renderer.depthBuffer().clone();
        const cv::Mat1b mask = coveredSurfaceMask(depth, kCloseSteps, kVisibilityErosions - kCloseSteps);
        for (size_t f = 0; f < mesh.faces.size(); ++f) {
            cv::Point2f corner[3];
            float minCos = 1;
            bool seen = true;
            for (int c = 0; c < 3 && seen; ++c) {
                const int v = mesh.faces[f][c];
                const cv::Point3f p = camera.projectToImage(mesh.vertices[size_t(v)]);
                const cv::Point3f& n = mesh.normals[size_t(v)];
                // Cosine between the vertex normal and the direction back to the camera: 1 when
                // seen head-on, negative when turned away.
                const float facing = -(n.x * d[0] + n.y * d[1] + n.z * d[2]);
                seen = cornerSeen(p, facing, depth, mask);
                minCos = std::min(minCos, facing);
                corner[c] = cv::Point2f(p.x, p.y);
            }
            // The corner loop stops at the first hidden corner and leaves the others unset, so the
            // score may be computed only when all were seen.
            const float score = seen ? faceScore(corner, minCos) : -1.f;
            if (score < 0)
                continue;
            m_faces[f].views[k].score = score;
            m_faces[f].views[k].visible = true;
        }
    }
}

bool ColorMeanTextureMapper::cornerSeen(const cv::Point3f& p, float facing, const cv::Mat1f& depth, const cv::Mat1b& mask)
{
    // Conversion to int drops the fraction towards zero, so x = -0.4 lands in column 0 and is
    // accepted, while x = -1 is not. The range tests come before the mask and depth reads, which
    // would otherwise leave the image.
    const int i = int(p.x), j = int(p.y);
    return p.x > -1 && p.y > -1 && i >= 0 && j >= 0 && i < depth.cols && j < depth.rows && mask(j, i) != 0
           && std::abs(p.z - depth(j, i)) <= kDepthTolerance && facing >= kFacingThreshold;
}

// The score is the projected area in pixels. Corners (0, 0), (8, 0), (0, 0.5) give area 2, base 8
// and height 0.5: with a smallest cosine of 0.4 the face is refused, with 0.6 it scores 2. Only
// the first edge serves as base. A face of zero area seen frontally scores 0, which the caller
// still counts as visible.
float ColorMeanTextureMapper::faceScore(const cv::Point2f corner[3], float minFacing)
{
    const float area = std::abs((corner[1].x - corner[0].x) * (corner[2].y - corner[0].y)
                                - (corner[2].x - corner[0].x) * (corner[1].y - corner[0].y)) / 2;
    const float base = float(cv::norm(corner[1] - corner[0]));
    const float height = base > 0 ? 2 * area / base : 0.f;
    if ((base < 1 || height < 1) && minFacing < kSteepCosine)
        return -1.f; // a sliver seen obliquely
    return area;
}

void ColorMeanTextureMapper::refineLabels()
{
    if (m_keyframes->size() < 2)
        return;
    normalizeScores(m_faces);
    computeMRFNodes(m_faces, m_nodes, m_faceToNode);
    smoothNodeLabels(m_nodes);
    // Faces without a node keep the label they had.
    for (size_t f = 0; f < m_faces.size(); ++f)
        if (m_faceToNode[f] >= 0)
            m_faces[f].label = m_nodes[size_t(m_faceToNode[f])].label;
}

// Majority vote over the node graph, driven by a queue. It starts with the nodes that have a
// neighbour whose different label would be acceptable to them.
void ColorMeanTextureMapper::smoothNodeLabels(std::vector<MrfNode>& nodes)
{
    std::deque<int> queue;
    std::set<int> queued;
    for (size_t i = 0; i < nodes.size(); ++i)
        for (const auto& neighbour : nodes[i].neighbours)
            if (nodes[size_t(neighbour.first)].label != nodes[i].label && acceptable(nodes[i], nodes[size_t(neighbour.first)].label)) {
                queue.push_back(int(i));
                queued.insert(int(i));
                break;
            }
    // Counts the nodes handled since the last label change. Handled nodes put their neighbours
    // back in the queue even when nothing changed, so the queue need not run dry; the loop ends
    // once this count reaches about twice the queue's length. With 10 nodes waiting, it stops at
    // 20.
    int count = 0;
    while (!queue.empty() && int(queue.size()) > count / 2) {
        const int e = queue.front();
        queue.pop_front();
        queued.erase(e);
        MrfNode& node = nodes[size_t(e)];
        std::map<int, int> votes;
        // The node's own label gets one vote even if it is not acceptable, so a single dissenting
        // neighbour cannot change it.
        votes[node.label] = 1;
        for (const auto& neighbour : node.neighbours) {
            const int label = nodes[size_t(neighbour.first)].label;
            if (acceptable(node, label))
                ++votes[label];
        }
        int best = node.label, bestVotes = -1;
        for (const auto& vote : votes)
            if (vote.second > bestVotes) {
                best = vote.first;
                bestVotes = vote.second;
            }
        // A tie keeps the current label. With label 3 and neighbours 1, 1, 3 the votes are 2 to 2
        // and nothing changes; a third neighbour with label 1 makes it 3 to 2 and the node
        // switches. Between other labels with equal votes the lowest wins, as the map is walked in
        // ascending order.
        if (votes[node.label] < votes[best]) {
            node.label = best;
            count = 0;
        }
        for (const auto& neighbour : node.neighbours)
            if (queued.insert(neighbour.first).second)
                queue.push_back(neighbour.first);
        ++count;
    }
}

// Grows discs from seed faces, taking the lowest remaining index each time. A later disc may take
// over a face from an earlier one if its axis fits at least as well: a face 50 degrees from the
// first axis (0.64) and 30 from the second (0.87) moves to the second. Each round removes at least
// its seed from the remaining set, so the outer loop ends.
void ColorMeanTextureMapper::splitIntoDiscs(const std::vector<int>& regionFaces, std::vector<int>& labels, int& counter,
                                            int step, const std::vector<cv::Point3f>& normals,
                                            const std::vector<std::vector<int>>& neighbours)
{
    std::set<int> remaining(regionFaces.begin(), regionFaces.end());
    std::map<int, float> best;
    while (!remaining.empty()) {
        const int seed = *remaining.begin();
        remaining.erase(remaining.begin());
        const cv::Point3f axis = normals[size_t(seed)];
        labels[size_t(seed)] = counter;
        best[seed] = 1.f;
        std::set<int> visited{seed};
        std::deque<int> queue(neighbours[size_t(seed)].begin(), neighbours[size_t(seed)].end());
        while (!queue.empty()) {
            const int t = queue.front();
            queue.pop_front();
            if (!visited.insert(t).second)
                continue;
            const float a = normals[size_t(t)].dot(axis);
            if (a < kDiscLimit)
                continue;
            // Not in the remaining set means either claimed already or outside the region. Faces
            // outside have no entry in the best table and are skipped, so growth never leaves the
            // region.
            if (remaining.erase(t) == 0) {
                const auto previous = best.find(t);
                if (previous == best.end() || !(previous->second <= a))
                    continue;
            }
            labels[size_t(t)] = counter;
            best[t] = a;
            queue.insert(queue.end(), neighbours[size_t(t)].begin(), neighbours[size_t(t)].end());
        }
        // The counter is passed by reference and keeps running across calls, so discs of different
        // regions get different labels.
        counter += step;
    }
}

void ColorMeanTextureMapper::splitInvisibleRegions()
{
    ntk::Mesh& mesh = *m_mesh;
    std::vector<ntk::MeshFacePatch> regions;
    mesh.connectedFaceComponents(regions);
    // Starts at -2 and counts down, which leaves -1, the initial face label, unused by discs.
    int counter = -2;
    for (const ntk::MeshFacePatch& region : regions) {
        if (region.label >= 0)
            continue;
        // The region list is complete before the first label changes, so relabelling does not
        // disturb the loop. The new labels are then mirrored into m_faces.
        splitIntoDiscs(region.faces, mesh.faceLabels, counter, -1, mesh.faceNormals, mesh.faceNeighbors);
        for (int f : region.faces)
            m_faces[size_t(f)].label = mesh.faceLabels[size_t(f)];
    }
}

void ColorMeanTextureMapper::extractPatches()
{
    std::vector<ntk::MeshFacePatch> regions;
    m_mesh->connectedFaceComponents(regions);
    m_patches.clear();
    for (const ntk::MeshFacePatch& r : regions) {
        Patch p;
        p.label = r.label;
        p.faces = r.faces;
        p.borderFaces = r.borderFaces;
        p.outsideFaces = r.neighborFaces;
        p.vertices = r.vertices;
        p.borderVertices = r.borderVertices;
        p.outsideVertices = r.neighborVertices;
        // Other patches get their camera from apply(), which must happen before their meshes are
        // projected.
        if (p.label >= 0)
            p.camera = m_usable.poses[size_t(p.label)];
        m_patches.push_back(std::move(p));
    }
}

// Places a camera in front of a patch that has no keyframe: it turns the mean normal onto the z
// axis, bounds the patch in that orientation and backs away from the box's centre until the box
// fits the image.
ntk::Pose3D ColorMeanTextureMapper::virtualViewpoint(const ntk::Mesh& mesh, const std::set<int>& vertices,
                                                     const ntk::Pose3D& intrinsics, int columns, int rows)
{
    cv::Point3f n(0, 0, 0);
    for (int v : vertices)
        n += mesh.normals[size_t(v)];
    n *= 1.f / float(vertices.size());
    n *= float(1.0 / std::sqrt(double(n.dot(n))));
    // Normals that cancel out, or an empty vertex set, make the scaling produce NaN; the z axis
    // then stands in.
    if (std::isnan(n.x))
        n = cv::Point3f(0, 0, 1);
    const cv::Vec3f r = ntk::rotationVectorBetween(cv::Vec3f(n.x, n.y, n.z), cv::Vec3f(0, 0, 1));
    ntk::Pose3D orientation;
    if (cv::norm(r) > 1e-5)
        orientation.applyTransformBeforeRodrigues(cv::Vec3f(0, 0, 0), r);
    ntk::Box3f box;
    for (int v : vertices)
        box.extend(orientation.transformToCamera(mesh.vertices[size_t(v)]));
    const cv::Point3f centre(box.x + box.width * 0.5f, box.y + box.height * 0.5f, box.z + box.depth * 0.5f);
    ntk::Pose3D camera = intrinsics;
    camera.resetCameraTransform();
    camera.applyPoseBefore(orientation);
    camera.applyTransformBefore(cv::Vec3f(-centre.x, -centre.y, -centre.z), cv::Vec3f(0, 0, 0));
    // Distance at which the box's width just fills the image; the next line does the same for its
    // height. A box 0.4 by 0.6 with focal lengths of 500 and a 640 by 480 image needs 0.3125 and
    // 0.625.
    const float w = float(box.width * camera.focalX()) / float(columns);
    const float h = float(box.height * camera.focalY()) / float(rows);
    const float D = h > w ? h : w;
    // Distances are measured from the box's centre, so half its depth is added to keep the near
    // side in view. With depth 0.2 and D = 0.625 this gives (0.1 + 0.625) * 1.1 = 0.7975. Tiny
    // patches are held at the minimum distance.
    float z = (box.depth * 0.5f + D) * kViewpointMargin;
    if (z <= kMinViewpointDistance)
        z = kMinViewpointDistance;
    camera.applyTransformBefore(cv::Vec3f(0, 0, -z), cv::Vec3f(0, 0, 0));
    return camera;
}

void ColorMeanTextureMapper::buildHighResPatchMeshes()
{
    const ntk::Mesh& mesh = *m_mesh;
    // Copies one high-resolution face into a patch mesh and renumbers its vertices. Several
    // simplified vertices can list the same face, so the face map admits it once; the vertex map
    // lets neighbouring faces share vertices.
    const auto addFace = [&](Patch& p, ntk::Mesh& target, int g) {
        if (p.faceMap.count(g))
            return;
        ntk::Face local;
        for (int c = 0; c < 3; ++c) {
            const int w = m_highRes.faces[size_t(g)][c];
            auto it = p.vertexMap.find(w);
            if (it == p.vertexMap.end()) {
                it = p.vertexMap.emplace(w, int(target.vertices.size())).first;
                target.vertices.push_back(m_highRes.vertices[size_t(w)]);
                target.colors.push_back(m_highRes.hasColors() ? m_highRes.colors[size_t(w)] : cv::Vec3b(255, 255, 255));
            }
            local[c] = it->second;
        }
        p.faceMap[g] = int(target.faces.size());
        target.faces.push_back(local);
    };
    for (size_t pi = 0; pi < m_patches.size(); ++pi) {
        Patch& p = m_patches[pi];
        p.mesh.clear();
        p.vertexMap.clear();
        p.faceMap.clear();
        for (int f : p.faces)
            m_faces[size_t(f)].patch = int(pi);
        for (int v : p.vertices)
            for (int g : m_sourceFaces[size_t(v)])
                addFace(p, p.mesh, g);
        cv::Rect box;
        for (int v : p.vertices) {
            const cv::Point3f q = p.camera.projectToImage(mesh.vertices[size_t(v)]);
            includePixel(box, cv::Point(int(q.x), int(q.y)));
        }
        p.projectedBox = box;
        // The rectangle may reach beyond the frame or have a negative corner; baking reads only
        // the part inside. A 30 by 20 box at (100, 50) becomes 50 by 40 at (90, 40).
        p.sourceRect = cv::Rect(box.x - kMargin, box.y - kMargin, box.width + 2 * kMargin, box.height + 2 * kMargin);
        // The copy continues with the same two maps, so new local indices follow on from those of
        // p.mesh. From here on the maps may name vertices and faces that exist only in the
        // extended mesh, and nothing may be added to p.mesh any more.
        p.extendedMesh = p.mesh;
        for (int v : p.outsideVertices)
            for (int g : m_sourceFaces[size_t(v)])
                addFace(p, p.extendedMesh, g);
    }
}

// Spreads colour outwards from the covered pixels, up to five pixels in each direction, so that
// filtering at a patch's edge does not pick up the black background. On return the mask also
// includes the filled pixels, marked 1 instead of 255.
void ColorMeanTextureMapper::bleed(cv::Mat3b& image, cv::Mat1b& mask)
{
    cv::Mat1b ring;
    cv::dilate(mask, ring, cv::Mat(), cv::Point(-1, -1), kBleedRing);
    ring.setTo(0, mask);
    cv::Mat1b valid = mask.clone();
    bool changed = true;
    while (changed) {
        changed = false;
        // Each pass reads only pixels that were valid when it began, so the result does not depend
        // on the scan order.
        const cv::Mat1b before = valid.clone();
        for (int i = 0; i < image.rows; ++i)
            for (int j = 0; j < image.cols; ++j) {
                if (!ring(i, j))
                    continue;
                cv::Vec3i sum(0, 0, 0);
                int count = 0, diagonal = 0;
                for (int di = -1; di <= 1; ++di)
                    for (int dj = -1; dj <= 1; ++dj) {
                        const int y = i + di, x = j + dj;
                        if ((di == 0 && dj == 0) || y < 0 || x < 0 || y >= image.rows || x >= image.cols || !before(y, x))
                            continue;
                        sum += cv::Vec3i(image(y, x)[0], image(y, x)[1], image(y, x)[2]);
                        ++count;
                        diagonal += di != 0 && dj != 0;
                    }
                // At least one valid neighbour must share an edge with the pixel; one touched only
                // at its corners waits for a later pass. Valid neighbours of 90, 100 and 110, two
                // of them diagonal, give 100.
                if (count > 0 && count > diagonal) {
                    for (int c = 0; c < 3; ++c)
                        image(i, j)[c] = cv::saturate_cast<uchar>(double(sum[c]) / count);
                    ring(i, j) = 0;
                    valid(i, j) = 1;
                    changed = true;
                }
            }
    }
    mask = valid;
}

// Draws each patch's extended mesh through its camera and cuts out the source rectangle. The
// neighbouring faces in that mesh fill the margin with real surface where they can, and bleed()
// continues from there.
void ColorMeanTextureMapper::bakePatchImages()
{
    m_mesh->texture = cv::Mat3b();
    m_mesh->texcoords.clear();
    const float background[4] = {0, 0, 0, 1};
    ntk::MeshRenderer renderer(m_columns, m_rows, 1.f, background);
    if (!renderer.isValid())
        throw ntk::exception("Could not texture: " + renderer.error().toStdString());
    for (Patch& p : m_patches) {
        renderer.setMesh(p.extendedMesh);
        renderer.setPose(p.camera);
        cv::Mat4b color(m_rows, m_columns, cv::Vec4b(0, 0, 0, 0));
        renderer.setRegionOfInterest(p.sourceRect);
        renderer.renderToImage(color, ntk::MeshRenderer::OutlineFacesFlag);
        const cv::Rect inside = p.sourceRect & cv::Rect(0, 0, m_columns, m_rows);
        cv::Mat1b mask(p.sourceRect.height, p.sourceRect.width, uchar(0));
        p.image.create(p.sourceRect.height, p.sourceRect.width);
        p.image.setTo(cv::Vec3b(0, 0, 0));
        const cv::Mat1f& depth = renderer.depthBuffer();
        for (int y = inside.y; y < inside.y + inside.height; ++y)
            for (int x = inside.x; x < inside.x + inside.width; ++x) {
                // Coverage is judged by depth, since a black surface has the same colour as the
                // background.
                if (!(depth(y, x) > kCoveredDepth))
                    continue;
                const int i = y - p.sourceRect.y, j = x - p.sourceRect.x;
                mask(i, j) = 255;
                p.image(i, j) = cv::Vec3b(color(y, x)[0], color(y, x)[1], color(y, x)[2]);
            }
        bleed(p.image, mask);
    }
}

// Paints each vertex with its face's label colour, black for negative labels; a vertex shared by
// several faces keeps the colour of the last one.
void ColorMeanTextureMapper::saveLabelDebugMesh()
{
    ntk::Mesh debug = *m_mesh;
    int highest = 0;
    for (int l : debug.faceLabels)
        highest = std::max(highest, l);
    const std::vector<cv::Vec3b> palette = SeamlessMontageTextureMapper::labelPalette(highest);
    debug.colors.assign(debug.vertices.size(), cv::Vec3b(0, 0, 0));
    for (size_t f = 0; f < debug.faces.size(); ++f)
        for (int c = 0; c < 3; ++c)
            debug.colors[size_t(debug.faces[f][c])] = debug.faceLabels[f] < 0 ? cv::Vec3b(0, 0, 0) : palette[size_t(debug.faceLabels[f])];
    if (ntk::debugLevel > 2)
        debug.saveToPlyFile("debug_colored.ply", false);
}

void ColorMeanTextureMapper::packPatches()
{
    std::vector<PackedPatch> packed(m_patches.size());
    for (size_t i = 0; i < m_patches.size(); ++i) {
        packed[i].source = cv::Rect(0, 0, m_patches[i].image.cols, m_patches[i].image.rows);
        // Widened before the multiplication so that large boxes do not overflow int. The margin is
        // left out of the area.
        packed[i].sortArea = (long long)m_patches[i].projectedBox.width * m_patches[i].projectedBox.height;
    }
    const int side = packPatchesGrowing(packed);
    m_atlas.create(side, side);
    m_atlas.setTo(cv::Vec3b(0, 0, 0));
    for (size_t i = 0; i < m_patches.size(); ++i) {
        Patch& p = m_patches[i];
        p.atlasPosition = packed[i].offset; // the source rectangle starts at (0, 0)
        // Turns a position in the camera's image into one in the atlas. With the source corner at
        // (90, 40) and the patch placed at (200, 0) the offset is (110, -40), so a vertex
        // projected to (105, 55) lies at (215, 15).
        p.uvOffset = p.atlasPosition - p.sourceRect.tl();
        if (p.image.empty())
            continue;
        p.image.copyTo(m_atlas(cv::Rect(p.atlasPosition, p.image.size())));
        cv::rectangle(m_atlas, cv::Rect(p.atlasPosition, p.image.size()), cv::Scalar(255, 0, 0), 1, cv::LINE_8);
    }
    if (ntk::debugLevel > 2)
        ntk::saveImageUtf8("debug_packed_texture.png", m_atlas);
}

// Projects the simplified vertices with the camera that drew their patch, which is what makes
// coordinates and pixels agree. In an atlas of side 1000, position (215, 15) becomes u = 0.215, v
// = 0.015, with v growing downwards. Corners outside the atlas and faces without a patch get (0,
// 0).
void ColorMeanTextureMapper::computeUvMapping()
{
    ntk::Mesh& mesh = *m_mesh;
    mesh.faceTexcoords.resize(mesh.faces.size());
    // Shares the pixels with m_atlas rather than copying them.
    mesh.texture = m_atlas;
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        const int patch = m_faces[f].patch;
        for (int c = 0; c < 3; ++c) {
            float u = 0, v = 0;
            if (patch >= 0) {
                const Patch& p = m_patches[size_t(patch)];
                const cv::Point3f q = p.camera.projectToImage(mesh.vertices[size_t(mesh.faces[f][c])]);
                const float x = q.x + float(p.uvOffset.x), y = q.y + float(p.uvOffset.y);
                const float tx = std::trunc(x), ty = std::trunc(y);
                if (tx >= 0 && ty >= 0 && tx < m_atlas.cols && ty < m_atlas.rows) {
                    u = x / float(m_atlas.cols);
                    v = y / float(m_atlas.rows);
                }
            }
            mesh.faceTexcoords[f].u[c] = u;
            mesh.faceTexcoords[f].v[c] = v;
        }
    }
}

} // namespace marv
