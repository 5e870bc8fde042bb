/*
 * Translates the first extractor's settings into a pyramid configuration and hands that to the
 * pyramid factory.
 */
#include "slam/records/ImagePyramidSetup.h"

namespace bv {
namespace slam {

namespace {

constexpr uint32_t kCpuBuilder = 0;
constexpr int32_t kFirstExtraParameter = 1;
constexpr int32_t kImagesPerLevel = 2;

} // namespace

PyramidBuilder::Config imagePyramidConfig(const SparseConfig& config)
{
    const ExtractorSettings& extractor = config.primaryExtractor;
    PyramidBuilder::Config out;
    out.levels = extractor.pyramidLevels;
    out.scaleFactor = extractor.scaleFactor;
    out.smoothBaseLevel = extractor.option38;
    out.smoothLevels = true;
    out.measuredScale = extractor.switch1;
    out.alternativeOption = extractor.switch6;
    out.resizeLevels = extractor.switch4;
    out.triangleKernel = extractor.option906;
    out.kind = kCpuBuilder;
    out.extraParam1 = kFirstExtraParameter;
    // Follows the level count: 8 levels give 16.
    out.extraParam2 = kImagesPerLevel * extractor.pyramidLevels;
    return out;
}

std::unique_ptr<PyramidBuilder> makeImagePyramidBuilder(const SparseConfig& config)
{
    // The bv:: prefix selects the factory that takes a configuration; the slam function of the
    // same name takes a SparseConfig and calls back into this one.
    return bv::makePyramidBuilder(imagePyramidConfig(config));
}

} // namespace slam
} // namespace bv
