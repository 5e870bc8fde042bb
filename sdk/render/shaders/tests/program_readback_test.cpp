// What the programs draw, read back from a float framebuffer: one table of scenes, each a program
// drawn over a few primitives with its parameters, and the pixel it must leave.

#include "render/shaders/CameraImageShaders.h"
#include "render/shaders/DepthShaders.h"
#include "render/shaders/LitShaders.h"
#include "render/shaders/MeshShaders.h"
#include "render/shaders/OverlayShaders.h"
#include "render/shaders/QuadShaders.h"
#include "render/shaders/TexturedMeshShaders.h"

#include "frames/camera/FisheyeIntrinsics.h"
#include "kvgl/OffscreenGL.h"

#include <KV/Intrinsics.h>

#include <GL/glew.h>
#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace {

using Pixel = std::array<float, 4>;
using kvgltest::Matrix4;

// At depth z one pixel spans z / kFocal metres, so pixel p sees x = (p - 32) / 16 * z. Pixel 36 at
// 2 m looks at 4 / 16 * 2 = 0.5 m. The pixel coordinates and expected values in the tables follow
// from this, so changing the viewport, focal length or centre means working them out again.
constexpr int kViewport = 64;
constexpr float kFocal = 16.0f;
constexpr float kCenter = 32.5f; // the ray through pixel (32, 32)'s centre is the optical axis
// NaN marks a channel to skip because no real expectation can equal it. It has to be tested with
// std::isnan, since NaN compares unequal even to itself.
constexpr float kAny = std::numeric_limits<float>::quiet_NaN();
// What the framebuffer holds where nothing was drawn.
const Pixel kCleared = {0.25f, 0.25f, 0.25f, 0.25f};

// The camera looks along +z with y up, and clip w is the eye depth itself. Scenes therefore give
// their geometry positive z values.
Matrix4 viewProjection() { return kvgltest::pinholeProjection(kFocal, kFocal, kCenter, kCenter, kViewport, kViewport, 0.1f, 100.0f); }

// One tightly packed float attribute: its location, the number of components per vertex, and
// client memory that must stay alive until the draw call returns.
struct VertexArray {
    int location;
    int size;
    const float* data;
};

// Draws count vertices straight from client memory with whatever program is bound, so build() must
// have run first.
void drawArrays(GLenum mode, int count, std::initializer_list<VertexArray> arrays)
{
    // With buffer 0 bound, glVertexAttribPointer takes its last argument as a client address. With
    // any other buffer still bound, the same pointers would be read as offsets into it.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    for (const VertexArray& a : arrays) {
        glEnableVertexAttribArray(a.location);
        glVertexAttribPointer(a.location, a.size, GL_FLOAT, GL_FALSE, 0, a.data);
    }
    glDrawArrays(mode, 0, count);
    // Enabled arrays are context state. One left on would make the next draw fetch from memory
    // that belonged to this scene.
    for (const VertexArray& a : arrays)
        glDisableVertexAttribArray(a.location);
}

// Two triangles at eye depth z covering the viewport, normal towards the camera, front-facing
// unless asked otherwise; per-vertex attributes repeated for the six vertices.
struct Plane {
    // Six vertices, four floats per position and three per normal, in the same order.
    std::vector<float> positions, normals;
    // The corner bounds are slopes x / z and y / z and are multiplied by z below, so a plane
    // covers the same pixels at any depth. The viewport reaches a slope of about 32.5 / 16 = 2.03,
    // which the default of 3 exceeds on all sides.
    Plane(float z, bool backFacing = false, float x0 = -3.0f, float y0 = -3.0f, float x1 = 3.0f, float y1 = 3.0f)
    {
        // Both triangles share the diagonal from (x0, y0) to (x1, y1) and run counter-clockwise on
        // screen, which OpenGL treats as front-facing by default.
        float corners[6][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y0}, {x1, y1}, {x0, y1}};
        // Swapping the last two vertices of each triangle reverses its winding and leaves the
        // covered area alone. The normals below still point at the camera, so a back-facing plane
        // differs from a front-facing one in winding only.
        if (backFacing) {
            std::swap(corners[1][0], corners[2][0]);
            std::swap(corners[1][1], corners[2][1]);
            std::swap(corners[4][0], corners[5][0]);
            std::swap(corners[4][1], corners[5][1]);
        }
        for (auto& c : corners) {
            positions.insert(positions.end(), {c[0] * z, c[1] * z, z, 1.0f});
            normals.insert(normals.end(), {0.0f, 0.0f, -1.0f});
        }
    }
    // Draws with the position and normal plus further per-vertex constants.
    void draw(std::initializer_list<std::pair<int, std::vector<float>>> constants = {}) const
    {
        // Holds the expanded values until glDrawArrays has read them, because the attribute
        // pointers set below point into these vectors.
        std::vector<std::vector<float>> repeated;
        for (const auto& constant : constants) {
            std::vector<float> values;
            for (int i = 0; i < 6; ++i)
                values.insert(values.end(), constant.second.begin(), constant.second.end());
            repeated.push_back(values);
        }
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        glEnableVertexAttribArray(bv::kAttributePosition);
        glVertexAttribPointer(bv::kAttributePosition, 4, GL_FLOAT, GL_FALSE, 0, positions.data());
        glEnableVertexAttribArray(bv::kAttributeNormal);
        glVertexAttribPointer(bv::kAttributeNormal, 3, GL_FLOAT, GL_FALSE, 0, normals.data());
        size_t i = 0;
        // This runs after the plane's own normals are set, so a constant given for
        // kAttributeNormal replaces them. drawCheckerboard uses that to tilt the normal without
        // moving the plane.
        for (const auto& constant : constants) {
            glEnableVertexAttribArray(constant.first);
            // The length of the constant is used as the component count, so it must have 1 to 4
            // values. repeated was filled in the order of constants, which keeps i in step.
            glVertexAttribPointer(constant.first, int(constant.second.size()), GL_FLOAT, GL_FALSE, 0,
                                  repeated[i++].data());
        }
        glDrawArrays(GL_TRIANGLES, 0, 6);
        glDisableVertexAttribArray(bv::kAttributePosition);
        glDisableVertexAttribArray(bv::kAttributeNormal);
        for (const auto& constant : constants)
            glDisableVertexAttribArray(constant.first);
    }
};

// Float textures with nearest lookups, deleted with the scene.
struct Textures {
    // Owns the texture names. Hand the struct on by reference: a copy would delete the same
    // textures at its own end, while the scene may still need them.
    std::vector<GLuint> names;
    // Needs the GL context to be current, so an instance must end before the OffscreenGL does.
    // With no names the call does nothing.
    ~Textures() { glDeleteTextures(GLsizei(names.size()), names.data()); }
    // unit is a plain index such as 0 or 1. Each scene must give its program the matching sampler
    // value, which some setters take as this index and others as GL_TEXTURE0 plus the index.
    GLuint make(int unit, int width, int height, GLenum internalFormat, GLenum format, GLenum type, const void* data)
    {
        names.push_back(kvgltest::makeTexture(unit, width, height, internalFormat, format, type, data));
        return names.back();
    }
    // A depth image with the same millimetre value at every texel, so the comparison in the shader
    // does not depend on which texel is looked up.
    GLuint uniformDepth(int unit, int width, int height, float millimetres)
    {
        std::vector<float> values(size_t(width) * height, millimetres);
        return make(unit, width, height, GL_R32F, GL_RED, GL_FLOAT, values.data());
    }
};

// Leaves the program bound, which the scenes that call glUniform themselves rely on, as uniforms
// go to the current program. ASSERT_NE can only be used in a function returning void, hence no
// result.
template <typename S>
void build(S& shader)
{
    shader.initialize();
    ASSERT_NE(shader.program, 0u);
    glUseProgram(shader.program);
}

// The 16-bit depth code of a packed pixel.
float decodeDepthCode(const Pixel& p) { return 256.0f * std::round(255.0f * p[0]) + 255.0f * p[1]; }

// A 5 x 5 depth image meshed as 25 points (one per pixel, drawn on its own pixel of a 5 x 5
// viewport), depths in millimetres, row 0 at the bottom; the centre vertex is read back.
struct DepthGrid {
    // With focal length 5 and centre 2.5 the vertex of pixel x projects to 5 * (x + 0.5 - 2.5) / 5
    // + 2.5 = x + 0.5, the middle of its own pixel. Its position there does not depend on its
    // depth, so a changed neighbour cannot slide over the centre pixel.
    static constexpr int kSize = 5;
    static constexpr float kGridFocal = 5.0f;
    std::array<float, kSize * kSize> depth;
    // A pixel to override, with x as the column and y as the row counted from the bottom. If a
    // pixel is listed twice, the later entry wins.
    struct Change {
        int x, y;
        float millimetres;
    };
    // Every pixel at one depth but the changed ones.
    explicit DepthGrid(float millimetres, std::initializer_list<Change> changes = {})
    {
        depth.fill(millimetres);
        for (const Change& c : changes)
            depth[size_t(c.y * kSize + c.x)] = c.millimetres;
    }

    // Draws with the program already bound by the caller. The depth image goes to unit 1, which
    // must agree with kGridDepthUnit.
    void draw(Textures& textures) const
    {
        textures.make(1, kSize, kSize, GL_R32F, GL_RED, GL_FLOAT, depth.data());
        std::vector<float> rays, coords;
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x) {
                // The viewing ray of each pixel at unit depth: column 2 gives 0 and column 4 gives
                // 2 / 5 = 0.4. The measured depth is not in the vertex, so the program has to take
                // it from the texture.
                rays.insert(rays.end(), {(x + 0.5f - 2.5f) / kGridFocal, (y + 0.5f - 2.5f) / kGridFocal, 1.0f, 1.0f});
                // Coordinates of texel centres, for example 2.5 / 5 = 0.5 for the middle column. A
                // nearest lookup then lands on the vertex's own texel and not on the border
                // between two.
                coords.insert(coords.end(), {(x + 0.5f) / kSize, (y + 0.5f) / kSize});
            }
        // The grid's projection is made for 5 x 5 pixels, so the viewport must match for one
        // vertex to fall on one pixel. The full viewport is put back afterwards because the scenes
        // of a table share one framebuffer.
        glViewport(0, 0, kSize, kSize);
        drawArrays(GL_POINTS, kSize * kSize,
                   {{bv::kAttributePosition, 4, rays.data()}, {bv::kAttributeTexCoord, 2, coords.data()}});
        glViewport(0, 0, kViewport, kViewport);
    }
    static Matrix4 projection()
    {
        return kvgltest::pinholeProjection(kGridFocal, kGridFocal, 2.5f, 2.5f, kSize, kSize, 0.1f, 100.0f);
    }
};

// One row of a table. The runner calls draw with a cleared framebuffer and its program unbound
// afterwards, then compares the pixel whose position draw returned.
struct ReadBackCase {
    // Shown with each failure of the case, as the only thing that tells the rows of a table apart.
    const char* name;
    // Draws; returns the pixel to compare (x, y from the bottom left).
    std::function<std::array<int, 2>(Textures&)> draw;
    // When decodeDepth is set, the first value is a depth code, in millimetres for the packed
    // encoders, and the other three are ignored.
    Pixel expected; // kAny: channel not compared
    // Largest absolute difference allowed, the same for each compared channel, or in code units
    // when decodeDepth is set.
    float tolerance;
    // Compares the decoded depth code of the pixel instead of its channels.
    bool decodeDepth = false;
};

// A plain encoder (projection and model-view only) over a plane at eye depth z.
template <typename S>
std::array<int, 2> drawMatrixPlane(float z)
{
    S shader;
    build(shader);
    const Matrix4 projection = viewProjection(), identity = kvgltest::identityMatrix();
    // With an identity model-view the plane's coordinates are eye coordinates, so its z is the
    // depth the program encodes.
    shader.setMatrices(projection.data(), identity.data());
    Plane(z).draw();
    return {32, 32};
}

// A scaled encoder over [0, maximum) metres over a plane at eye depth z.
template <typename S>
std::array<int, 2> drawScaledPlane(float maximumDepth, float z, bool backFacing = false)
{
    S shader;
    build(shader);
    const Matrix4 projection = viewProjection(), identity = kvgltest::identityMatrix();
    // The code is the fraction of maximumDepth in 1/65536 steps: 1 m of 2 m gives 32768. A plane
    // exactly at the maximum would need 65536, one more than 16 bits hold, and the table expects 0
    // for it.
    shader.setUniforms(projection.data(), identity.data(), maximumDepth);
    Plane(z, backFacing).draw();
    return {32, 32};
}

// The enum form of the unit that DepthGrid::draw fills, as the depth-map programs take GL_TEXTURE0
// plus the index here.
constexpr GLenum kGridDepthUnit = GL_TEXTURE0 + 1;
// The vertex under test. The cases alter it or a direct neighbour: (3, 2) is to its right, (1, 2)
// to its left and (2, 3) above it.
const std::array<int, 2> kGridCentre = {2, 2};

std::array<int, 2> drawMeshedGrid(Textures& textures, const DepthGrid& grid)
{
    bv::DepthMapMeshShader shader;
    build(shader);
    const Matrix4 identity = kvgltest::identityMatrix();
    // The maximum depth of 2 m puts the flat 1000 mm grid at half range, code 32768. The matrix
    // from projection() is a temporary that lives until the end of this statement, so its pointer
    // is good for this call only.
    shader.setUniforms(DepthGrid::projection().data(), identity.data(), 2.0f, DepthGrid::kGridFocal, 5, 5,
                       kGridDepthUnit);
    grid.draw(textures);
    return kGridCentre;
}

// Same set-up as drawMeshedGrid but without a maximum depth, since the edge program draws a shade
// or discards and does not encode a depth.
std::array<int, 2> drawEdgeGrid(Textures& textures, const DepthGrid& grid)
{
    bv::DepthMapEdgeShader shader;
    build(shader);
    const Matrix4 identity = kvgltest::identityMatrix();
    shader.setUniforms(DepthGrid::projection().data(), identity.data(), DepthGrid::kGridFocal, 5, 5, kGridDepthUnit);
    grid.draw(textures);
    return kGridCentre;
}

// The grid stays flat at 1000 mm and the threshold moves instead. It is in metres: 1.5 puts the
// grid nearer than the highlight depth, 0.5 puts it farther.
std::array<int, 2> drawHighlightGrid(Textures& textures, float highlightDepth)
{
    bv::DepthMapEdgeHighlightShader shader;
    build(shader);
    const Matrix4 identity = kvgltest::identityMatrix();
    shader.setUniforms(DepthGrid::projection().data(), identity.data(), DepthGrid::kGridFocal, 5, 5, highlightDepth,
                       kGridDepthUnit);
    DepthGrid(1000.0f).draw(textures);
    return kGridCentre;
}

std::vector<ReadBackCase> readBackCases()
{
    // Code 32768 is 128 * 256 + 0, so the high byte in red is 128 / 255 and the low byte in green
    // is 0.
    const float flatCode = 128.0f / 255.0f; // red of code 32768
    // Rows are name, scene, expected pixel, tolerance and optionally decodeDepth. A decoded 1500
    // mm is 5 * 256 + 220, stored as red 5 / 255 and green 220 / 255. Rows that expect kCleared
    // check that the fragment was discarded: anything written, even black, would replace the 0.25
    // of the clear colour.
    return {
        {"PackedDepthShader: a plane at 1.5 m decodes to 1500 mm",
         [](Textures&) { return drawMatrixPlane<bv::PackedDepthShader>(1.5f); }, {1500.0f, kAny, kAny, kAny}, 1.0f,
         true},
        {"PackedDepthNormalShader: millimetres and the normal's x, y",
         [](Textures&) { return drawMatrixPlane<bv::PackedDepthNormalShader>(0.75f); }, {750.0f, kAny, kAny, kAny},
         1.0f, true},
        {"EyeDepthGrayShader: metres as grey", [](Textures&) { return drawMatrixPlane<bv::EyeDepthGrayShader>(1.25f); },
         {1.25f, 1.25f, 1.25f, 1.0f}, 1e-4f},
        {"ScaledDepthNormalShader: half the maximum depth is code 32768",
         [](Textures&) { return drawScaledPlane<bv::ScaledDepthNormalShader>(2.0f, 1.0f); },
         {flatCode, 0.0f, 0.5f, 0.5f}, 1e-4f},
        {"ScaledDepthNormalShader: exactly the maximum depth is written as 0",
         [](Textures&) { return drawScaledPlane<bv::ScaledDepthNormalShader>(2.0f, 2.0f); }, {0.0f, 0.0f, 0.5f, 0.5f},
         1e-4f},
        {"ScaledDepthFacingShader: front faces blue 1.0",
         [](Textures&) { return drawScaledPlane<bv::ScaledDepthFacingShader>(4.0f, 1.0f); },
         {kAny, kAny, 1.0f, 1.0f}, 1e-5f},
        {"ScaledDepthFacingShader: back faces blue 0.5",
         [](Textures&) { return drawScaledPlane<bv::ScaledDepthFacingShader>(4.0f, 1.0f, true); },
         {kAny, kAny, 0.5f, 1.0f}, 1e-5f},
        {"DepthMapMeshShader: a flat depth image meshes to code 32768 facing the camera",
         [](Textures& t) { return drawMeshedGrid(t, DepthGrid(1000.0f)); }, {flatCode, 0.0f, 0.5f, 0.5f}, 1e-3f},
        {"DepthMapMeshShader: a neighbour 6 % nearer drops the vertex",
         [](Textures& t) { return drawMeshedGrid(t, DepthGrid(1000.0f, {{3, 2, 940.0f}})); }, kCleared, 1e-6f},
        {"DepthMapMeshShader: a neighbour 10 % farther keeps the vertex",
         [](Textures& t) { return drawMeshedGrid(t, DepthGrid(1000.0f, {{2, 3, 1100.0f}})); },
         {flatCode, 0.0f, kAny, kAny}, 1e-3f},
        {"DepthMapMeshShader: depth 0 is discarded",
         [](Textures& t) { return drawMeshedGrid(t, DepthGrid(1000.0f, {{2, 2, 0.0f}})); }, kCleared, 1e-6f},
        {"DepthMapEdgeShader: no step anywhere (code 16383) is drawn shaded",
         [](Textures& t) { return drawEdgeGrid(t, DepthGrid(1000.0f)); }, {1.0f, 1.0f, 1.0f, 1.0f}, 1e-3f},
        {"DepthMapEdgeShader: a step on the right only (code 1) is drawn",
         [](Textures& t) { return drawEdgeGrid(t, DepthGrid(1000.0f, {{3, 2, 1200.0f}})); }, {kAny, kAny, kAny, 1.0f},
         1e-6f},
        {"DepthMapEdgeShader: steps on both sides (code 0) are discarded",
         [](Textures& t) { return drawEdgeGrid(t, DepthGrid(1000.0f, {{3, 2, 1200.0f}, {1, 2, 1200.0f}})); }, kCleared,
         1e-6f},
        {"DepthMapEdgeShader: depth 0 (code -16383) is discarded",
         [](Textures& t) { return drawEdgeGrid(t, DepthGrid(1000.0f, {{2, 2, 0.0f}})); }, kCleared, 1e-6f},
        {"DepthMapEdgeHighlightShader: nearer than the highlight depth is red at half opacity",
         [](Textures& t) { return drawHighlightGrid(t, 1.5f); }, {1.0f, 0.0f, 0.0f, 0.5f}, 1e-3f},
        {"DepthMapEdgeHighlightShader: farther than the highlight depth is grey",
         [](Textures& t) { return drawHighlightGrid(t, 0.5f); }, {1.0f, 1.0f, 1.0f, 1.0f}, 1e-3f},
        {"CubeLineProgram: colour and opacity",
         [](Textures&) {
             bv::CubeLineProgram s;
             build(s);
             const Matrix4 projection = viewProjection(), identity = kvgltest::identityMatrix();
             bv::loadShaderMatrix(s.projectionLocation, projection.data());
             bv::loadShaderMatrix(s.modelViewLocation, identity.data());
             // The framebuffer's alpha is compared directly with this opacity. That works because
             // the runner switches blending off before the scene, so the colour is stored unmixed.
             glUniform1f(s.opacityLocation, 0.6f);
             glUniform3f(s.colorLocation, 0.1f, 0.2f, 0.3f);
             Plane(2.0f).draw();
             return std::array<int, 2>{32, 32};
         },
         {0.1f, 0.2f, 0.3f, 0.6f}, 1e-6f},
    };
}

// The cube programs over measured depth, the camera-image, level, shading and overlay programs.
std::vector<ReadBackCase> moreReadBackCases()
{
    // The cases keep pointers to these.
    static const Matrix4 projection = viewProjection();
    // Static storage is needed because the scenes run after this function has returned, and the
    // lambdas copy only the pointers P and I, not the matrices.
    static const Matrix4 identity = kvgltest::identityMatrix();
    const float* P = projection.data();
    const float* I = identity.data();
    const std::array<int, 2> centre = {32, 32};
    // The BT.709 power branch gives about 0.08125 at 0.018, while the linear branch 4.5 * L would
    // give 0.081. The gap of 0.00025 is over ten times the tolerance of 2e-5, so the case can tell
    // which branch ran at the limit.
    const float bt709At018 = float(1.099 * std::pow(0.018, 0.45) - 0.099);
    const float bt709AtHalf = float(1.099 * std::pow(0.5, 0.45) - 0.099);
    // The red-difference byte 200 measured from the neutral 128: 72 / 255, about 0.282.
    const float cr = 200.0f / 255.0f - 128.0f / 255.0f;

    // The line geometry sits at 2 m and measured is in millimetres, so 2500 lies behind it and
    // 1500 in front. The values 0 and 20000 are to be treated as no measurement, which leaves the
    // line visible.
    auto occludedLine = [=](Textures& t, float measured) {
        t.uniformDepth(1, kViewport, kViewport, measured);
        bv::CubeOccludedLineProgram s;
        build(s);
        bv::loadShaderMatrix(s.projectionLocation, P);
        bv::loadShaderMatrix(s.modelViewLocation, I);
        glUniform1i(s.depthSamplerLocation, 1);
        // 1 / 64 per pixel turns window coordinates into texture coordinates of the depth image,
        // which is as large as the viewport.
        glUniform4f(s.invWHLocation, 0.0f, 0.0f, 1.0f / kViewport, 1.0f / kViewport);
        glUniform1f(s.opacityLocation, 0.75f);
        Plane(2.0f).draw();
        return centre;
    };
    // Here the measured surface is coloured, not the drawn face. The face only decides which
    // pixels run the program; the point is found from the measured depth along the pixel's ray.
    auto depthHighlight = [=](Textures& t, float measured) {
        t.uniformDepth(1, kViewport, kViewport, measured);
        bv::CubeDepthHighlightProgram s;
        build(s);
        bv::loadShaderMatrix(s.projectionLocation, P);
        bv::loadShaderMatrix(s.modelViewLocation, I);
        glUniform1i(s.depthSamplerLocation, 1);
        glUniform4f(s.invWHLocation, 0.0f, 0.0f, 1.0f / kViewport, 1.0f / kViewport);
        glUniform1f(s.boxExtentXLocation, 10.0f);
        glUniform1f(s.boxExtentYLocation, 10.0f);
        glUniform1f(s.upperPlaneHeightLocation, 1.0f);
        glUniform1f(s.scaleLocation, 0.5f);
        glUniform4f(s.cameraCenterLocation, 0.0f, 0.0f, 0.0f, 1.0f);
        glUniform1f(s.opacityLocation, 0.8f);
        // A face over x, y in [0.1, 1] m at 2 m; the read pixel looks at (0.5, 0.5, 2).
        Plane(2.0f, false, 0.05f, 0.05f, 0.5f, 0.5f).draw();
        // Pixel 36 has slope (36 - 32) / 16 = 0.25, inside the face's 0.05 to 0.5. With 1500 mm
        // measured, the same ray ends at (0.375, 0.375, 1.5). The red of 1.5 expected there
        // survives only because the framebuffer holds floats.
        return std::array<int, 2>{36, 36};
    };
    // Uniform luma and chroma images, so the result depends on the colour conversion and opacity
    // alone. The chroma image has half the luma's size in each direction, with two interleaved
    // bytes per texel.
    auto ycbcr = [=](Textures& t, float luma, uint8_t crByte, float opacity) {
        std::vector<float> y(16 * 16, luma);
        t.make(0, 16, 16, GL_R32F, GL_RED, GL_FLOAT, y.data());
        std::vector<uint8_t> c(8 * 8 * 2);
        for (size_t i = 0; i < c.size(); i += 2) {
            // The first chroma byte stays at the neutral 128, which is why the expected blue
            // equals the luma in each case. The second byte drives red up and green down.
            c[i] = 128;
            c[i + 1] = crByte;
        }
        t.make(1, 8, 8, GL_RG8, GL_RG, GL_UNSIGNED_BYTE, c.data());
        bv::YCbCrImageShader s;
        build(s);
        s.drawFullScreen(opacity, 0, 1, nullptr, false, I, I);
        return centre;
    };
    // Each column of the image has its own value, so the colour read back tells which column was
    // looked up.
    auto background = [=](Textures& t, double planeDepth, float translationX) {
        std::vector<float> gradient(16 * 16);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                gradient[size_t(y * 16 + x)] = (x + 0.5f) / 16.0f;
        t.make(2, 16, 16, GL_R32F, GL_RED, GL_FLOAT, gradient.data());
        bv::CameraBackgroundShader s;
        build(s);
        // Clip-space (x, y, 0, 1) goes to the eye point (x, y, 1).
        const Matrix4 inverseProjection = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1};
        KV::Intrinsics brown = KV::Intrinsics::Zero();
        // With focal length and centre 8, a slope of -1 maps to column 0 and +1 to column 16. The
        // image then spans exactly the clip-space width.
        brown.width = brown.height = 16;
        brown.fx = brown.fy = brown.cx = brown.cy = 8.0f;
        // At plane depth 2 the shift is 0.5 / 2 = 0.25 of a half-width. Pixel 32 then moves from
        // position 8.125 to 10.125, so the value goes from 8.5 / 16 to 10.5 / 16. With depth NaN
        // or 0 the translation must have no effect.
        const Matrix4 renderToImage = kvgltest::translationMatrix(translationX, 0.0f, 0.0f);
        s.setUniforms(2, inverseProjection.data(), brown, FisheyeIntrinsics(), 1.0f, renderToImage.data(),
                      planeDepth);
        s.draw();
        return centre;
    };
    // Pixel 32's centre is at NDC x = 1/64: the gradient's value there, shifted by the plane's
    // translation (in image half-widths).
    auto gradientAt = [](float ndcX) { return (std::floor((ndcX + 1.0f) * 8.0f) + 0.5f) / 16.0f; };
    auto ramp = [=](Textures&, float distance) {
        bv::DistanceColoredLineShader s;
        build(s);
        const float colour[3] = {0.0f, 0.0f, 0.0f};
        s.setUniforms(P, I, colour, 100.0f, 1.0f, 5.0f, 1.0f, 1.0f);
        // A point on the optical axis falls on pixel (32, 32) at any distance, and its distance
        // from the camera equals its z. Only the colour ramp changes between the cases.
        const float point[4] = {0.0f, 0.0f, distance, 1.0f};
        drawArrays(GL_POINTS, 1, {{bv::kAttributePosition, 4, point}});
        s.unbind();
        return centre;
    };
    auto fadingPoint = [=](Textures&, float distance) {
        bv::FadingPointShader s;
        build(s);
        const float colour[3] = {0.0f, 1.0f, 0.5f};
        // Fading starts at 1 m and the fade end is 2 m, so the point is gone beyond their sum of 3
        // m. The cases try 0.5 m, with the full colour, and 3.01 m, where the background must
        // remain.
        s.setUniforms(P, I, colour, 1.0f, 2.0f);
        // Lets the vertex program choose the point size. It is switched off again after the draw
        // because it is context state and other scenes draw points at the fixed size.
        glEnable(GL_PROGRAM_POINT_SIZE);
        const float point[4] = {0.0f, 0.0f, distance, 1.0f};
        drawArrays(GL_POINTS, 1, {{bv::kAttributePosition, 4, point}});
        glDisable(GL_PROGRAM_POINT_SIZE);
        return centre;
    };
    // Looking straight down at the floor from 2 m: eye = (world x, world z, 2 - world y).
    auto floorAt = [=](Textures&, std::array<int, 2> pixel) {
        bv::InfiniteFloorShader s;
        build(s);
        // Stored column by column, so the last four numbers are the translation of 2 m. The floor
        // is then 2 m away and pixel p sees (p - 32) / 8 metres: 40 gives the whole metre 1, and
        // 36 gives 0.5, half-way between lines.
        const Matrix4 lookDown = {1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, 0, 0, 2, 1};
        s.draw(P, lookDown.data(), 0.0f, 1.0f);
        return pixel;
    };
    // first and second hold u, v and a blend weight. In a two-texel image u = 0.25 picks the first
    // texel and 0.75 the second. Weights 1 and 3 give a red of (0.1 + 3 * 0.9) / 4 = 0.7. With
    // both weights 0 there is nothing to divide by, and the program answers red.
    auto keyframes = [=](Textures& t, std::vector<float> first, std::vector<float> second) {
        // Two texels; the program swaps their channels to (b, g, r).
        const float texels[8] = {0.3f, 0.2f, 0.1f, 1.0f, 0.7f, 0.8f, 0.9f, 1.0f};
        t.make(0, 2, 1, GL_RGBA32F, GL_RGBA, GL_FLOAT, texels);
        bv::KeyframeBlendShader s;
        build(s);
        s.setUniforms(P, I, 1.0f, GL_TEXTURE0);
        Plane(1.0f).draw({{bv::kAttributeTexCoord, first}, {bv::kAttributeTexCoord2, second}});
        return centre;
    };

    return {
        {"CubeOccludedLineProgram: drawn over a measured depth of 0 mm",
         [=](Textures& t) { return occludedLine(t, 0.0f); }, {1.0f, 1.0f, 1.0f, 0.75f}, 1e-6f},
        {"CubeOccludedLineProgram: drawn over 20000 mm (not a valid depth)",
         [=](Textures& t) { return occludedLine(t, 20000.0f); }, {1.0f, 1.0f, 1.0f, 0.75f}, 1e-6f},
        {"CubeOccludedLineProgram: drawn in front of 2500 mm",
         [=](Textures& t) { return occludedLine(t, 2500.0f); }, {1.0f, 1.0f, 1.0f, 0.75f}, 1e-6f},
        {"CubeOccludedLineProgram: hidden behind 1500 mm",
         [=](Textures& t) { return occludedLine(t, 1500.0f); }, kCleared, 1e-6f},
        {"CubeDepthHighlightProgram: 1500 mm inside the box coloured by height",
         [=](Textures& t) { return depthHighlight(t, 1500.0f); }, {1.5f, 0.5f, 0.0f, 0.8f}, 1e-4f},
        {"CubeDepthHighlightProgram: a measured depth of 0 is transparent black",
         [=](Textures& t) { return depthHighlight(t, 0.0f); }, {0.0f, 0.0f, 0.0f, 0.0f}, 1e-6f},
        {"CubeDepthHighlightProgram: 20000 mm lies outside the box",
         [=](Textures& t) { return depthHighlight(t, 20000.0f); }, {kAny, kAny, kAny, 0.0f}, 1e-6f},
        {"YCbCrImageShader: Y 0.5 with chroma 128/255 is grey 0.5",
         [=](Textures& t) { return ycbcr(t, 0.5f, 128, 1.0f); }, {0.5f, 0.5f, 0.5f, 1.0f}, 1e-5f},
        {"YCbCrImageShader: red difference",
         [=](Textures& t) { return ycbcr(t, 0.5f, 200, 1.0f); },
         {0.5f + 1.40751968503937f * cr, 0.5f - 0.716947846382916f * cr, 0.5f, 1.0f}, 1e-4f},
        {"YCbCrImageShader::drawQuad: 0.9999 draws over the red background unblended",
         [=](Textures& t) {
             // Replaces the grey background with red so that mixing would show. Blending at 0.9999
             // would give a red of 0.50005 instead of 0.5, five times the tolerance away. The
             // runner clears to grey again before the next scene.
             glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
             glClear(GL_COLOR_BUFFER_BIT);
             return ycbcr(t, 0.5f, 128, 0.9999f);
         },
         {0.5f, 0.5f, 0.5f, 0.9999f}, 1e-5f},
        {"YCbCrImageShader::drawQuad: 0.9998 blends",
         [=](Textures& t) {
             // Just below the limit the red background must show through: red becomes 0.5 * 0.9998
             // + 0.0002 = 0.5001, while green drops to 0.4999.
             glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
             glClear(GL_COLOR_BUFFER_BIT);
             return ycbcr(t, 0.5f, 128, 0.9998f);
         },
         {0.5f * 0.9998f + 0.0002f, 0.5f * 0.9998f, kAny, kAny}, 1e-5f},
        {"CameraBackgroundShader: plane depth NaN means 1 m without the translation",
         [=](Textures& t) { return background(t, std::numeric_limits<double>::quiet_NaN(), 0.5f); },
         {gradientAt(1.0f / 64.0f), gradientAt(1.0f / 64.0f), gradientAt(1.0f / 64.0f), 1.0f}, 1e-5f},
        {"CameraBackgroundShader: plane depth 0 likewise",
         [=](Textures& t) { return background(t, 0.0, 0.5f); },
         {gradientAt(1.0f / 64.0f), kAny, kAny, 1.0f}, 1e-5f},
        {"CameraBackgroundShader: plane depth 2 m moves by half the translation",
         [=](Textures& t) { return background(t, 2.0, 0.5f); },
         {gradientAt(1.0f / 64.0f + 0.25f), kAny, kAny, 1.0f}, 1e-5f},
        {"ColorImageLevelsShader: gamma at 0.018 takes the power branch, 0.01 the linear one",
         [=](Textures& t) {
             const float texel[4] = {0.018f, 0.01f, 0.5f, 1.0f};
             t.make(0, 1, 1, GL_RGBA32F, GL_RGBA, GL_FLOAT, texel);
             bv::ColorImageLevelsShader s;
             build(s);
             // Gain 1 with levels 0 and 1 leaves the texel as it is, so only the gamma step acts.
             // Green checks the linear branch with 0.01 * 4.5 = 0.045, and alpha carries the
             // opacity 0.7 without gamma.
             s.setUniforms(P, I, GL_TEXTURE0, 0.7f, 1.0f, 0.0f, 1.0f, true);
             Plane(1.0f).draw({{bv::kAttributeTexCoord, {0.5f, 0.5f}}});
             return centre;
         },
         {bt709At018, 0.045f, bt709AtHalf, 0.7f}, 2e-5f},
        {"IntensityImageLevelsShader: the levelled mean in red",
         [=](Textures& t) {
             const float texel[4] = {0.2f, 0.4f, 0.9f, 1.0f};
             t.make(0, 1, 1, GL_RGBA32F, GL_RGBA, GL_FLOAT, texel);
             bv::IntensityImageLevelsShader s;
             build(s);
             // Gain 2 and a lower level of 0.2 turn the channels into 0.2, 0.6 and 1.6, with a
             // mean of 0.8. The 1.6 goes into the mean unclamped; cut to 1 it would give 0.6.
             s.setUniforms(P, I, GL_TEXTURE0, 1.0f, 2.0f, 0.2f, 1.2f, false);
             Plane(1.0f).draw({{bv::kAttributeTexCoord, {0.5f, 0.5f}}});
             return centre;
         },
         {((0.4f - 0.2f) + (0.8f - 0.2f) + (1.8f - 0.2f)) / 3.0f, 0.0f, 0.0f, 1.0f}, 1e-4f},
        {"VertexColorShader: opacity 0.995 is loaded as 1.0",
         [=](Textures&) {
             bv::VertexColorShader s;
             build(s);
             // The same scene is drawn with UnlitVertexColorShader below. The two differ in alpha:
             // this program rounds 0.995 up to 1, the other keeps it, and the tolerance of 1e-5
             // separates the two.
             s.setUniforms(P, I, 0.995f);
             Plane(1.0f).draw({{bv::kAttributeColor, {0.2f, 0.4f, 0.6f}}});
             s.unbind();
             return centre;
         },
         {0.2f, 0.4f, 0.6f, 1.0f}, 1e-5f},
        {"UnlitVertexColorShader: opacity 0.995 is loaded as is, unblended",
         [=](Textures&) {
             bv::UnlitVertexColorShader s;
             build(s);
             s.setUniforms(P, I, 0.995f);
             Plane(1.0f).draw({{bv::kAttributeColor, {0.2f, 0.4f, 0.6f}}});
             s.unbind();
             return centre;
         },
         {0.2f, 0.4f, 0.6f, 0.995f}, 1e-5f},
        {"XrayShader: a face seen head-on is black",
         [=](Textures&) {
             bv::XrayShader s;
             build(s);
             s.setUniforms(P, I, 1.0f);
             // On the optical axis the viewing ray is parallel to the plane's normal, so this is
             // exactly head-on. A pixel away from the centre would see the face at an angle.
             Plane(1.0f).draw();
             return centre;
         },
         {0.0f, 0.0f, 0.0f, 1.0f}, 1e-5f},
        {"ShadedGrayHighlightShader: nearer than the highlight depth is red at half opacity",
         [=](Textures&) {
             bv::ShadedGrayHighlightShader s;
             build(s);
             // The plane at 1 m is nearer than the highlight depth of 1.5 m. The requested opacity
             // is 1, but the highlight writes 0.5.
             s.setUniformsWithHighlight(P, I, 1.0f, 1.5f);
             Plane(1.0f).draw();
             return centre;
         },
         {1.0f, 0.0f, 0.0f, 0.5f}, 1e-5f},
        {"KeyframeBlendShader: both weights 0 give red",
         [=](Textures& t) { return keyframes(t, {0.25f, 0.5f, 0.0f}, {0.75f, 0.5f, 0.0f}); },
         {1.0f, 0.0f, 0.0f, 1.0f}, 1e-5f},
        {"KeyframeBlendShader: weights 1 and 3 blend the two lookups",
         [=](Textures& t) { return keyframes(t, {0.25f, 0.5f, 1.0f}, {0.75f, 0.5f, 3.0f}); },
         {(0.1f + 3 * 0.9f) / 4, (0.2f + 3 * 0.8f) / 4, (0.3f + 3 * 0.7f) / 4, 1.0f}, 1e-5f},
        {"DistanceColoredLineShader: the ramp's minimum distance is almost red",
         [=](Textures& t) { return ramp(t, 1.0f); }, {1.0f, 0.01f, 0.01f, 1.0f}, 1e-4f},
        {"DistanceColoredLineShader: the ramp's maximum distance is almost blue",
         [=](Textures& t) { return ramp(t, 5.0f); }, {0.0f, 0.01f, 1.0f, 1.0f}, 1e-4f},
        {"FadingPointShader: a near point is drawn in its colour",
         [=](Textures& t) { return fadingPoint(t, 0.5f); }, {0.0f, 1.0f, 0.5f, 1.0f}, 1e-6f},
        {"FadingPointShader: beyond fade start + fade end the point vanishes",
         [=](Textures& t) { return fadingPoint(t, 3.01f); }, kCleared, 1e-6f},
        {"InfiniteFloorShader: a line on the whole metre x = 1",
         [=](Textures& t) { return floorAt(t, {40, 36}); }, {kAny, kAny, 1.0f, 1.0f}, 1e-3f},
        {"InfiniteFloorShader: nothing half-way between lines",
         [=](Textures& t) { return floorAt(t, {36, 36}); }, kCleared, 1e-3f},
    };
}


// Window depth (0..1) of eye depth z under viewProjection().
float windowDepthAt(float z)
{
    // Elements 10 and 14 of the column-major matrix give clip z for a point with w = 1. Dividing
    // by z is the perspective division, as clip w equals eye depth, and the last step maps -1..1
    // to 0..1. z must not be 0.
    const Matrix4 projection = viewProjection();
    return ((projection[10] * z + projection[14]) / z + 1.0f) * 0.5f;
}

// The checkerboard over a plane at eye depth z whose stored depth is storedDepth.
std::array<int, 2> drawCheckerboard(Textures& textures, bool antialiasing, float z, float storedDepth,
                                    std::vector<float> normal, std::array<int, 2> pixel)
{
    // The program draws its pattern only where this stored depth matches the plane's own window
    // depth. Passing windowDepthAt(z) makes the plane visible, and another value such as 0.5 hides
    // it.
    std::vector<float> depth(size_t(kViewport) * kViewport, storedDepth);
    const GLuint depthTexture = textures.make(0, kViewport, kViewport, GL_R32F, GL_RED, GL_FLOAT, depth.data());
    bv::CheckerboardShader shader(antialiasing);
    build(shader);
    const Matrix4 projection = viewProjection(), identity = kvgltest::identityMatrix();
    // The texture is passed by name here and not by unit, so make()'s return value is needed. Unit
    // 0 is made active again before the plane is drawn.
    shader.setUniforms(projection.data(), identity.data(), depthTexture);
    glActiveTexture(GL_TEXTURE0);
    // Replaces the plane's normal for the choice of pattern axes only. The geometry still faces
    // the camera, so the same pixels are covered.
    Plane(z).draw({{bv::kAttributeNormal, normal}});
    return pixel;
}

// The surface grid over a plane at eye depth 0.96 m (a pixel is 6 cm there) whose stored depth is
// storedDepth.
std::array<int, 2> drawSurfaceGrid(Textures& textures, float storedDepth, std::array<int, 2> pixel)
{
    // Works like the stored depth in drawCheckerboard: the grid appears only where this value
    // agrees with the plane's window depth.
    std::vector<float> depth(size_t(kViewport) * kViewport, storedDepth);
    const GLuint depthTexture = textures.make(0, kViewport, kViewport, GL_R32F, GL_RED, GL_FLOAT, depth.data());
    bv::SurfaceGridShader shader;
    build(shader);
    const Matrix4 projection = viewProjection(), identity = kvgltest::identityMatrix();
    shader.setUniforms(projection.data(), identity.data(), depthTexture, 0.5f);
    glActiveTexture(GL_TEXTURE0);
    Plane(0.96f).draw();
    return pixel;
}

// A gradient image (value (column + 0.5) / 16) behind the scene through a Brown or fisheye camera
// of focal length 8 and centre 8 over 16 x 16 pixels.
std::array<int, 2> drawBackground(Textures& textures, bool fisheye, float opacity, std::array<int, 2> pixel)
{
    std::vector<float> gradient(16 * 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            gradient[size_t(y * 16 + x)] = (x + 0.5f) / 16.0f;
    textures.make(2, 16, 16, GL_R32F, GL_RED, GL_FLOAT, gradient.data());
    bv::CameraBackgroundShader shader;
    build(shader);
    const Matrix4 inverseProjection = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1};
    KV::Intrinsics brown = KV::Intrinsics::Zero();
    brown.width = brown.height = 16;
    brown.fx = brown.fy = brown.cx = brown.cy = 8.0f;
    // Left as constructed, the record does not count as usable and the Brown camera is taken.
    // Filling in size, focal length and centre selects the fisheye model. Its zero coefficients
    // leave the plain angle, position = 8 * angle + 8, which backgroundValueAt repeats.
    FisheyeIntrinsics model;
    if (fisheye) {
        model.width = model.height = 16;
        model.fx = model.fy = model.cx = model.cy = 8.0f;
        model.k1 = model.k2 = model.k3 = model.k4 = 0.0f;
    }
    // No render-to-image matrix and a plane at 1 m, so the lookup depends on the camera model
    // alone.
    shader.setUniforms(2, inverseProjection.data(), brown, model, opacity, nullptr, 1.0);
    shader.draw();
    return pixel;
}

// The gradient value the background shows at NDC (x, y) through either camera model.
float backgroundValueAt(float x, float y, bool fisheye)
{
    // Without distortion the Brown camera maps the slope straight to the image, so x is used
    // unchanged.
    float u = x;
    if (fisheye) {
        // The fisheye image distance grows with the angle atan(rho) instead of the slope rho, and
        // x / rho keeps the direction. x and y must not both be 0 here, because of the division.
        const float rho = std::sqrt(x * x + y * y);
        u = std::atan(rho) * x / rho;
    }
    // Repeats the nearest lookup: find the column, then take its centre value. For pixel (56, 32),
    // x is 0.765625. Brown gives 14.125, column 14, value 0.90625; fisheye gives about 13.23,
    // column 13, value 0.84375. The pixel is far enough out for the models to hit different
    // columns.
    const float pixel = u * 8.0f + 8.0f;
    return (std::floor(pixel) + 0.5f) / 16.0f;
}

std::vector<ReadBackCase> texturedAndImageSpaceCases()
{
    // Static for the same reason as in moreReadBackCases: the lambdas run later and hold only
    // pointers into these matrices.
    static const Matrix4 projection = viewProjection();
    static const Matrix4 identity = kvgltest::identityMatrix();
    const float* P = projection.data();
    const float* I = identity.data();
    const std::array<int, 2> centre = {32, 32};
    const float cr = 200.0f / 255.0f - 128.0f / 255.0f;
    // NDC of pixel (56, 32)'s centre in the 64-pixel viewport.
    const float farX = 56.5f / 32.0f - 1.0f, midY = 32.5f / 32.0f - 1.0f;

    // Serves both channel orders. The Rgb program is passed through a reference to the Bgr one, so
    // build() sees the base type and both get identical uniforms, texel and geometry.
    auto texturedMesh = [=](Textures& t, bv::TexturedMeshBgrShader& s) {
        const float texel[4] = {0.1f, 0.2f, 0.3f, 1.0f};
        t.make(0, 1, 1, GL_RGBA32F, GL_RGBA, GL_FLOAT, texel);
        build(s);
        s.setUniforms(P, I, 0.8f, GL_TEXTURE0);
        Plane(1.0f).draw({{bv::kAttributeTexCoord, {0.5f, 0.5f}}});
        return centre;
    };
    auto ycbcrVariant = [=](Textures& t, bool lighting, bool lumaOnly, const KV::Intrinsics* intrinsics,
                            std::array<int, 2> pixel) {
        // A horizontal gradient, unlike the constant luma used in moreReadBackCases, so a lookup
        // moved by lens distortion changes the value.
        std::vector<float> y(16 * 16);
        for (int row = 0; row < 16; ++row)
            for (int column = 0; column < 16; ++column)
                y[size_t(row * 16 + column)] = (column + 0.5f) / 16.0f;
        t.make(0, 16, 16, GL_R32F, GL_RED, GL_FLOAT, y.data());
        // Deliberately not neutral: if the luma-only switch were ignored, red would come out about
        // 0.397 too high.
        const uint8_t chroma[2] = {128, 200};
        t.make(1, 1, 1, GL_RG8, GL_RG, GL_UNSIGNED_BYTE, chroma);
        bv::YCbCrImageShader s;
        // The three switches are set before build() so that initialize() already sees them.
        s.enableLighting = lighting;
        s.onlyYChannel = lumaOnly;
        s.handleDistortion = intrinsics != nullptr;
        build(s);
        // Sets the current value of the attribute, which OpenGL uses for all vertices while no
        // array is enabled for it. The value outlives the draw and the program, so it is set back
        // to zero for the scenes that follow.
        glVertexAttrib3f(bv::kAttributeNormal, 0.6f, 0.0f, 0.8f);
        s.drawFullScreen(1.0f, 0, 1, intrinsics, false, I, I);
        glVertexAttrib3f(bv::kAttributeNormal, 0.0f, 0.0f, 0.0f);
        return pixel;
    };
    // The luma the distorted lookup of pixel (56, 32) lands on, by the program's model (a texel
    // away from the undistorted one, inside the image).
    static KV::Intrinsics camera = KV::Intrinsics::Zero();
    // The camera is static because its address is handed to a scene that runs after this function
    // has returned.
    camera.width = camera.height = 16;
    camera.fx = camera.fy = camera.cx = camera.cy = 8.0f;
    camera.k1 = 0.3f;
    camera.k2 = 0.02f;
    // The image's rows run downwards while window rows run upwards, hence 1 - for v.
    const float u = 56.5f / 64.0f, v = 1.0f - 32.5f / 64.0f;
    const float x = (u * 16.0f - 8.0f) / 8.0f, y = (v * 16.0f - 8.0f) / 8.0f, r2 = x * x + y * y;
    // Here x = 0.765625 and r2 is about 0.586, so the radial factor is about 1.183 and the lookup
    // moves from column position 14.125 to about 15.24. That is column 15, value 0.96875, instead
    // of column 14, value 0.90625. Stronger coefficients could push it past the image edge at 16.
    const float distortedU = (x * (1.0f + 0.3f * r2 + 0.02f * r2 * r2) * 8.0f + 8.0f) / 16.0f;
    const float distortedLuma = (std::floor(distortedU * 16.0f) + 0.5f) / 16.0f;
    const float straightLuma = (std::floor(u * 16.0f) + 0.5f) / 16.0f;

    // Expected values are worked out from the same formulas and constants as the scene, so
    // changing a camera, a pixel or a texel means changing both sides.
    return {
        {"TexturedMeshBgrShader: texel channels swapped",
         [=](Textures& t) {
             bv::TexturedMeshBgrShader s;
             return texturedMesh(t, s);
         },
         {0.3f, 0.2f, 0.1f, 0.8f}, 1e-6f},
        {"TexturedMeshRgbShader: texel channels as they are",
         [=](Textures& t) {
             bv::TexturedMeshRgbShader s;
             return texturedMesh(t, s);
         },
         {0.1f, 0.2f, 0.3f, 0.8f}, 1e-6f},
        {"LitTexturedMeshShader: a face lit head-on by a light at the camera",
         [=](Textures& t) {
             const float texel[4] = {0.5f, 0.25f, 1.0f, 1.0f};
             t.make(0, 1, 1, GL_RGBA32F, GL_RGBA, GL_FLOAT, texel);
             bv::LitTexturedMeshShader s;
             build(s);
             bv::loadShaderMatrix(s.projectionLocation, P);
             bv::loadShaderMatrix(s.modelViewLocation, I);
             glUniform1f(s.opacityLocation, 0.9f);
             glUniform1i(s.samplerLocation, 0);
             // With the light at the camera and the centre pixel on the axis, normal, light and
             // view directions line up. Both cosines are 1, so shininess has no influence. Ambient
             // plus diffuse, 0.2 + 0.6, scales the texel and the specular 0.1 is added on top: 0.5
             // * 0.8 + 0.1 = 0.5 in red.
             glUniform3f(s.lightPositionLocation, 0.0f, 0.0f, 0.0f);
             glUniform4f(s.lightAmbientColorLocation, 0.2f, 0.2f, 0.2f, 1.0f);
             glUniform4f(s.lightDiffuseColorLocation, 0.6f, 0.6f, 0.6f, 1.0f);
             glUniform4f(s.lightSpecularColorLocation, 0.1f, 0.1f, 0.1f, 1.0f);
             glUniform4f(s.materialAmbientFactorLocation, 1.0f, 1.0f, 1.0f, 1.0f);
             glUniform4f(s.materialDiffuseFactorLocation, 1.0f, 1.0f, 1.0f, 1.0f);
             glUniform4f(s.materialSpecularFactorLocation, 1.0f, 1.0f, 1.0f, 1.0f);
             glUniform1f(s.materialShininessLocation, 8.0f);
             Plane(2.0f).draw({{bv::kAttributeTexCoord, {0.5f, 0.5f}}});
             return centre;
         },
         {0.5f * 0.8f + 0.1f, 0.25f * 0.8f + 0.1f, 1.0f * 0.8f + 0.1f, 0.9f}, 1e-4f},
        {"YCbCrImageShader: luma only ignores the chroma",
         [=](Textures& t) { return ycbcrVariant(t, false, true, nullptr, {56, 32}); },
         {straightLuma, straightLuma, straightLuma, 1.0f}, 1e-5f},
        {"YCbCrImageShader: lighting by the normal (0.6, 0, 0.8)",
         [=](Textures& t) { return ycbcrVariant(t, true, true, nullptr, {56, 32}); },
         {straightLuma * 0.85f, kAny, kAny, 1.0f}, 1e-5f},
        {"YCbCrImageShader: k1, k2 distortion moves the lookup",
         [=](Textures& t) { return ycbcrVariant(t, false, true, &camera, {56, 32}); },
         {distortedLuma, kAny, kAny, 1.0f}, 1e-5f},
        {"RectifyYCbCrShader: an undistorted identity camera copies the image",
         [=](Textures& t) {
             std::vector<float> y(16 * 16, 0.5f);
             t.make(0, 16, 16, GL_R32F, GL_RED, GL_FLOAT, y.data());
             const uint8_t chroma[2] = {128, 200};
             t.make(1, 1, 1, GL_RG8, GL_RG, GL_UNSIGNED_BYTE, chroma);
             // This program's conversion factors, 1.402 and 0.71414, are not those of
             // YCbCrImageShader, 1.40752 and 0.71695. For this chroma the reds differ by about
             // 0.0016, well above the tolerance of 1e-4, so the two cannot be swapped unnoticed.
             bv::RectifyYCbCrShader s;
             build(s);
             glUniform1i(s.lumaSamplerLocation, 0);
             glUniform1i(s.chromaSamplerLocation, 1);
             glUniform2f(s.chromaOffsetLocation, 0.0f, 0.0f);
             glUniform1f(s.opacityLocation, 1.0f);
             glUniform4f(s.sourceIntrinsicsLocation, 8.0f, 8.0f, 8.0f, 8.0f);
             // The inverse focal lengths undo the source camera's: (p - 8) / 8 * 8 + 8 = p. With
             // zero distortion each output pixel reads its own source pixel.
             glUniform4f(s.outputInverseIntrinsicsLocation, 1.0f / 8.0f, 1.0f / 8.0f, 8.0f, 8.0f);
             glUniform2f(s.distortionLocation, 0.0f, 0.0f);
             glUniform2f(s.imageSizeLocation, 16.0f, 16.0f);
             // Texture coordinates in strip order, two corners with u = 0 and then two with u = 1.
             // The four pairs must match the corner order of kFullScreenStripPositions.
             const float coords[8] = {0, 0, 0, 1, 1, 0, 1, 1};
             bv::drawClientQuadStrip(bv::kFullScreenStripPositions, coords);
             return centre;
         },
         {0.5f + 1.402f * cr, 0.5f - 0.71414f * cr, 0.5f, 1.0f}, 1e-4f},
        {"CameraBackgroundShader: the Brown model",
         [=](Textures& t) { return drawBackground(t, false, 1.0f, {56, 32}); },
         {backgroundValueAt(farX, midY, false), kAny, kAny, 1.0f}, 1e-5f},
        {"CameraBackgroundShader: the fisheye model when its record is usable",
         [=](Textures& t) { return drawBackground(t, true, 1.0f, {56, 32}); },
         {backgroundValueAt(farX, midY, true), kAny, kAny, 1.0f}, 1e-5f},
        {"CameraBackgroundShader: 0.9999 draws over the red background unblended",
         [=](Textures& t) {
             glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
             glClear(GL_COLOR_BUFFER_BIT);
             return drawBackground(t, false, 0.9999f, {56, 32});
         },
         {backgroundValueAt(farX, midY, false), kAny, kAny, 0.9999f}, 1e-5f},
        {"CameraBackgroundShader: 0.9998 blends",
         [=](Textures& t) {
             // Mixing with red adds a little to the image value: 0.90625 * 0.9998 + 0.0002 is
             // about 0.906269, or 1.9e-5 above the plain 0.90625 and so just outside the
             // tolerance.
             glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
             glClear(GL_COLOR_BUFFER_BIT);
             return drawBackground(t, false, 0.9998f, {56, 32});
         },
         {backgroundValueAt(farX, midY, false) * 0.9998f + 0.0002f, kAny, kAny, kAny}, 1e-5f},
        {"GrayTexturedQuadShader: flip shows the last image row at the top",
         [=](Textures& t) {
             // The first value is row 0 of the texture. A column of two rows is enough to show
             // which one ends up on top.
             const float rows[2] = {0.25f, 0.75f};
             t.make(0, 1, 2, GL_R32F, GL_RED, GL_FLOAT, rows);
             bv::GrayTexturedQuadShader s;
             build(s);
             s.drawFullScreen(0.5f, 0, true, I, I, 1.0f);
             // Row 48 lies in the upper half of the viewport, where the flipped image shows 0.75.
             // Mixing at half opacity with the 0.25 background would have given 0.5, so the case
             // also fixes that the quad is written unblended.
             return std::array<int, 2>{32, 48};
         },
         {0.75f, 0.75f, 0.75f, 0.5f}, 1e-6f},
        {"ImagePointShader: a point in image pixels (y down) in its colour",
         [=](Textures&) {
             bv::ImagePointShader s;
             build(s);
             glUniform2f(s.imageDimensionsLocation, float(kViewport), float(kViewport));
             glUniform4f(s.colorLocation, 0.2f, 0.4f, 0.6f, 0.8f);
             glUniform1f(glGetUniformLocation(s.program, "_u_pointSize_"), 1.0f);
             const float point[2] = {10.5f, 20.5f};
             // Unlike the client arrays elsewhere, the point goes through the program's own
             // buffer, so the null pointer below means offset 0 in it. The buffer is unbound at
             // the end because the other scenes pass client addresses.
             glBindBuffer(GL_ARRAY_BUFFER, s.buffer);
             glBufferData(GL_ARRAY_BUFFER, sizeof(point), point, GL_STATIC_DRAW);
             glEnableVertexAttribArray(0);
             glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
             glDrawArrays(GL_POINTS, 0, 1);
             glDisableVertexAttribArray(0);
             glBindBuffer(GL_ARRAY_BUFFER, 0);
             // Image row 20 from the top is row 64 - 21 = 43 from the bottom, the direction in
             // which pixels are read back.
             return std::array<int, 2>{10, kViewport - 21};
         },
         {0.2f, 0.4f, 0.6f, 0.8f}, 1e-6f},
        {"CheckerboardShader: squares with both coordinates past the half are dark",
         [=](Textures& t) { return drawCheckerboard(t, false, 1.0f, windowDepthAt(1.0f), {0, 0, -1}, {35, 35}); },
         {0.0f, 0.0f, 0.0f, 0.5f}, 1e-5f},
        {"CheckerboardShader: mixed halves are bright, also antialiased",
         [=](Textures& t) { return drawCheckerboard(t, true, 1.0f, windowDepthAt(1.0f), {0, 0, -1}, {33, 35}); },
         {1.0f, 1.0f, 1.0f, 0.5f}, 1e-5f},
        {"CheckerboardShader: hidden where the stored depth differs",
         [=](Textures& t) { return drawCheckerboard(t, false, 1.0f, 0.5f, {0, 0, -1}, {33, 35}); },
         {0.0f, 0.0f, 0.0f, 0.0f}, 1e-6f},
        // Pixel column 37 looks at world x = 0.3 m, on both grids' lines; row 33 at y = 0.06 m,
        // inside both grids' cells; column 38 at x = 0.36 m, inside them too.
        {"SurfaceGridShader: a line where x is a whole number of cells",
         [=](Textures& t) { return drawSurfaceGrid(t, windowDepthAt(0.96f), {37, 33}); },
         {kAny, 1.0f, kAny, (1.0f + 0.8f) * 0.5f}, 0.05f},
        {"SurfaceGridShader: transparent inside the cells",
         [=](Textures& t) { return drawSurfaceGrid(t, windowDepthAt(0.96f), {38, 33}); },
         {1.0f, 1.0f, 1.0f, 0.0f}, 1e-3f},
        {"SurfaceGridShader: transparent where occluded",
         [=](Textures& t) { return drawSurfaceGrid(t, 0.5f, {37, 33}); }, {1.0f, 1.0f, 1.0f, 0.0f}, 1e-6f},
        {"CheckerboardShader: a normal with x and y 0.7 takes world x, z (the y test wins)",
         [=](Textures& t) {
             // This pixel sees x = 0.066 m and y = 0.197 m at depth 1.05 m. With a normal facing
             // the camera the same pixel is bright in the case above; here z replaces y as the
             // second coordinate and the square turns dark.
             return drawCheckerboard(t, false, 1.05f, windowDepthAt(1.05f), {0.7f, 0.7f, 0.0f}, {33, 35});
         },
         {0.0f, 0.0f, 0.0f, 0.5f}, 1e-5f},
    };
}

void runReadBackCases(const std::vector<ReadBackCase>& cases)
{
    // One context and framebuffer serve the whole table, so state left behind by a scene reaches
    // the next one unless it is reset below. It is declared before the loop so that it outlives
    // each scene's textures.
    kvgltest::OffscreenGL gl(kViewport, kViewport, true);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    for (const ReadBackCase& c : cases) {
        // Adds the case name to any failure raised in this pass of the loop, including the
        // ASSERT_NE inside build().
        SCOPED_TRACE(c.name);
        gl.bindAndClear(kCleared[0], kCleared[1], kCleared[2], kCleared[3]);
        // Programs and scenes may change these, so each case starts from the same state. The
        // values expected in alpha depend on blending being off unless the program itself turns it
        // on.
        glDisable(GL_BLEND);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_CULL_FACE);
        std::array<int, 2> at{};
        {
            // The inner scope deletes the scene's textures before the next case starts. The pixel
            // is read afterwards, which is fine because the draw calls have already been issued
            // and do not lose their result.
            Textures textures;
            at = c.draw(textures);
            // OpenGL keeps a deleted program alive while it is current, so unbinding lets go of
            // one whose shader object has ended with the scene.
            glUseProgram(0);
        }
        const Pixel seen = gl.floatAt(at[0], at[1]);
        // Checked after the read, so errors from the scene and from the read-back are both counted
        // against this case.
        EXPECT_EQ(gl.takeGLError(), 0u);
        // Only the combined code is compared here. Red and green alone would be misleading, as
        // neighbouring codes such as 255 and 256 have quite different bytes.
        if (c.decodeDepth) {
            EXPECT_NEAR(decodeDepthCode(seen), c.expected[0], c.tolerance);
            continue;
        }
        for (int i = 0; i < 4; ++i) {
            if (!std::isnan(c.expected[size_t(i)])) {
                EXPECT_NEAR(seen[size_t(i)], c.expected[size_t(i)], c.tolerance) << "channel " << i;
            }
        }
    }
}

} // namespace

// Each test sets up its own context, so a table can be run alone and state does not carry over
// from one to the next.
TEST(ProgramReadBack, DepthEncodersAndDepthMapPrograms) { runReadBackCases(readBackCases()); }

TEST(ProgramReadBack, CameraImageShadingAndOverlayPrograms) { runReadBackCases(moreReadBackCases()); }

TEST(ProgramReadBack, TexturedLitAndImageSpacePrograms) { runReadBackCases(texturedAndImageSpaceCases()); }
