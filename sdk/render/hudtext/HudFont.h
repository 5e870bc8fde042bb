#pragma once

// The HUD text renderer's font tables: the atlas record (size, vertical metrics and one glyph
// record per character code) and the built-in font, DejaVu Sans at a 64-pixel line advance in a
// 256 × 567 atlas of 8-bit coverage (made by fontgen/make_hud_font_atlas).

#include <cstdint>

namespace bv {

struct GlyphInfo {
    float unused[3];
    int32_t x, y, width, height; // the glyph's rectangle in the atlas (pixels, rows downwards)
    int32_t advance;              // pen advance (pixels)
    int32_t xOffset, yOffset;     // from the pen to the bitmap's left edge and top (y down)
    float u, v, du, dv;           // the rectangle normalised to the atlas size
};
static_assert(sizeof(GlyphInfo) == 56, "a glyph record is 56 bytes");

struct FontAtlas {
    int32_t width;
    int32_t height;
    int32_t ascent, descent, lineGap; // their sum is the line advance
    GlyphInfo glyphs[256];
    uint8_t reserved[12];

    int32_t lineAdvance() const { return ascent + descent + lineGap; }
};
static_assert(sizeof(FontAtlas) == 14368, "the font record is 14368 bytes");

// The built-in font and its pixels (width × height bytes, rows in upload order).
const FontAtlas& builtInHudFont();
const uint8_t* builtInHudFontPixels();

} // namespace bv
