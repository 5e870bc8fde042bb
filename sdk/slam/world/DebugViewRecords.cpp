/*
 * Gives the debug views their starting state: the constructors pass each hash table to
 * prepareWorldTable while it is still empty, and the other members keep their declared defaults.
 */
#include "slam/world/DebugViewRecords.h"

#include "slam/world/WorldRecords.h"

#include <utility>

namespace bv {
namespace slam {

LiveFrameView::LiveFrameView(std::string viewTitle) : title(std::move(viewTitle))
{
    prepareWorldTable(layersA);
    prepareWorldTable(layersB);
    prepareWorldTable(layersC);
    prepareWorldTable(layersD);
    prepareWorldTable(layersE);
    prepareWorldTable(shadedLayers);
}

LiveMatchesView::LiveMatchesView(std::string viewTitle) : title(std::move(viewTitle))
{
    prepareWorldTable(matchLayers);
}

SparseMapDrawing::SparseMapDrawing()
{
    // With a mesh in each list, chunk 0 exists before the first box is added.
    for (std::vector<BigMesh>& list : meshLists)
        list.emplace_back();
    prepareWorldTable(featureTableA);
    prepareWorldTable(featureTableB);
    prepareWorldTable(frameTable);
    prepareWorldTable(framePairTable);
}

} // namespace slam
} // namespace bv
