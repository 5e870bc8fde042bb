// Makes the HUD text renderer's built-in font: a 256 × 567 atlas of 8-bit coverage for the
// printable ASCII characters and their metrics, at a 64-pixel line advance (ascent 51, descent
// −12, gap 25) with capitals 40 pixels high. Four glyphs keep the places and metrics the renderer
// was laid out with (space, "!", "A", "g"); the others are packed in shelves around them.
//
// Run once; its output is committed beside the renderer:
//   make_hud_font_atlas /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf sdk/render/hudtext
// writes HudFontAtlas.r8 (the pixels, rows in upload order) and HudFontGlyphs.inc (one table row
// per glyph: code, atlas x, y, width, height, advance, x offset, y offset).

#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int kAtlasWidth = 256;
constexpr int kAtlasHeight = 567;
constexpr int kCapitalHeight = 40;
constexpr int kFirst = 32;
constexpr int kLast = 126;
constexpr int kPadding = 1;

struct Glyph {
    int code = 0;
    int x = 0, y = 0, width = 0, height = 0, advance = 0, xOffset = 0, yOffset = 0;
    std::vector<unsigned char> pixels; // width × height
    bool fixed = false;
};

// The glyphs whose place and metrics are fixed.
const Glyph kFixed[] = {
    {' ', 138, 483, 0, 0, 16, 0, 0, {}, true},
    {'!', 175, 318, 6, 40, 15, 5, -40, {}, true},
    {'A', 1, 1, 39, 40, 37, -1, -40, {}, true},
    {'g', 76, 178, 26, 42, 32, 2, -30, {}, true},
};

// Bilinear resampling of a coverage bitmap to another size.
std::vector<unsigned char> resample(const std::vector<unsigned char>& in, int w, int h, int outW, int outH)
{
    std::vector<unsigned char> out(size_t(outW) * size_t(outH), 0);
    if (w <= 0 || h <= 0)
        return out;
    for (int y = 0; y < outH; ++y)
        for (int x = 0; x < outW; ++x) {
            const float sx = std::max(0.0f, (x + 0.5f) * w / outW - 0.5f);
            const float sy = std::max(0.0f, (y + 0.5f) * h / outH - 0.5f);
            const int x0 = std::min(int(sx), w - 1), y0 = std::min(int(sy), h - 1);
            const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
            const float fx = sx - x0, fy = sy - y0;
            auto at = [&](int px, int py) { return float(in[size_t(py) * size_t(w) + size_t(px)]); };
            const float v = (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) +
                            (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
            out[size_t(y) * size_t(outW) + size_t(x)] = (unsigned char)std::lround(v);
        }
    return out;
}

bool overlaps(const Glyph& a, int x, int y, int w, int h)
{
    return x < a.x + a.width + kPadding && a.x < x + w + kPadding && y < a.y + a.height + kPadding &&
           a.y < y + h + kPadding;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <font.ttf> <output folder>\n", argv[0]);
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    const std::vector<unsigned char> ttf((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    stbtt_fontinfo font;
    if (ttf.empty() || !stbtt_InitFont(&font, ttf.data(), stbtt_GetFontOffsetForIndex(ttf.data(), 0))) {
        std::fprintf(stderr, "cannot read the font %s\n", argv[1]);
        return 1;
    }
    int ax0, ay0, ax1, ay1;
    stbtt_GetCodepointBox(&font, 'A', &ax0, &ay0, &ax1, &ay1);
    const float scale = float(kCapitalHeight) / float(ay1 - ay0);

    std::vector<Glyph> glyphs;
    for (int c = kFirst; c <= kLast; ++c) {
        Glyph g;
        g.code = c;
        int advance, bearing, x0, y0, x1, y1;
        stbtt_GetCodepointHMetrics(&font, c, &advance, &bearing);
        stbtt_GetCodepointBitmapBox(&font, c, scale, scale, &x0, &y0, &x1, &y1);
        g.advance = int(std::lround(advance * scale));
        g.xOffset = x0;
        g.yOffset = y0;
        g.width = c == ' ' ? 0 : x1 - x0;
        g.height = c == ' ' ? 0 : y1 - y0;
        g.pixels.assign(size_t(g.width) * size_t(g.height), 0);
        if (g.width > 0 && g.height > 0)
            stbtt_MakeCodepointBitmap(&font, g.pixels.data(), g.width, g.height, g.width, scale, scale, c);
        for (const Glyph& f : kFixed)
            if (f.code == c) {
                g.pixels = resample(g.pixels, g.width, g.height, f.width, f.height);
                std::vector<unsigned char> pixels = std::move(g.pixels);
                g = f;
                g.pixels = std::move(pixels);
            }
        glyphs.push_back(std::move(g));
    }

    // Shelves, left to right and top to bottom, around the fixed glyphs.
    std::vector<const Glyph*> placed;
    for (const Glyph& g : glyphs)
        if (g.fixed)
            placed.push_back(&g);
    std::vector<Glyph*> order;
    for (Glyph& g : glyphs)
        if (!g.fixed)
            order.push_back(&g);
    std::stable_sort(order.begin(), order.end(), [](const Glyph* a, const Glyph* b) { return a->height > b->height; });
    int x = kPadding, y = kPadding, shelf = 0;
    for (Glyph* glyph : order) {
        Glyph& g = *glyph;
        for (;;) {
            if (x + g.width + kPadding > kAtlasWidth) {
                x = kPadding;
                y += shelf + kPadding;
                shelf = 0;
            }
            if (y + g.height + kPadding > kAtlasHeight) {
                std::fprintf(stderr, "the glyphs do not fit the atlas\n");
                return 1;
            }
            bool free = true;
            for (const Glyph* p : placed)
                if (overlaps(*p, x, y, g.width, g.height)) {
                    free = false;
                    x = p->x + p->width + kPadding;
                    break;
                }
            if (free)
                break;
        }
        g.x = x;
        g.y = y;
        x += g.width + kPadding;
        shelf = std::max(shelf, g.height);
        placed.push_back(&g);
    }

    std::vector<unsigned char> atlas(size_t(kAtlasWidth) * kAtlasHeight, 0);
    for (const Glyph& g : glyphs)
        for (int row = 0; row < g.height; ++row)
            for (int col = 0; col < g.width; ++col)
                atlas[size_t(g.y + row) * kAtlasWidth + size_t(g.x + col)] = g.pixels[size_t(row) * g.width + col];

    const std::string folder = argv[2];
    std::ofstream pixels(folder + "/HudFontAtlas.r8", std::ios::binary);
    pixels.write(reinterpret_cast<const char*>(atlas.data()), std::streamsize(atlas.size()));
    std::ofstream table(folder + "/HudFontGlyphs.inc");
    table << "// Made by fontgen/make_hud_font_atlas from DejaVu Sans: code, atlas x, y, width, height, advance,\n"
             "// x offset, y offset (pixels).\n";
    for (const Glyph& g : glyphs)
        table << "{" << g.code << ", " << g.x << ", " << g.y << ", " << g.width << ", " << g.height << ", "
              << g.advance << ", " << g.xOffset << ", " << g.yOffset << "},\n";
    return pixels && table ? 0 : 1;
}
