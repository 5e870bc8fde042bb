#pragma once

// The two routines that turn GLSL text into a linked GL program, with fixed attribute locations.
// Both run on the thread whose GL context is current, return the program name or 0, and delete
// every GL object they made on the way when a step fails. Their messages go to standard output.
//
// buildGLProgram serves the bv::Shader family: each stage's text is the prefix
// "#version 330\n\n#define WINDOWS\n", then the defines (may be null), then the source. A compile
// failure prints nothing; a link failure prints "Error linking program:\n<log>\n".
//
// buildKVGLProgram serves the lazily built KV shaders: each stage's text is the defines (may be
// empty) followed directly by the source. A compile failure prints "Error compiling
// shader:\n<log>\n" and "Code: <whole text>\n"; a link failure prints nothing.

#include <string>

namespace bv {

// A shader object of type (GL_VERTEX_SHADER, GL_FRAGMENT_SHADER) compiled from text, or 0
// (silently) when it does not compile.
unsigned int compileGLShader(unsigned int type, const char* text);
// As compileGLShader, printing the log and the text on failure.
unsigned int compileKVGLShader(unsigned int type, const char* text);

// attributeLocations and attributeNames hold attributeCount entries each; every attribute is
// bound by name to its location before linking.
unsigned int buildGLProgram(const char* vertexSource, const char* fragmentSource, int attributeCount,
                            const int* attributeLocations, const char* const* attributeNames, const char* defines);
unsigned int buildKVGLProgram(const char* vertexSource, const char* fragmentSource, int attributeCount,
                              const int* attributeLocations, const char* const* attributeNames,
                              const std::string& defines);

} // namespace bv
