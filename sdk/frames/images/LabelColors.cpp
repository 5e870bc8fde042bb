/*
 * Computes 256 label colours once by spreading each label's bits over the three channels, and
 * keeps them in a static table that later calls lengthen for larger labels.
 */
#include "frames/images/LabelColors.h"

namespace {

std::vector<LabelColor> vocColors()
{
    std::vector<LabelColor> colors(256);
    for (int label = 0; label < 256; ++label) {
        LabelColor color{{0, 0, 0}};
        int v = label;
        // Each round takes three bits of the label, one per channel, and fills the channels from
        // the top bit down. Label 15 is binary 001 111: the first round sets bit 7 in all
        // channels, the second bit 6 in the first, giving (192, 128, 128).
        for (int bit = 7; bit >= 0; --bit) {
            color[0] = uint8_t(color[0] | ((v & 1) << bit));
            color[1] = uint8_t(color[1] | (((v >> 1) & 1) << bit));
            color[2] = uint8_t(color[2] | (((v >> 2) & 1) << bit));
            v >>= 3;
        }
        colors[size_t(label)] = color;
    }
    return colors;
}

} // namespace

const std::vector<LabelColor>& labelColorMap(int largestLabel)
{
    static std::vector<LabelColor> table = vocColors();
    const size_t size = table.size();
    if (largestLabel >= 0 && size_t(largestLabel) >= size) {
        // From 256 entries, label 600 needs 600 / 256 + 1 = 3 copies, 768 entries.
        const size_t copies = size_t(largestLabel) / size + 1;
        std::vector<LabelColor> grown;
        grown.reserve(size * copies);
        for (size_t i = 0; i < copies; ++i)
            grown.insert(grown.end(), table.begin(), table.end());
        // References to the table stay valid after the swap, but pointers and iterators to its old
        // elements do not.
        table.swap(grown);
    }
    return table;
}
