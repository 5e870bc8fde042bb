/*
 * Refines each keyframe's camera pose until the keyframes agree on the mesh's brightness, then
 * blends their colours into the vertices and labels the faces. ColorMapOptimizerState::run drives
 * this: it measures visibility, draws sample vertices, refines if there are several keyframes,
 * then measures visibility again and colours. A refinement round projects the samples, averages
 * their brightness and moves the poses, each step reading arrays the earlier ones left in the
 * state. Parallel tasks are split by keyframe or by sample so that each writes only its own
 * entries.
 */
#include "color_map_optimizer.h"

#include <marv/color/color_map_kernels.h>
#include <marv/mesh/mesh_renderer.h>

#include <ntk/geometry/pose_3d.h>
#include <ntk/hub/hub_functions.h>
#include <ntk/mesh/mesh.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/random15.h>

#include <opencv2/imgproc.hpp>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>
#include <Eigen/Cholesky>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace marv {

namespace {

constexpr float kSamplesPerView = 8000.f;
constexpr float kMinVisibility = 1e-5f;
constexpr float kMinWeight = 1e-7f;
constexpr float kMinColorChange = 0.02f;
// Share of the samples, those with the smallest colour changes, that counts towards the stopping
// test.
constexpr double kTrimmedShare = 0.97;
constexpr float kFaceModeWeight = 10.f;
constexpr int kOptimizationErosion = 2;
constexpr int kFinalErosion = 3;
constexpr int kDistanceWindow = 5;
// cos(pi / 2) in double, rounded to float: faces seen edge-on or from behind weigh nothing.
const float kFacingThreshold = float(std::cos(M_PI / 2));

// Transposes the rotation instead of inverting the matrix, which is right only while the upper 3x3
// block is a pure rotation; optimizePose restores that property after each step it takes.
Eigen::Matrix4d rigidInverse(const Eigen::Matrix4d& m)
{
    Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
    inverse.topLeftCorner<3, 3>() = m.topLeftCorner<3, 3>().transpose();
    inverse.topRightCorner<3, 1>() = -m.topLeftCorner<3, 3>().transpose() * m.topRightCorner<3, 1>();
    return inverse;
}

// The poses map world to camera, so the camera's place in the world is the translation of the
// inverse.
Eigen::Vector3f cameraCentre(const Eigen::Matrix4d& pose)
{
    return rigidInverse(pose).topRightCorner<3, 1>().cast<float>();
}

Eigen::Vector3f position(const ntk::Mesh& mesh, int v)
{
    const cv::Point3f& p = mesh.vertices[size_t(v)];
    return Eigen::Vector3f(p.x, p.y, p.z);
}

// Needs a mesh with one normal per vertex.
Eigen::Vector3f normal(const ntk::Mesh& mesh, int v)
{
    const cv::Point3f& n = mesh.normals[size_t(v)];
    return Eigen::Vector3f(n.x, n.y, n.z);
}

// View weight of a vertex seen from `centre`: cos^power / distance, 0 edge-on, behind or NaN.
float viewWeight(const Eigen::Vector3f& centre, const Eigen::Vector3f& x, const Eigen::Vector3f& n, float power)
{
    // With power 1, a unit normal facing the camera at distance 2 weighs 0.5, and one turned 60
    // degrees away weighs 0.25. The dot product is a cosine only for normals of length 1.
    const Eigen::Vector3f d = centre - x;
    const float length = d.norm();
    const float cosine = d.dot(n) / length;
    // Negated so that the NaN of a vertex lying exactly at the camera centre also gives 0.
    if (!(cosine >= kFacingThreshold))
        return 0.f;
    return (power == 1.f ? cosine : std::pow(cosine, power)) / length;
}

// The offscreen renderer of the run's input mesh at half the keyframe size.
class RendererDepthSource : public DepthMapSource
{
public:
    RendererDepthSource(int width, int height, const ntk::Mesh& mesh)
    {
        const float background[4] = {1, 0, 0, 1};
        m_renderer.reset(new ntk::MeshRenderer(width, height, 1.f, background));
        if (!m_renderer->isValid())
            throw ntk::exception("Could not colorize: " + m_renderer->error().toStdString());
        m_renderer->setMesh(mesh);
        m_image.create(height, width);
    }
    ~RendererDepthSource() override
    {
        checkGlError(false);
        m_renderer.reset();
    }

    void render(const Eigen::Matrix4d& pose, const CameraIntrinsics& k, ImageGrid& depth) override
    {
        // The toolkit camera looks along -z with y up: its transform is diag(1, -1, -1, 1) * pose.
        cv::Mat transform(4, 4, CV_64F);
        // Rows 1 and 2 change sign, so a point at (1, 2, 3) in the optimiser's camera frame lies
        // at (1, -2, -3) in the toolkit's.
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                transform.at<double>(r, c) = (r == 1 || r == 2) ? -pose(r, c) : pose(r, c);
        ntk::Pose3D camera;
        camera.setCameraParameters(k.fx, k.fy, k.cx, k.cy);
        camera.setCameraTransformFromMat(transform);
        m_renderer->setPose(camera);
        // The colour image is not read afterwards; the depth buffer filled by the same draw is the
        // result.
        m_renderer->renderToImage(m_image, 0);
        const cv::Mat1f& rendered = m_renderer->depthBuffer();
        depth.resizeFloat(rendered.cols, rendered.rows);
        // Copied row by row because a cv::Mat may have padding between its rows.
        for (int y = 0; y < rendered.rows; ++y)
            std::memcpy(&depth.floatAt(0, y), rendered.ptr<float>(y), sizeof(float) * size_t(rendered.cols));
    }

private:
    std::unique_ptr<ntk::MeshRenderer> m_renderer;
    cv::Mat4b m_image;
};

} // namespace

DepthMapSource::~DepthMapSource() = default;

ColorMapOptimizerState::ColorMapOptimizerState(int threads) : m_pool("Colorizer", threads) {}

ColorMapOptimizerState::~ColorMapOptimizerState() = default;

float ColorMapOptimizerState::intrinsicMatrixEntry(int k, int row, int column) const
{
    return m_intrinsics[size_t(k)](row, column);
}

// M supplies the vertices and normals and receives colours and labels, while input is what the
// built-in renderer draws when the caller passes no depth source. The state keeps pointers to
// keyframes and runOptions, so both must live as long as the state uses them; sampleRatio in
// runOptions is overwritten.
void ColorMapOptimizerState::run(ntk::Mesh& M, const ntk::Mesh& input, const std::vector<ColorKeyframe>& keyframes,
                                 ColorMapOptions& runOptions, DepthMapSource* depthSource)
{
    // Made anew for every run, so the sample draws do not depend on earlier runs.
    ntk::Rand15 random(0);
    options = &runOptions;
    iteration = 0;
    m_keyframes = &keyframes;
    const int K = int(keyframes.size());
    // Without keyframes M is left as it came; its colours and labels are not cleared.
    if (K == 0)
        return;
    // The first keyframe's size stands for all of them in the half-size depth maps and the bounds
    // checks, so the images must share one size.
    m_width = keyframes[0].image->width();
    m_height = keyframes[0].image->height();
    m_ownDepthSource.reset();
    m_depthSource = depthSource;
    if (!m_depthSource) {
        m_ownDepthSource.reset(new RendererDepthSource(int(m_width * 0.5), int(m_height * 0.5), input));
        m_depthSource = m_ownDepthSource.get();
    }

    m_poses.clear();
    m_intrinsics.clear();
    for (const ColorKeyframe& keyframe : keyframes) {
        // Keyframes bring camera-to-world transforms; from here on m_poses holds world-to-camera.
        m_poses.push_back(rigidInverse(keyframe.initialCameraToWorld.cast<double>()));
        const CameraIntrinsics& c = keyframe.cameras.color;
        Eigen::Matrix4f k = Eigen::Matrix4f::Identity();
        k(0, 0) = c.fx;
        k(1, 1) = c.fy;
        k(0, 2) = c.cx;
        k(1, 2) = c.cy;
        m_intrinsics.push_back(k);
    }

    m_initialPoses = m_poses;
    const int N = int(M.vertices.size());
    Visibility all(size_t(K), std::vector<float>(size_t(N), 0.f));
    // This first test covers all vertices because the samples do not exist yet: the number of
    // visible vertices decides how many are drawn.
    visibilityTest(all, true, M, kOptimizationErosion, nullptr);
    size_t visible = 0;
    for (const auto& row : all)
        visible += size_t(std::count_if(row.begin(), row.end(), [](float v) { return v != 0.f; }));
    // Aims at about 8000 visible samples per keyframe. Ten keyframes with 400000 visible entries
    // in total give 80000 / 400000 = 0.2, so a fifth of the vertices are drawn. With nothing
    // visible the ratio is infinite and every usable vertex becomes a sample.
    runOptions.sampleRatio = float(K) * kSamplesPerView / float(visible);

    samples.clear();
    for (int j = 0; j < N; ++j) {
        // Skipped vertices use up no random number. The samples keep mesh indices, while the
        // arrays below are indexed by position in the sample list.
        if (std::isnan(M.vertices[size_t(j)].x) || std::isnan(M.normals[size_t(j)].x))
            continue;
        const float draw = float(random.next()) / float(ntk::kRand15Max);
        if (runOptions.sampleRatio > draw)
            samples.push_back(j);
    }
    const size_t S = samples.size();
    visibility.assign(size_t(K), std::vector<float>(S, 0.f));
    residuals.assign(size_t(K), std::vector<float>(S, 0.f));
    imageCoords.assign(size_t(K), std::vector<Eigen::Vector3f>(S, Eigen::Vector3f::Zero()));
    // Starting at 1 makes the first round's average a plain mean, since the real weights need
    // residuals that do not exist yet.
    weights.assign(size_t(K), std::vector<float>(S, 1.f));
    validSamples.assign(size_t(K), {});
    scales.assign(size_t(K), 0.f);
    // The clamp keeps a negative iteration limit from turning into a huge unsigned size.
    errorHistory.assign(size_t(K), std::vector<double>(size_t(std::max(runOptions.maxIterations, 0)), 0.0));
    colorChange.assign(size_t(std::max(runOptions.maxIterations, 0)), 0.0);
    M.colors.assign(size_t(N), cv::Vec3b(0, 0, 0));

    std::vector<ImageGrid> intensity(static_cast<size_t>(K)), blurred(static_cast<size_t>(K));
    // Local equalisation evens out brightness differences between keyframes, which the residuals
    // would otherwise mistake for misalignment.
    const cv::Ptr<cv::CLAHE> clahe = cv::createCLAHE(2.0, cv::Size(16, 16));
    for (int k = 0; k < K; ++k) {
        const ImageGrid& luma = keyframes[size_t(k)].image->luma();
        // The matrix only wraps the keyframe's own pixels without copying them; the cast is needed
        // because cv::Mat takes a non-const pointer, and apply only reads its source.
        const cv::Mat lumaImage(luma.height(), luma.width(), CV_8U, const_cast<unsigned char*>(luma.bytes()));
        cv::Mat equalised;
        clahe->apply(lumaImage, equalised);
        ImageGrid grid(luma.width(), luma.height());
        for (int y = 0; y < luma.height(); ++y)
            std::memcpy(&grid.byteAt(0, y), equalised.ptr<unsigned char>(y), size_t(luma.width()));
        intensity[size_t(k)] = grid.bytesAsFloats();
        // The blurred copy serves only for the gradients; the brightness values are sampled from
        // the unblurred one.
        binomialBlur5(intensity[size_t(k)], blurred[size_t(k)]);
    }

    // A single keyframe has no other to agree with, so its pose stays as given.
    if (K > 1)
        optimize(M, intensity, blurred);

    ImageGrid firstMask;
    // The poses may have moved since the first test, so every vertex is tested again, this time
    // with one more erosion pass. The first keyframe's mask is kept for face mode.
    visibilityTest(all, true, M, kFinalErosion, &firstMask);
    colorizeVertices(M, all, firstMask);
    // Frees the renderer made for this run; a depth source passed in by the caller is only
    // forgotten, not destroyed.
    m_ownDepthSource.reset();
    m_depthSource = nullptr;
}

// Writes to out[k][i] how well keyframe k sees item i, from 0 to 1, where i counts mesh vertices
// or samples depending on allVertices. The rows of out must already have that length. For samples
// it reads imageCoords, so computeImageCoordinates has to run first.
void ColorMapOptimizerState::visibilityTest(Visibility& out, bool allVertices, const ntk::Mesh& mesh,
                                            int erosionPasses, ImageGrid* firstKeyframeMask)
{
    const int K = int(m_poses.size());
    const int N = allVertices ? int(mesh.vertices.size()) : int(samples.size());
    depthMaps.resize(size_t(K));
    std::vector<CameraIntrinsics> half(static_cast<size_t>(K));
    for (int k = 0; k < K; ++k) {
        CameraIntrinsics c = (*m_keyframes)[size_t(k)].cameras.color;
        c.fx *= 0.5f, c.fy *= 0.5f, c.cx *= 0.5f, c.cy *= 0.5f;
        c.width = int(m_width * 0.5);
        c.height = int(m_height * 0.5);
        half[size_t(k)] = c;
        // Rendering stays on the calling thread, outside the parallel part: all keyframes share
        // one depth source, and an OpenGL context can be current on only one thread at a time.
        m_depthSource->render(m_poses[size_t(k)], c, depthMaps[size_t(k)]);
    }
    m_pool.parallelFor(0, K, [&](int first, int last) {
        for (int b = first; b < last; ++b) {
            const ImageGrid& depth = depthMaps[size_t(b)];
            ImageGrid mask;
            trustedDepthMask(depth, erosionPasses, mask);
            // Taken before the blur so that it holds only 0 and 255, because the distance
            // transform later looks for pixels of exactly 0. Only the task that owns keyframe 0
            // writes it, so no lock is needed.
            if (b == 0 && firstKeyframeMask)
                *firstKeyframeMask = mask;
            if (!mask.empty()) {
                cv::Mat view(mask.height(), mask.width(), CV_8U, mask.bytes());
                // Blurs the grid in place through a view of its memory, so that visibility fades
                // out at mask edges instead of switching off.
                cv::GaussianBlur(view, view, cv::Size(3, 3), 0, 0, cv::BORDER_REFLECT_101);
            }
            const CameraIntrinsics& c = half[size_t(b)];
            Eigen::Matrix4f kh = Eigen::Matrix4f::Identity();
            kh(0, 0) = c.fx, kh(1, 1) = c.fy, kh(0, 2) = c.cx, kh(1, 2) = c.cy;
            const Eigen::Matrix4f p = kh * m_poses[size_t(b)].cast<float>();
            std::vector<float>& row = out[size_t(b)];
            for (int i = 0; i < N; ++i) {
                float u, v, z;
                if (allVertices) {
                    const Eigen::Vector4f q = p * position(mesh, i).homogeneous();
                    // The third row of the intrinsic matrix is (0, 0, 1), so q.z() is the
                    // camera-space depth that the rendered depth is compared with.
                    u = q.x() / q.z(), v = q.y() / q.z(), z = q.z();
                } else {
                    const Eigen::Vector3f& s = imageCoords[size_t(b)][size_t(i)];
                    // Sample coordinates are in full-size pixels, so 100 becomes 50 in the
                    // half-size map; the depth needs no scaling.
                    u = 0.5f * s.x(), v = 0.5f * s.y(), z = s.z();
                }
                row[size_t(i)] = depth.empty() ? 0.f : visibilityWeight(depth, mask, u, v, z);
            }
        }
    });
}

void ColorMapOptimizerState::optimize(const ntk::Mesh& mesh, const std::vector<ImageGrid>& intensity,
                                      const std::vector<ImageGrid>& blurred)
{
    const int K = int(m_poses.size());
    std::vector<ImageGrid> gx(static_cast<size_t>(K)), gy(static_cast<size_t>(K));
    for (int k = 0; k < K; ++k) {
        const ImageGrid& b = blurred[size_t(k)];
        const int w = b.width(), h = b.height();
        gx[size_t(k)].resizeFloat(w, h);
        gy[size_t(k)].resizeFloat(w, h);
        // The outermost pixels lack a neighbour on one side and keep a gradient of 0.
        std::fill(gx[size_t(k)].floats(), gx[size_t(k)].floats() + size_t(w) * size_t(h), 0.f);
        std::fill(gy[size_t(k)].floats(), gy[size_t(k)].floats() + size_t(w) * size_t(h), 0.f);
        for (int y = 1; y + 1 < h; ++y)
            for (int x = 1; x + 1 < w; ++x) {
                // Central difference per pixel: neighbours of 10 and 14 give a slope of 2.
                gx[size_t(k)].floatAt(x, y) = (b.floatAt(x + 1, y) - b.floatAt(x - 1, y)) * 0.5f;
                gy[size_t(k)].floatAt(x, y) = (b.floatAt(x, y + 1) - b.floatAt(x, y - 1)) * 0.5f;
            }
    }
    // The largest double, so the first round cannot stop because of a rising error.
    previousError = std::numeric_limits<double>::max();
    std::vector<float> C(samples.size(), 0.f);
    while (iteration < options->maxIterations) {
        // Refinement moves the progress from 0.3 towards 0.7; round 5 of 10 shows 0.5.
        ntk::hub::setStatusAndProgress("Computing colors...",
                                       double(float(iteration) / float(options->maxIterations)) * 0.4 + 0.3);
        // Must come first in the round, since the pose step of the previous round has made the
        // stored coordinates stale.
        computeImageCoordinates(mesh);
        // With a period of 3, rounds 0, 3 and 6 test visibility and the others reuse the last
        // result. Round 0 always tests, so the array is filled before its first use; max prevents
        // a modulo by zero.
        if (iteration % std::max(options->visibilityPeriod, 1) == 0)
            visibilityTest(visibility, false, mesh, kOptimizationErosion, nullptr);
        // Has to precede the pose step, which uses the residuals, weights and scales computed
        // here.
        optimizeColor(C, intensity, mesh);
        optimizePose(gx, gy, mesh);
        float total = 0;
        for (int k = 0; k < K; ++k)
            total += float(errorHistory[size_t(k)][size_t(iteration)]);
        currentError = total / float(K * K);
        // Stops when the error rises or the mean colour change falls below 0.02. The poses moved
        // in this round are kept either way, not rolled back.
        const bool stop = currentError > previousError || colorChange[size_t(iteration)] < kMinColorChange;
        previousError = currentError;
        ++iteration;
        if (stop)
            break;
    }
}

// Stores each sample's full-size pixel position with its depth as the third component, for the
// other steps of the round to read.
void ColorMapOptimizerState::computeImageCoordinates(const ntk::Mesh& mesh)
{
    m_pool.parallelFor(0, int(m_poses.size()), [&](int first, int last) {
        for (int k = first; k < last; ++k) {
            const Eigen::Matrix4f p = m_intrinsics[size_t(k)] * m_poses[size_t(k)].cast<float>();
            for (size_t s = 0; s < samples.size(); ++s) {
                const Eigen::Vector4f q = p * position(mesh, samples[s]).homogeneous();
                imageCoords[size_t(k)][s] = Eigen::Vector3f(q.x() / q.z(), q.y() / q.z(), q.z());
            }
        }
    });
}

// Works in three passes: look up each sample's brightness in every keyframe, average it with the
// previous round's weights, then derive new residuals, scales and weights. The passes cannot be
// merged, because a residual needs the finished average over all keyframes.
void ColorMapOptimizerState::optimizeColor(std::vector<float>& C, const std::vector<ImageGrid>& intensity,
                                           const ntk::Mesh& mesh)
{
    const int K = int(m_poses.size());
    const size_t S = samples.size();
    // Brightness is never negative, so -1 marks a sample that the keyframe does not see.
    std::vector<std::vector<float>> Q(size_t(K), std::vector<float>(S, -1.f));
    const float W = float(intensity[0].width()), H = float(intensity[0].height());
    m_pool.parallelFor(0, K, [&](int first, int last) {
        for (int k = first; k < last; ++k)
            for (size_t s = 0; s < S; ++s) {
                if (visibility[size_t(k)][s] < kMinVisibility)
                    continue;
                const float u = imageCoords[size_t(k)][s].x(), v = imageCoords[size_t(k)][s].y();
                // Interpolation also needs the pixel to the right and the one below, which
                // excludes the last column and row. The negated form rejects NaN too.
                if (!(u >= 0 && u < W - 1 && v >= 0 && v < H - 1))
                    continue;
                Q[size_t(k)][s] = intensity[size_t(k)].floatBilinearAt(u, v);
            }
    });
    std::vector<float> D(S, 0.f);
    m_pool.parallelFor(0, int(S), [&](int first, int last) {
        for (int s = first; s < last; ++s) {
            float sum = 0, total = 0;
            for (int k = 0; k < K; ++k) {
                if (Q[size_t(k)][size_t(s)] < 0)
                    continue;
                sum += Q[size_t(k)][size_t(s)] * weights[size_t(k)][size_t(s)];
                total += weights[size_t(k)][size_t(s)];
            }
            // Brightness 100 with weight 3 and 140 with weight 1 average to 110. A sample without
            // enough weight gets 0, which the last pass treats as having no colour.
            const float value = total > kMinWeight ? sum / total : 0.f;
            // The change must be taken before C is overwritten, since C still holds the previous
            // round's value here.
            D[size_t(s)] = std::abs(value - C[size_t(s)]);
            C[size_t(s)] = value;
        }
    });
    std::sort(D.begin(), D.end());
    // Of 1000 sorted changes the smallest 970 count, so a few samples that keep jumping cannot
    // hold up the end of the loop.
    const size_t n = size_t(double(S) * kTrimmedShare);
    double sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += D[i];
    colorChange[size_t(iteration)] = sum / double(n); // NaN for n = 0: does not stop the loop

    m_pool.parallelFor(0, K, [&](int first, int last) {
        for (int k = first; k < last; ++k) {
            std::vector<int>& valid = validSamples[size_t(k)];
            valid.clear();
            // A sample counts for this keyframe only if the keyframe sees it and its average is
            // above zero.
            for (size_t s = 0; s < S; ++s)
                if (C[s] >= kMinWeight && Q[size_t(k)][s] >= 0) {
                    residuals[size_t(k)][s] = Q[size_t(k)][s] - C[s];
                    valid.push_back(int(s));
                }
            // A spread needs at least two samples; with fewer, the scale and weights stay as they
            // were.
            if (valid.size() < 2)
                continue;
            const float sigma = robustScale(residuals[size_t(k)], valid);
            scales[size_t(k)] = sigma;
            const Eigen::Vector3f centre = cameraCentre(m_poses[size_t(k)]);
            // Clears the weights of samples that are no longer valid here, so that old values do
            // not enter the next round's average.
            std::fill(weights[size_t(k)].begin(), weights[size_t(k)].end(), 0.f);
            for (int s : valid) {
                // s is a position in the sample list, v the vertex index in the mesh; residuals
                // and weights use the first, positions and normals the second.
                const int v = samples[size_t(s)];
                const float m = viewWeight(centre, position(mesh, v), normal(mesh, v), options->viewPower);
                float w = huberWeight(residuals[size_t(k)][size_t(s)], sigma) * m;
                // In face mode the first keyframe counts ten times as much, which draws the
                // averages towards its brightness.
                if (k == 0 && options->faceMode)
                    w *= kFaceModeWeight;
                weights[size_t(k)][size_t(s)] = w;
            }
        }
    });
}

// Takes one Gauss-Newton step per keyframe while the averaged brightness stays fixed, so the
// keyframes are independent and can run in parallel. It relies on imageCoords, residuals, weights
// and scales from the same round.
void ColorMapOptimizerState::optimizePose(const std::vector<ImageGrid>& gx, const std::vector<ImageGrid>& gy,
                                          const ntk::Mesh& mesh)
{
    m_pool.parallelFor(0, int(m_poses.size()), [&](int first, int last) {
        for (int k = first; k < last; ++k) {
            Eigen::Matrix4d& pose = m_poses[size_t(k)];
            const Eigen::Matrix4f tf = pose.cast<float>();
            const float fx = intrinsicMatrixEntry(k, 0, 0), fy = intrinsicMatrixEntry(k, 1, 1);
            Eigen::Matrix<double, 6, 6> A = Eigen::Matrix<double, 6, 6>::Zero();
            Eigen::Matrix<double, 6, 1> b = Eigen::Matrix<double, 6, 1>::Zero();
            double e = 0;
            for (int s : validSamples[size_t(k)]) {
                // The Jacobian needs the point in camera space, while the gradients are looked up
                // at its stored pixel position.
                const Eigen::Vector4f q = tf * position(mesh, samples[size_t(s)]).homogeneous();
                const Eigen::Vector3f& uv = imageCoords[size_t(k)][size_t(s)];
                const float g = gx[size_t(k)].floatBilinearAt(uv.x(), uv.y());
                const float h = gy[size_t(k)].floatBilinearAt(uv.x(), uv.y());
                const std::array<float, 6> J = poseJacobianRow(q.x(), q.y(), q.z(), g, h, fx, fy);
                const float w = weights[size_t(k)][size_t(s)];
                const float r = residuals[size_t(k)][size_t(s)];
                for (int i = 0; i < 6; ++i) {
                    // Products are formed in float, but the sums run in double, so that thousands
                    // of small terms are not lost to rounding.
                    b[i] += double(J[size_t(i)] * (w * r));
                    for (int j = 0; j < 6; ++j)
                        A(i, j) += double(J[size_t(i)] * (w * J[size_t(j)]));
                }
                e += std::abs(r);
            }
            // Recorded before the checks below, so a keyframe that keeps its pose still counts in
            // the round's error, which describes the poses before this step.
            errorHistory[size_t(k)][size_t(iteration)] = e;
            const float sigma = scales[size_t(k)];
            // The factor cancels out of the solution but not out of the determinant test, where it
            // acts to the sixth power: sigma 2 gives 1/4 and divides the determinant by 4096.
            const double s2 = 1.0 / double(sigma * sigma);
            A *= s2;
            b *= s2;
            // A scale of 0 makes the system infinite: such a keyframe keeps its pose, like one
            // whose determinant is too small or not a number.
            if (!A.allFinite() || !b.allFinite() || !poseStepAccepted(A.partialPivLu().determinant()))
                continue;
            // The residual is sampled minus averaged brightness, so the step that reduces it
            // solves A * delta = -b.
            const Eigen::Matrix<double, 6, 1> delta = A.ldlt().solve(-b);
            if (!delta.allFinite())
                continue;
            // Holding the first pose fixed ties the others to it; its error has already been
            // recorded above.
            if (k == 0 && options->fixFirstPose)
                continue;
            // Multiplied on the left, as the Jacobian assumes: the twist moves points that are
            // already in camera space.
            Eigen::Matrix4d updated = twistExponential(delta) * pose;
            // Rounding would slowly bend the rotation out of shape over many steps. Rebuilding it
            // from its singular vectors gives the nearest orthogonal matrix, on which rigidInverse
            // depends.
            const Eigen::JacobiSVD<Eigen::Matrix3d> svd(updated.topLeftCorner<3, 3>(), Eigen::ComputeFullU | Eigen::ComputeFullV);
            Eigen::Matrix3d u = svd.matrixU();
            // A negative determinant would mean a mirror image; flipping one column turns it back
            // into a rotation.
            if ((u * svd.matrixV().transpose()).determinant() < 0)
                u.col(0) = -u.col(0);
            updated.topLeftCorner<3, 3>() = u * svd.matrixV().transpose();
            pose = updated;
        }
    });
}

// Gives each vertex the weighted mean of the pixels it falls on, using the final poses, and needs
// one entry per vertex in every row of V.
void ColorMapOptimizerState::colorizeVertices(ntk::Mesh& mesh, const Visibility& V, const ImageGrid& firstMask)
{
    const int K = int(m_poses.size());
    const int N = int(mesh.vertices.size());
    // Fixed-size Eigen matrices can need stricter alignment than the standard allocator provides,
    // hence Eigen's own.
    std::vector<Eigen::Matrix4f, Eigen::aligned_allocator<Eigen::Matrix4f>> P(static_cast<size_t>(K));
    std::vector<Eigen::Vector3f> centres(static_cast<size_t>(K));
    for (int k = 0; k < K; ++k) {
        P[size_t(k)] = m_intrinsics[size_t(k)] * m_poses[size_t(k)].cast<float>();
        centres[size_t(k)] = cameraCentre(m_poses[size_t(k)]);
    }
    ImageGrid distance;
    if (options->faceMode && !firstMask.empty()) {
        // A copy, because the image border is cleared too: weight then drops towards the frame's
        // edge just as it does towards untrusted depth.
        ImageGrid trusted = firstMask;
        for (int y = 0; y < trusted.height(); ++y)
            for (int x = 0; x < trusted.width(); ++x)
                if (x == 0 || y == 0 || x == trusted.width() - 1 || y == trusted.height() - 1)
                    trusted.byteAt(x, y) = 0;
        windowedDistanceTransform(distance, trusted, 0, kDistanceWindow);
    }
    // -1 marks a vertex that no keyframe has labelled.
    std::vector<int> labels(size_t(N), -1);
    mesh.faceLabels.assign(mesh.faces.size(), -1);
    mesh.colors.assign(size_t(N), cv::Vec3b(0, 0, 0));
    for (int i = 0; i < N; ++i) {
        const Eigen::Vector3f x = position(mesh, i);
        const Eigen::Vector3f n = normal(mesh, i);
        Eigen::Vector3f acc = Eigen::Vector3f::Zero();
        float sum = 0;
        for (int j = 0; j < K; ++j) {
            if (V[size_t(j)][size_t(i)] < kMinVisibility)
                continue;
            const Eigen::Vector4f q = P[size_t(j)] * x.homogeneous();
            const float u = q.x() / q.z(), v = q.y() / q.z();
            const int px = int(u), py = int(v);
            if (!(u > -1.f && v > -1.f) || px < 0 || py < 0 || px >= m_width || py >= m_height)
                continue;
            const cv::Vec3b col = (*m_keyframes)[size_t(j)].image->colorAt(px, py);
            // The view power is fixed at 1 here; options->viewPower acts only during refinement.
            // The negated test below also drops NaN weights.
            float w = viewWeight(centres[size_t(j)], x, n, 1.f) * V[size_t(j)][size_t(i)];
            if (!(w >= kMinWeight))
                continue;
            if (options->faceMode && j == 0 && !distance.empty()) {
                // The distance map has half the keyframe's size, so pixel 301 looks up entry 150.
                const int qx = int(u * 0.5f), qy = int(v * 0.5f);
                if (qx < 0 || qy < 0 || qx >= distance.width() || qy >= distance.height())
                    continue;
                w *= faceModeFactor(distance.floatAt(qx, qy));
            }
            // Each later keyframe with enough weight replaces the label, so the last one in
            // keyframe order wins, not the heaviest.
            if (w > kMinWeight)
                labels[size_t(i)] = (*m_keyframes)[size_t(j)].label;
            acc += w * Eigen::Vector3f(col[0], col[1], col[2]);
            sum += w;
        }
        // A vertex without enough weight stays black. Otherwise each channel is clamped to 0..255
        // and its fraction cut off, so 127.9 becomes 127.
        if (double(sum) > double(kMinWeight))
            for (int c = 0; c < 3; ++c)
                mesh.colors[size_t(i)][c] = static_cast<unsigned char>(std::min(255.f, std::max(0.f, acc[c] / sum)));
    }
    // A face is labelled only if all three vertices have a label of 0 or more, and it takes the
    // third one's: labels 2, 2 and 5 give 5.
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        const ntk::Face& face = mesh.faces[f];
        if (labels[size_t(face[0])] >= 0 && labels[size_t(face[1])] >= 0 && labels[size_t(face[2])] >= 0)
            mesh.faceLabels[f] = labels[size_t(face[2])];
    }
}

} // namespace marv
