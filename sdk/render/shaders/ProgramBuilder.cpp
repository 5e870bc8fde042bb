#include "render/shaders/ProgramBuilder.h"

#include <GL/glew.h>

#include <cstdio>
#include <string>
#include <vector>

namespace bv {

namespace {

// Common prefix of every bv::Shader stage.
const char kShaderFamilyPrefix[] = "#version 330\n\n#define WINDOWS\n";

std::string infoLogOf(GLuint object, bool program)
{
    GLint length = 0;
    if (program)
        glGetProgramiv(object, GL_INFO_LOG_LENGTH, &length);
    else
        glGetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
    if (length <= 1)
        return std::string();
    std::vector<char> log(static_cast<size_t>(length), '\0');
    if (program)
        glGetProgramInfoLog(object, length, nullptr, log.data());
    else
        glGetShaderInfoLog(object, length, nullptr, log.data());
    return std::string(log.data());
}

GLuint compileStage(GLenum type, const char* text, bool report)
{
    if (!text)
        return 0;
    GLuint shader = glCreateShader(type);
    if (!shader)
        return 0;
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    GLint compiled = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (compiled == GL_TRUE)
        return shader;
    if (report) {
        const std::string log = infoLogOf(shader, false);
        if (!log.empty()) {
            std::printf("Error compiling shader:\n%s\n", log.c_str());
            std::printf("Code: %s\n", text);
            std::fflush(stdout);
        }
    }
    glDeleteShader(shader);
    return 0;
}

// Attaches, binds the attributes and links; the caller deletes the shader objects.
GLuint linkStages(GLuint vertex, GLuint fragment, int attributeCount, const int* locations, const char* const* names,
                  bool reportFailure, bool& linked)
{
    linked = false;
    GLuint program = glCreateProgram();
    if (!program)
        return 0;
    glAttachShader(program, vertex);
    glAttachShader(program, fragment);
    for (int i = 0; i < attributeCount && locations && names; ++i)
        if (names[i] && locations[i] >= 0)
            glBindAttribLocation(program, static_cast<GLuint>(locations[i]), names[i]);
    glLinkProgram(program);
    GLint status = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &status);
    if (status == GL_TRUE) {
        linked = true;
        return program;
    }
    if (reportFailure) {
        const std::string log = infoLogOf(program, true);
        if (!log.empty()) {
            std::printf("Error linking program:\n%s\n", log.c_str());
            std::fflush(stdout);
        }
    }
    return program;
}

} // namespace

unsigned int compileGLShader(unsigned int type, const char* text) { return compileStage(type, text, false); }

unsigned int compileKVGLShader(unsigned int type, const char* text) { return compileStage(type, text, true); }

unsigned int buildGLProgram(const char* vertexSource, const char* fragmentSource, int attributeCount,
                            const int* attributeLocations, const char* const* attributeNames, const char* defines)
{
    if (!vertexSource || !fragmentSource)
        return 0;
    const std::string prefix = std::string(kShaderFamilyPrefix) + (defines ? defines : "");
    const std::string vertexText = prefix + vertexSource;
    const std::string fragmentText = prefix + fragmentSource;
    const GLuint vertex = compileGLShader(GL_VERTEX_SHADER, vertexText.c_str());
    if (!vertex)
        return 0;
    const GLuint fragment = compileGLShader(GL_FRAGMENT_SHADER, fragmentText.c_str());
    if (!fragment) {
        glDeleteShader(vertex);
        return 0;
    }
    bool linked = false;
    GLuint program =
        linkStages(vertex, fragment, attributeCount, attributeLocations, attributeNames, true, linked);
    if (program) {
        glDetachShader(program, vertex);
        glDetachShader(program, fragment);
    }
    glDeleteShader(vertex);
    glDeleteShader(fragment);
    if (!linked && program) {
        glDeleteProgram(program);
        program = 0;
    }
    return program;
}

unsigned int buildKVGLProgram(const char* vertexSource, const char* fragmentSource, int attributeCount,
                              const int* attributeLocations, const char* const* attributeNames,
                              const std::string& defines)
{
    if (!vertexSource || !fragmentSource)
        return 0;
    const std::string vertexText = defines + vertexSource;
    const std::string fragmentText = defines + fragmentSource;
    const GLuint vertex = compileKVGLShader(GL_VERTEX_SHADER, vertexText.c_str());
    if (!vertex)
        return 0;
    const GLuint fragment = compileKVGLShader(GL_FRAGMENT_SHADER, fragmentText.c_str());
    if (!fragment) {
        glDeleteShader(vertex);
        return 0;
    }
    bool linked = false;
    GLuint program =
        linkStages(vertex, fragment, attributeCount, attributeLocations, attributeNames, false, linked);
    glDeleteShader(vertex);
    glDeleteShader(fragment);
    if (!linked && program) {
        glDeleteProgram(program);
        program = 0;
    }
    return program;
}

} // namespace bv
