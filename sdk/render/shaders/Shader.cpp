/*
 * Implements the common program life cycle and the small GL helpers that the shader classes build
 * on. A class passes its texts and attributes to buildProgram, then asks uniformLocation for what
 * it needs, in that order because the lookup reads the stored program. Parameter helpers write to
 * whichever program is current.
 */
#include "render/shaders/Shader.h"

#include "render/shaders/ProgramBuilder.h"
#include "render/shaders/ShaderTexts.h"

#include <GL/glew.h>

#include <cmath>
#include <vector>

namespace bv {

const char kPositionOnlyVertexText[] = R"(
attribute vec4 a_position;
uniform mat4 u_projection;
uniform mat4 u_modelView;
void main()
{
    gl_Position = u_projection * u_modelView * a_position;
}
)";

const char kEyeDepthVertexText[] = R"(
attribute vec4 a_position;
uniform mat4 u_projection;
uniform mat4 u_modelView;
varying float v_eyeZ;
void main()
{
    vec4 eye = u_modelView * a_position;
    v_eyeZ = eye.z;
    gl_Position = u_projection * eye;
}
)";

Shader::~Shader()
{
    // A failed build still ends initialised with program 0, hence both tests.
    if (initialised && program)
        glDeleteProgram(program);
}

void Shader::buildProgram(const char* vertexText, const char* fragmentText,
                          std::initializer_list<Attribute> attributes, const char* defines)
{
    // The builder takes parallel arrays, so each pair is split; index i must mean the same
    // attribute in both.
    std::vector<int> locations;
    std::vector<const char*> names;
    for (const Attribute& attribute : attributes) {
        locations.push_back(attribute.location);
        names.push_back(attribute.name);
    }
    program = buildGLProgram(vertexText, fragmentText, static_cast<int>(locations.size()), locations.data(),
                             names.data(), defines);
}

int32_t Shader::uniformLocation(const char* name) const
{
    // Querying program 0 would raise a GL error, whereas GL silently ignores uniform loads to
    // location -1.
    if (!program)
        return -1;
    return glGetUniformLocation(program, name);
}

void MatrixShader::initialize()
{
    const Attribute extra = extraAttribute();
    if (extra.location >= 0)
        buildProgram(vertexSource(), fragmentSource(), {{kAttributePosition, "a_position"}, extra});
    else
        buildProgram(vertexSource(), fragmentSource(), {{kAttributePosition, "a_position"}});
    projectionLocation = uniformLocation("u_projection");
    modelViewLocation = uniformLocation("u_modelView");
    initialised = true;
}

void MatrixShader::setMatrices(const float* projection, const float* modelView)
{
    loadShaderMatrix(projectionLocation, projection);
    loadShaderMatrix(modelViewLocation, modelView);
}

void loadShaderMatrix(int32_t location, const float* matrix)
{
    if (matrix)
        glUniformMatrix4fv(location, 1, GL_FALSE, matrix);
}

float normalScaleOf(const float* modelView)
{
    if (!modelView)
        return 1.0f;
    // Measuring one column is enough for a rotation with uniform scale: a first column of (0, 2,
    // 0) gives 0.5.
    const double length = std::sqrt(double(modelView[0]) * modelView[0] + double(modelView[1]) * modelView[1] +
                                    double(modelView[2]) * modelView[2]);
    return static_cast<float>(1.0 / length);
}

void enableAlphaBlending()
{
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
}

const float kFullScreenStripPositions[8] = {-1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f, -1.0f};

void drawClientQuadStrip(const float* positions, const float* texCoords)
{
    // While an array buffer is bound, GL reads the pointer arguments as offsets into it. Binding 0
    // makes them client addresses, and the saved binding is restored at the end.
    GLint arrayBuffer = 0;
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &arrayBuffer);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glEnableVertexAttribArray(kAttributePosition);
    glVertexAttribPointer(kAttributePosition, 2, GL_FLOAT, GL_FALSE, 2 * sizeof(float), positions);
    if (texCoords) {
        glEnableVertexAttribArray(kAttributeTexCoord);
        glVertexAttribPointer(kAttributeTexCoord, 2, GL_FLOAT, GL_FALSE, 2 * sizeof(float), texCoords);
    }
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glDisableVertexAttribArray(kAttributePosition);
    if (texCoords)
        glDisableVertexAttribArray(kAttributeTexCoord);
    glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(arrayBuffer));
}

} // namespace bv
