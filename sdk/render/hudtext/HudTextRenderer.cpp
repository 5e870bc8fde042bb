/*
 * Turns strings into a queue of glyph quads on the CPU and draws the whole queue with one call,
 * the vertex stage fetching positions and atlas rectangles from two buffer textures. initialize
 * makes the font texture and then the program; begin empties the queue and records GL state,
 * addText appends quads, and flush uploads them if they changed, draws and puts the state back.
 * Texture and uniform work has two forms, by object name or by binding, picked by
 * m_directStateAccess.
 */
#include "render/hudtext/HudTextRenderer.h"

#include <GL/glew.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace bv {

namespace {

// Texture units of the draw.
constexpr int kFontUnit = 0;
constexpr int kQuadUnit = 1;
constexpr int kGlyphUnit = 2;
// Units 0 to 2 are saved and restored around the draw. The snapshot's texture arrays have three
// entries, so a fourth unit means enlarging them too.
constexpr int kUnits = 3;
constexpr int kVerticesPerQuad = 6;
constexpr int kGlyphCount = 256;
constexpr GLuint kRestartIndex = 0xFFFFFFFFu;
constexpr int kLogBytes = 256;
const char kDirectStateAccessExtension[] = "GL_ARB_direct_state_access";

// Vertex 16, for example, gives quad 2 and corner 4: texels 4 and 5 hold that quad's rectangle and
// glyph code, and corner 4 adds both width and height. Corners 0, 1, 2 and 3, 4, 5 form the two
// triangles of the rectangle. canvas.xy is the canvas size and canvas.z a horizontal factor: at
// factor 1, x = 200 on an 800-pixel canvas becomes 0.25 × 2 − 1 = −0.5.
const char kTextVertex[] = R"(#version 140
uniform samplerBuffer quads;
uniform samplerBuffer glyphTexOffset;
uniform vec4 canvas;
out vec2 texCoord;
void main()
{
    int i = gl_VertexID / 6;
    int k = gl_VertexID - 6 * i;
    vec4 quad = texelFetch(quads, 2 * i);
    int glyph = int(texelFetch(quads, 2 * i + 1).x);
    vec4 rect = texelFetch(glyphTexOffset, glyph);
    vec2 p = quad.xy;
    vec2 t = rect.xy;
    if (k == 1 || k == 3 || k == 4) {
        p.x += quad.z;
        t.x += rect.z;
    }
    if (k == 2 || k == 5 || k == 4) {
        p.y += quad.w;
        t.y += rect.w;
    }
    texCoord = t;
    gl_Position = vec4((p.x / canvas.x) * canvas.z * 2.0 - 1.0, (p.y / canvas.y) * 2.0 - 1.0, 0.0, 1.0);
}
)";

const char kTextFragment[] = R"(#version 140
uniform sampler2D fontTex;
uniform vec4 color;
in vec2 texCoord;
out vec4 fragColor;
void main()
{
    float a = texture(fontTex, texCoord).r;
    fragColor = vec4(color.rgb, color.a * a);
}
)";

GLuint compileShader(GLenum stage, const char* source)
{
    GLuint shader = glCreateShader(stage);
    if (!shader)
        return 0;
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint status = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
    if (status == GL_TRUE)
        return shader;
    char log[kLogBytes] = {0};
    glGetShaderInfoLog(shader, kLogBytes, nullptr, log);
    std::fprintf(stderr, "Compile failed:\n%s\n", log);
    glDeleteShader(shader);
    return 0;
}

// Whether the context lists the extension (the indexed list where there is one: a core profile
// has no single extension string).
bool contextListsExtension(const char* name)
{
    if (glGetStringi) {
        GLint count = 0;
        glGetIntegerv(GL_NUM_EXTENSIONS, &count);
        for (GLint i = 0; i < count; ++i) {
            const GLubyte* extension = glGetStringi(GL_EXTENSIONS, GLuint(i));
            if (extension && std::strcmp(reinterpret_cast<const char*>(extension), name) == 0)
                return true;
        }
        return false;
    }
    const GLubyte* all = glGetString(GL_EXTENSIONS);
    return all && std::strstr(reinterpret_cast<const char*>(all), name) != nullptr;
}

void setCapability(GLenum capability, bool enabled)
{
    if (enabled)
        glEnable(capability);
    else
        glDisable(capability);
}

} // namespace

// Once this returns true the renderer calls these eight functions unchecked, so a new direct state
// access call belongs in the list as well. Before GLEW has loaded its pointers the answer is
// false, and the && keeps the context from being queried.
bool HudTextRenderer::directStateAccessAvailable()
{
    const bool entryPoints = glCreateTextures && glTextureStorage2D && glTextureSubImage2D && glTextureParameteri &&
                             glTextureBuffer && glBindTextureUnit && glProgramUniform1i && glProgramUniform4f;
    return entryPoints && contextListsExtension(kDirectStateAccessExtension);
}

// A repeated call replaces the font pointer and canvas size but keeps the existing texture,
// program and glyph rectangles, so switching to another font needs release first. Null pixels or
// an empty atlas leave the font texture unmade; the result reports only on the program.
bool HudTextRenderer::initialize(const uint8_t* atlasPixels, const FontAtlas& font, int32_t canvasWidth,
                                 int32_t canvasHeight)
{
    m_directStateAccess = directStateAccessAvailable();
    m_font = &font;
    if (!m_fontTexture && atlasPixels && font.width > 0 && font.height > 0) {
        GLint alignment = 4;
        glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
        // The rows are packed without padding. With the default alignment of 4, an atlas 254
        // pixels wide would be read at 256 bytes a row and come out sheared.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        if (m_directStateAccess) {
            glCreateTextures(GL_TEXTURE_2D, 1, &m_fontTexture);
            glTextureStorage2D(m_fontTexture, 1, GL_R8, font.width, font.height);
            glTextureSubImage2D(m_fontTexture, 0, 0, 0, font.width, font.height, GL_RED, GL_UNSIGNED_BYTE,
                                atlasPixels);
            glTextureParameteri(m_fontTexture, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            glTextureParameteri(m_fontTexture, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            glTextureParameteri(m_fontTexture, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTextureParameteri(m_fontTexture, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        } else {
            GLint previous = 0;
            glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
            glGenTextures(1, &m_fontTexture);
            glBindTexture(GL_TEXTURE_2D, m_fontTexture);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, font.width, font.height, 0, GL_RED, GL_UNSIGNED_BYTE, atlasPixels);
            // The default minifying filter expects mipmaps; with only level 0 present the texture
            // would be incomplete. Nearest also suits quads that sit on whole pixels at the
            // glyph's own size.
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            glBindTexture(GL_TEXTURE_2D, GLuint(previous));
        }
        glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    }
    m_canvasWidth = float(canvasWidth);
    m_canvasHeight = float(canvasHeight);
    m_canvasScale = 1.0f;
    return createProgram();
}

// Relies on initialize having set m_font and m_directStateAccess. On failure m_program stays 0,
// which makes setColor and flush skip their GL work, and a later initialize tries again.
bool HudTextRenderer::createProgram()
{
    if (m_program)
        return true;
    const GLuint vertex = compileShader(GL_VERTEX_SHADER, kTextVertex);
    if (!vertex)
        std::fprintf(stderr, "Vertex shader compile failed\n");
    const GLuint fragment = compileShader(GL_FRAGMENT_SHADER, kTextFragment);
    if (!fragment)
        std::fprintf(stderr, "Fragment shader compile failed\n");
    if (!vertex || !fragment) {
        glDeleteShader(vertex);
        glDeleteShader(fragment);
        return false;
    }
    GLuint program = glCreateProgram();
    glAttachShader(program, vertex);
    glAttachShader(program, fragment);
    glLinkProgram(program);
    // The linked program no longer needs its shaders; detaching them first lets the deletes free
    // them at once.
    glDetachShader(program, vertex);
    glDetachShader(program, fragment);
    glDeleteShader(vertex);
    glDeleteShader(fragment);
    GLint linked = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (linked != GL_TRUE) {
        char log[kLogBytes] = {0};
        glGetProgramInfoLog(program, kLogBytes, nullptr, log);
        if (log[0])
            std::fprintf(stderr, "Link failed:\n%s\n", log);
        glDeleteProgram(program);
        return false;
    }
    m_program = program;
    m_canvasLocation = glGetUniformLocation(program, "canvas");
    m_colorLocation = glGetUniformLocation(program, "color");
    const GLint font = glGetUniformLocation(program, "fontTex");
    const GLint glyphs = glGetUniformLocation(program, "glyphTexOffset");
    const GLint quads = glGetUniformLocation(program, "quads");

    // The glyph rectangles: four floats a glyph.
    std::vector<float> rectangles(size_t(kGlyphCount) * 4, 0.0f);
    // Indexed by character code, one RGBA32F texel each: 'A' (65) fills floats 260 to 263, which
    // the shader fetches as texel 65.
    if (m_font)
        for (int g = 0; g < kGlyphCount; ++g) {
            const GlyphInfo& info = m_font->glyphs[g];
            rectangles[size_t(4 * g)] = info.u;
            rectangles[size_t(4 * g + 1)] = info.v;
            rectangles[size_t(4 * g + 2)] = info.du;
            rectangles[size_t(4 * g + 3)] = info.dv;
        }
    GLint previousBuffer = 0;
    glGetIntegerv(GL_TEXTURE_BUFFER_BINDING, &previousBuffer);
    glGenBuffers(1, &m_quadBuffer);
    glGenBuffers(1, &m_glyphBuffer);
    glBindBuffer(GL_TEXTURE_BUFFER, m_glyphBuffer);
    glBufferData(GL_TEXTURE_BUFFER, GLsizeiptr(rectangles.size() * sizeof(float)), rectangles.data(), GL_STATIC_DRAW);
    glBindBuffer(GL_TEXTURE_BUFFER, GLuint(previousBuffer));
    glGenVertexArrays(1, &m_vertexArray);
    if (m_directStateAccess) {
        glProgramUniform1i(program, font, kFontUnit);
        glProgramUniform1i(program, glyphs, kGlyphUnit);
        glProgramUniform1i(program, quads, kQuadUnit);
        // The quad texture gets no buffer here: the quad buffer has no storage until the first
        // upload, so flush attaches it.
        glCreateTextures(GL_TEXTURE_BUFFER, 1, &m_quadTexture);
        glCreateTextures(GL_TEXTURE_BUFFER, 1, &m_glyphTexture);
        glTextureBuffer(m_glyphTexture, GL_RGBA32F, m_glyphBuffer);
    } else {
        GLint previousProgram = 0, previousTexture = 0;
        glGetIntegerv(GL_CURRENT_PROGRAM, &previousProgram);
        glUseProgram(program);
        glUniform1i(font, kFontUnit);
        glUniform1i(glyphs, kGlyphUnit);
        glUniform1i(quads, kQuadUnit);
        glUseProgram(GLuint(previousProgram));
        glGetIntegerv(GL_TEXTURE_BINDING_BUFFER, &previousTexture);
        glGenTextures(1, &m_quadTexture);
        glGenTextures(1, &m_glyphTexture);
        glBindTexture(GL_TEXTURE_BUFFER, m_glyphTexture);
        glTexBuffer(GL_TEXTURE_BUFFER, GL_RGBA32F, m_glyphBuffer);
        glBindTexture(GL_TEXTURE_BUFFER, GLuint(previousTexture));
    }
    return true;
}

void HudTextRenderer::release()
{
    // GL ignores zero names, so objects that were never made or are already freed need no test.
    const GLuint textures[] = {m_fontTexture, m_quadTexture, m_glyphTexture};
    glDeleteTextures(3, textures);
    const GLuint buffers[] = {m_quadBuffer, m_glyphBuffer};
    glDeleteBuffers(2, buffers);
    glDeleteVertexArrays(1, &m_vertexArray);
    glDeleteProgram(m_program);
    m_fontTexture = m_quadTexture = m_glyphTexture = m_quadBuffer = m_glyphBuffer = m_vertexArray = m_program = 0;
    // A new quad buffer starts without data. If the old copy stayed, an equal queue after the next
    // initialize would skip the upload and draw from that empty buffer.
    m_uploaded.clear();
}

void HudTextRenderer::begin()
{
    m_quads.clear();
    capture(m_snapshot);
}

std::pair<int32_t, int32_t> HudTextRenderer::measureText(const std::string& text) const
{
    if (!m_font)
        return {0, 0};
    const int32_t line = m_font->lineAdvance();
    // Starts at 1 because addTextRgba moves the pen one pixel right. With the advances the atlas
    // maker fixes for 'A' (37) and 'g' (32), "Ag" is 1 + 37 + 32 = 70 wide. Bytes from 128 up add
    // nothing, just as addTextRgba skips them.
    int32_t width = 1, heightTerm = 0;
    for (const char ch : text) {
        const uint8_t c = uint8_t(ch);
        if (c == '\n') {
            width = 1;
            heightTerm -= line;
        } else if (c < 128) {
            width += m_font->glyphs[c].advance;
        }
    }
    return {width, line + heightTerm};
}

void HudTextRenderer::addText(float x, float y, const std::string& text, int32_t lines, uint32_t colour)
{
    // 0xFF800040, for example, gives red 1.0, green 128/255 ≈ 0.502, blue 0 and alpha 64/255 ≈
    // 0.251.
    const std::array<float, 4> rgba = {float((colour >> 24) & 0xFF) / 255.0f, float((colour >> 16) & 0xFF) / 255.0f,
                                       float((colour >> 8) & 0xFF) / 255.0f, float(colour & 0xFF) / 255.0f};
    addTextRgba(x, y, text, lines, rgba);
}

// The colour is a program uniform, not part of a quad, so a flush draws its whole queue in the
// colour set last. A colour change alone leaves m_quads equal to m_uploaded and costs no upload.
void HudTextRenderer::setColor(const std::array<float, 4>& rgba)
{
    if (!m_program)
        return;
    if (m_directStateAccess) {
        glProgramUniform4f(m_program, m_colorLocation, rgba[0], rgba[1], rgba[2], rgba[3]);
        return;
    }
    GLint previous = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &previous);
    glUseProgram(m_program);
    glUniform4f(m_colorLocation, rgba[0], rgba[1], rgba[2], rgba[3]);
    glUseProgram(GLuint(previous));
}

void HudTextRenderer::addTextRgba(float x, float y, const std::string& text, int32_t lines,
                                  const std::array<float, 4>& rgba)
{
    if (!m_font)
        return;
    const int32_t line = m_font->lineAdvance();
    const float penStartX = x + 1.0f;
    float penX = penStartX;
    // The last of the given lines lands on y: with y = 100, lines = 3 and a line advance of 64 the
    // pen starts at 228, and two line breaks bring it back to 100.
    float penY = y + (lines > 1 ? float((lines - 1) * line) : 0.0f);
    setColor(rgba);
    for (const char ch : text) {
        const uint8_t c = uint8_t(ch);
        if (c == '\n') {
            penY -= float(line);
            penX = penStartX;
            continue;
        }
        // A UTF-8 character beyond ASCII is skipped byte by byte and leaves no gap.
        if (c >= 128)
            continue;
        const GlyphInfo& g = m_font->glyphs[c];
        TextQuad quad{};
        // Whole-pixel positions keep atlas texels and canvas pixels in step. With the pen at y =
        // 100, 'A' (height 40, yOffset −40) starts at 100 and stands on the pen line, while 'g'
        // (42, −30) starts at 88 and hangs 12 below it. trunc goes towards zero, so −1.5 becomes
        // −1.
        quad.x = std::trunc(penX + float(g.xOffset));
        quad.y = std::trunc(penY - float(g.height) - float(g.yOffset));
        quad.width = float(g.width);
        quad.height = float(g.height);
        quad.glyph = float(c);
        m_quads.push_back(quad);
        penX += float(g.advance);
    }
}

void HudTextRenderer::flush()
{
    if (!m_quads.empty() && m_program) {
        // The owner may have left these states at values that would hide the text, so they are set
        // outright. A state added here also needs a place in capture and restore.
        glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
        glDisable(GL_CULL_FACE);
        glDisable(GL_STENCIL_TEST);
        glDisable(GL_DEPTH_TEST);
        glStencilMask(0);
        glDepthMask(GL_FALSE);
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        glPrimitiveRestartIndex(kRestartIndex);
        glEnable(GL_PRIMITIVE_RESTART);

        // The cache is keyed on the quads themselves: the same text elsewhere is uploaded again.
        if (m_quads != m_uploaded) {
            glBindBuffer(GL_TEXTURE_BUFFER, m_quadBuffer);
            glBufferData(GL_TEXTURE_BUFFER, GLsizeiptr(m_quads.size() * sizeof(TextQuad)), m_quads.data(),
                         GL_STREAM_DRAW);
            glBindBuffer(GL_TEXTURE_BUFFER, 0);
            // The copy serves the next comparison and also gives the draw its count; whether or
            // not an upload happened, it equals the queue from here on.
            m_uploaded = m_quads;
            ++m_uploads;
        }
        if (m_directStateAccess) {
            glTextureBuffer(m_quadTexture, GL_RGBA32F, m_quadBuffer);
            glBindTextureUnit(kQuadUnit, m_quadTexture);
            glBindTextureUnit(kGlyphUnit, m_glyphTexture);
            glBindTextureUnit(kFontUnit, m_fontTexture);
            glProgramUniform4f(m_program, m_canvasLocation, m_canvasWidth, m_canvasHeight, m_canvasScale, 0.0f);
        } else {
            glActiveTexture(GL_TEXTURE0 + kQuadUnit);
            glBindTexture(GL_TEXTURE_BUFFER, m_quadTexture);
            glTexBuffer(GL_TEXTURE_BUFFER, GL_RGBA32F, m_quadBuffer);
            glActiveTexture(GL_TEXTURE0 + kGlyphUnit);
            glBindTexture(GL_TEXTURE_BUFFER, m_glyphTexture);
            glActiveTexture(GL_TEXTURE0 + kFontUnit);
            glBindTexture(GL_TEXTURE_2D, m_fontTexture);
        }
        glUseProgram(m_program);
        // This form writes to the current program, so it has to follow glUseProgram; the other
        // path has already set the uniform by program name.
        if (!m_directStateAccess)
            glUniform4f(m_canvasLocation, m_canvasWidth, m_canvasHeight, m_canvasScale, 0.0f);
        // Holds no attributes, as the vertex stage works from gl_VertexID alone, but a core
        // profile refuses to draw without a bound vertex array. Three quads make 18 vertices.
        glBindVertexArray(m_vertexArray);
        glDrawArrays(GL_TRIANGLES, 0, GLsizei(kVerticesPerQuad * m_uploaded.size()));
        glUseProgram(0);
        // Empties the GL error queue. Errors raised earlier and not yet read go too, so an owner
        // that wants them has to read them before flush.
        while (glGetError() != GL_NO_ERROR) {
        }
        m_quads.clear();
    }
    // captured stays true once set, so a flush without a new begin puts back an older state;
    // before the first begin nothing is restored.
    restore(m_snapshot);
}

void HudTextRenderer::capture(StateSnapshot& s) const
{
    // The query can write two values, front and back, hence the array; restore applies the first
    // to both faces.
    glGetIntegerv(GL_POLYGON_MODE, s.polygonMode);
    s.cullFace = glIsEnabled(GL_CULL_FACE) == GL_TRUE;
    s.stencilTest = glIsEnabled(GL_STENCIL_TEST) == GL_TRUE;
    s.depthTest = glIsEnabled(GL_DEPTH_TEST) == GL_TRUE;
    s.blend = glIsEnabled(GL_BLEND) == GL_TRUE;
    s.primitiveRestart = glIsEnabled(GL_PRIMITIVE_RESTART) == GL_TRUE;
    glGetIntegerv(GL_STENCIL_WRITEMASK, &s.stencilWriteMask);
    GLboolean depthMask = GL_TRUE;
    glGetBooleanv(GL_DEPTH_WRITEMASK, &depthMask);
    s.depthWriteMask = depthMask;
    glGetIntegerv(GL_BLEND_SRC_RGB, &s.blendSourceRgb);
    glGetIntegerv(GL_BLEND_DST_RGB, &s.blendDestinationRgb);
    glGetIntegerv(GL_BLEND_SRC_ALPHA, &s.blendSourceAlpha);
    glGetIntegerv(GL_BLEND_DST_ALPHA, &s.blendDestinationAlpha);
    GLboolean mask[4];
    glGetBooleanv(GL_COLOR_WRITEMASK, mask);
    for (int i = 0; i < 4; ++i)
        s.colorMask[i] = mask[i];
    glGetIntegerv(GL_PRIMITIVE_RESTART_INDEX, &s.restartIndex);
    glGetIntegerv(GL_CURRENT_PROGRAM, &s.program);
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &s.vertexArray);
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &s.arrayBuffer);
    glGetIntegerv(GL_TEXTURE_BUFFER_BINDING, &s.textureBufferBinding);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &s.activeTexture);
    // Texture bindings are read from the active unit, so the loop has to switch units; the owner's
    // choice was read before the loop and is put back after it.
    for (int unit = 0; unit < kUnits; ++unit) {
        glActiveTexture(GLenum(GL_TEXTURE0 + unit));
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &s.textures2D[unit]);
        glGetIntegerv(GL_TEXTURE_BINDING_BUFFER, &s.bufferTextures[unit]);
    }
    glActiveTexture(GLenum(s.activeTexture));
    s.captured = true;
}

void HudTextRenderer::restore(const StateSnapshot& s) const
{
    if (!s.captured)
        return;
    glPolygonMode(GL_FRONT_AND_BACK, GLenum(s.polygonMode[0]));
    setCapability(GL_CULL_FACE, s.cullFace);
    setCapability(GL_STENCIL_TEST, s.stencilTest);
    setCapability(GL_DEPTH_TEST, s.depthTest);
    setCapability(GL_BLEND, s.blend);
    setCapability(GL_PRIMITIVE_RESTART, s.primitiveRestart);
    glStencilMask(GLuint(s.stencilWriteMask));
    glDepthMask(s.depthWriteMask);
    // glBlendFunc in flush overwrites the RGB and alpha factors together, so both saved pairs go
    // back.
    glBlendFuncSeparate(GLenum(s.blendSourceRgb), GLenum(s.blendDestinationRgb), GLenum(s.blendSourceAlpha),
                        GLenum(s.blendDestinationAlpha));
    glColorMask(s.colorMask[0], s.colorMask[1], s.colorMask[2], s.colorMask[3]);
    glPrimitiveRestartIndex(GLuint(s.restartIndex));
    glUseProgram(GLuint(s.program));
    glBindVertexArray(GLuint(s.vertexArray));
    glBindBuffer(GL_ARRAY_BUFFER, GLuint(s.arrayBuffer));
    glBindBuffer(GL_TEXTURE_BUFFER, GLuint(s.textureBufferBinding));
    // A unit keeps separate bindings for 2D and buffer textures, so both are put back on each
    // unit. The active unit follows last, because this loop moves it.
    for (int unit = 0; unit < kUnits; ++unit) {
        glActiveTexture(GLenum(GL_TEXTURE0 + unit));
        glBindTexture(GL_TEXTURE_2D, GLuint(s.textures2D[unit]));
        glBindTexture(GL_TEXTURE_BUFFER, GLuint(s.bufferTextures[unit]));
    }
    glActiveTexture(GLenum(s.activeTexture));
}

} // namespace bv
