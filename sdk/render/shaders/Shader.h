#pragma once

// bv::Shader: the base of the library's small GL program wrappers. Each class carries the GLSL
// text of its two stages (static storage), builds one program from it with buildGLProgram on
// initialize (fixed attribute locations, "#define" variants), keeps the locations of the uniforms
// it needs and offers typed operations that load its parameters and, for some classes, draw.
//
// Life: constructed (program 0, not initialised) -> initialize, with the owner's GL context
// current (program built or 0 after a failed build, locations stored, initialised) -> parameter
// and draw calls, the owner having made the program current -> destruction with the same context
// current (the program is deleted; an object never initialised makes no GL call). A failed build
// is not retried: program 0 draws nothing and every location is -1.
//
// The family roots add their virtual operations in one of four shapes:
//   A: vertexSource, fragmentSource
//   B: setUniforms, vertexSource, fragmentSource
//   C: setUniforms, unbind, vertexSource, fragmentSource
//   D: setUniforms, unbind, vertexSource, fragmentSource, lookUpUniforms
// setUniforms expects the program current; unbind undoes its blending and makes program 0 current.

#include <cstdint>
#include <initializer_list>

namespace bv {

// Vertex attribute locations shared by every program and the mesh buffers that feed them.
enum ShaderAttribute : int32_t {
    kAttributePosition = 0,   // vec4 position (the viewing ray of depth-map programs, vec2 in 2D)
    kAttributeColor = 1,      // vec3 per-vertex colour
    kAttributeNormal = 2,     // vec3 normal
    kAttributeTexCoord = 3,   // vec2 texture coordinate (first keyframe coordinate: vec3)
    kAttributeTexCoord2 = 4,  // vec3 second keyframe coordinate
    kAttributeRgbaColor = 7,  // vec4 RGBA colour
    kAttributeRgbColor = 8,   // vec3 RGB colour
};

// Opacities below this blend in the shaded families (0.99 itself draws opaque).
inline constexpr float kShaderBlendOpacity = 0.99f;
// Opacities below this blend in the quad and camera-image draws. Compared in single precision, so
// that an opacity of 0.9999 given as a float draws opaque (as a double 0.9999f is below 0.9999).
inline constexpr float kQuadBlendOpacity = 0.9999f;

class Shader
{
public:
    Shader() = default;
    Shader(const Shader&) = delete;
    Shader& operator=(const Shader&) = delete;
    // Deletes the program when initialised; the owning context must be current.
    virtual ~Shader();
    // Builds the program and looks up the uniforms; the owner calls it once, context current.
    virtual void initialize() = 0;

    uint32_t program = 0;
    bool initialised = false;

protected:
    struct Attribute {
        int32_t location;
        const char* name;
    };
    // Builds the program from the two texts (buildGLProgram) and stores it (0 on failure).
    void buildProgram(const char* vertexText, const char* fragmentText, std::initializer_list<Attribute> attributes,
                      const char* defines = nullptr);
    // The location of a uniform of the program (-1 when absent or program 0).
    int32_t uniformLocation(const char* name) const;
};

// Shape A root: the two source getters.
class SourceShader : public Shader
{
public:
    virtual const char* vertexSource() const = 0;
    virtual const char* fragmentSource() const = 0;
};

// Projection and model-view only (setMatrices); the plain programs derive from it.
class MatrixShader : public SourceShader
{
public:
    void initialize() override;
    // Loads both matrices (column-major 4x4); the program is current.
    void setMatrices(const float* projection, const float* modelView);

    int32_t projectionLocation = -1;
    int32_t modelViewLocation = -1;

protected:
    // The attribute the vertex text declares besides the position (location -1: none).
    virtual Attribute extraAttribute() const { return {-1, nullptr}; }
};

// Helpers of the parameter operations (the program current).
// Loads a column-major 4x4 matrix (one matrix, no transpose); null leaves the uniform alone.
void loadShaderMatrix(int32_t location, const float* matrix);
// 1 / length of the model-view's first column: the vertex texts scale normals by it.
float normalScaleOf(const float* modelView);
// Enables blending with (source alpha, one minus source alpha).
void enableAlphaBlending();
// The viewport-filling strip in clip space: top-left, bottom-left, top-right, bottom-right.
extern const float kFullScreenStripPositions[8];
// Draws a four-vertex triangle strip from client memory: positions (2 floats a vertex) on
// attribute 0, texture coordinates (2 floats, may be null) on attribute 3; both attributes are
// disabled afterwards and the caller's array-buffer binding is kept.
void drawClientQuadStrip(const float* positions, const float* texCoords);

} // namespace bv
