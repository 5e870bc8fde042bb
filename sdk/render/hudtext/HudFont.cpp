/*
 * Fills the built-in font record once, on the first request, from a generated glyph table, and
 * hands it out beside the atlas pixels. The record lives until the program ends, so
 * HudTextRenderer can keep a pointer to it.
 */
#include "render/hudtext/HudFont.h"

#include <cstring>

namespace bv {

// The atlas pixels, generated from HudFontAtlas.r8 at configure time.
extern const uint8_t kHudFontAtlasPixels[];

namespace {

constexpr int32_t kAtlasWidth = 256;
constexpr int32_t kAtlasHeight = 567;
constexpr int32_t kAscent = 51;
constexpr int32_t kDescent = -12;
constexpr int32_t kLineGap = 25;

// Rows are filled by position, so the field order has to match the column order of
// HudFontGlyphs.inc.
struct GlyphRow {
    int32_t code, x, y, width, height, advance, xOffset, yOffset;
};

const GlyphRow kGlyphRows[] = {
#include "render/hudtext/HudFontGlyphs.inc"
};

FontAtlas makeBuiltInFont()
{
    FontAtlas atlas;
    std::memset(&atlas, 0, sizeof(atlas));
    atlas.width = kAtlasWidth;
    atlas.height = kAtlasHeight;
    atlas.ascent = kAscent;
    atlas.descent = kDescent;
    atlas.lineGap = kLineGap;
    for (const GlyphRow& row : kGlyphRows) {
        // Codes without a row keep the zeros from memset: no size and no advance.
        GlyphInfo& g = atlas.glyphs[row.code & 0xFF];
        g.x = row.x;
        g.y = row.y;
        g.width = row.width;
        g.height = row.height;
        g.advance = row.advance;
        g.xOffset = row.xOffset;
        g.yOffset = row.yOffset;
        g.u = float(row.x) / kAtlasWidth;
        g.v = float(row.y) / kAtlasHeight;
        g.du = float(row.width) / kAtlasWidth;
        g.dv = float(row.height) / kAtlasHeight;
    }
    return atlas;
}

} // namespace

const FontAtlas& builtInHudFont()
{
    static const FontAtlas atlas = makeBuiltInFont();
    return atlas;
}

const uint8_t* builtInHudFontPixels() { return kHudFontAtlasPixels; }

} // namespace bv
