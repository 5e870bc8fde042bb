/*
 * Compiles and links GLSL text into programs, returning 0 on any failure. Both public builders go
 * through buildProgramWith and differ only in their BuildStyle: the text put in front, whether
 * compile or link errors are printed, and whether stages are detached after linking. Stages are
 * compiled first, attribute locations bound next and the program linked last, with GL objects
 * released on each failing path. A GL context must be current, and the caller owns the returned
 * name.
 */
#include "render/shaders/ProgramBuilder.h"

#include <GL/glew.h>

#include <cstdio>
#include <string>
#include <vector>

namespace bv {

namespace {

// Common prefix of every bv::Shader stage.
const char kShaderFamilyPrefix[] = "#version 330\n\n#define WINDOWS\n";

// GL uses separate queries for shaders and programs, so the flag has to match the kind of object
// passed.
std::string infoLogOf(GLuint object, bool program)
{
    GLint length = 0;
    if (program)
        glGetProgramiv(object, GL_INFO_LOG_LENGTH, &length);
    else
        glGetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
    // The reported length counts the terminating zero, so 1 also means an empty log.
    if (length <= 1)
        return std::string();
    std::vector<char> log(static_cast<size_t>(length), '\0');
    if (program)
        glGetProgramInfoLog(object, length, nullptr, log.data());
    else
        glGetShaderInfoLog(object, length, nullptr, log.data());
    return std::string(log.data());
}

// Returns a shader the caller must delete, or 0 for null text, a failed creation or a failed
// compile.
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
            // The text includes the prefix and defines put in front by the builder, so line
            // numbers in the log match this printout.
            std::printf("Code: %s\n", text);
            std::fflush(stdout);
        }
    }
    glDeleteShader(shader);
    return 0;
}

// How one of the two builders goes about it.
struct BuildStyle {
    const char* prefix;  // put before the defines in each stage's text
    // Compiles one stage: compileGLShader, or compileKVGLShader to print the log and text of a
    // stage that fails.
    unsigned int (*compile)(unsigned int type, const char* text);
    bool reportLink;     // print the log of a failed link
    bool detach;         // detach the stages from a linked program before deleting them
};

GLuint buildProgramWith(const BuildStyle& style, const char* vertexSource, const char* fragmentSource,
                        int attributeCount, const int* locations, const char* const* names, const char* defines)
{
    if (!vertexSource || !fragmentSource)
        return 0;
    // The prefix comes first because #version must precede everything but blanks and comments.
    // Null defines add nothing.
    const std::string prefix = std::string(style.prefix) + (defines ? defines : "");
    const std::string vertexText = prefix + vertexSource;
    const std::string fragmentText = prefix + fragmentSource;
    const GLuint vertex = style.compile(GL_VERTEX_SHADER, vertexText.c_str());
    if (!vertex)
        return 0;
    const GLuint fragment = style.compile(GL_FRAGMENT_SHADER, fragmentText.c_str());
    if (!fragment) {
        // The vertex stage has already compiled here and would leak without this.
        glDeleteShader(vertex);
        return 0;
    }
    GLuint program = glCreateProgram();
    if (!program) {
        glDeleteShader(vertex);
        glDeleteShader(fragment);
        return 0;
    }
    glAttachShader(program, vertex);
    glAttachShader(program, fragment);
    // Bindings take effect only at the next link, so they must be set before it. Null arrays skip
    // the loop, and an entry with a null name or negative location is passed over, leaving that
    // choice to the linker.
    for (int i = 0; i < attributeCount && locations && names; ++i)
        if (names[i] && locations[i] >= 0)
            glBindAttribLocation(program, static_cast<GLuint>(locations[i]), names[i]);
    glLinkProgram(program);
    GLint status = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &status);
    const bool linked = status == GL_TRUE;
    if (!linked && style.reportLink) {
        // The log belongs to the program and has to be read before the program is deleted below.
        const std::string log = infoLogOf(program, true);
        if (!log.empty()) {
            std::printf("Error linking program:\n%s\n", log.c_str());
            std::fflush(stdout);
        }
    }
    if (!linked || style.detach) {
        glDetachShader(program, vertex);
        glDetachShader(program, fragment);
    }
    // Deleting a stage that is still attached only marks it; GL frees it once it is detached or
    // the program goes. Without detach, the stages therefore live as long as the linked program.
    glDeleteShader(vertex);
    glDeleteShader(fragment);
    if (!linked) {
        glDeleteProgram(program);
        return 0;
    }
    return program;
}

} // namespace

unsigned int compileGLShader(unsigned int type, const char* text) { return compileStage(type, text, false); }

unsigned int compileKVGLShader(unsigned int type, const char* text) { return compileStage(type, text, true); }

// Prints the log when linking fails but stays silent when a stage fails to compile; both return 0.
unsigned int buildGLProgram(const char* vertexSource, const char* fragmentSource, int attributeCount,
                            const int* attributeLocations, const char* const* attributeNames, const char* defines)
{
    const BuildStyle style{kShaderFamilyPrefix, compileGLShader, true, true};
    return buildProgramWith(style, vertexSource, fragmentSource, attributeCount, attributeLocations, attributeNames,
                            defines);
}

// Prints compile errors but not link errors, the reverse of buildGLProgram. No prefix is added, so
// any #version must come from the caller, and non-blank defines would land ahead of one in the
// source.
unsigned int buildKVGLProgram(const char* vertexSource, const char* fragmentSource, int attributeCount,
                              const int* attributeLocations, const char* const* attributeNames,
                              const std::string& defines)
{
    const BuildStyle style{"", compileKVGLShader, false, false};
    return buildProgramWith(style, vertexSource, fragmentSource, attributeCount, attributeLocations, attributeNames,
                            defines.c_str());
}

} // namespace bv
