/*
 * Reads the resolved dense-mapper section and a few engine settings into records, then builds the
 * mapper that the section's kind names. createDenseMapper resolves the section first, fills the
 * common record and, for the block and multi-resolution kinds, a second record of their own
 * options. volumetricMapperFactory resolves the section found in the back end's options, goes
 * through createMapperFromOptions and narrows the result to VolumetricMapper. In
 * createDenseMapper, a kind that matches none of the four accepted values ends in refuseKind,
 * which does not return.
 */
#include "engine/options/EngineOptionsParser.h"

#include "engine/options/EngineOptionReaders.h"
#include "engine/options/VolumeBounds.h"

#include "base/options/JsonOptions.h"
#include "base/options/OptionErrors.h"
#include "base/options/TextTable.h"
#include "frames/rectification/StereoRectification.h"
#include "mapping/TsdfMapper.h"
#include "mapping/densegrid/DenseGridTsdfMapper.h"
#include "mapping/multires/MultiResTsdfMapper.h"

#include <string>
#include <utility>

namespace bv {

using kvjson::Json;

namespace {
namespace mapperparsing {

std::string key(int text) { return textTableEntry(text); }

int32_t readInt(const Json& s, int text) { return jsonRequiredNumber(s, key(text)); }
float readFloat(const Json& s, int text) { return requireFloatOption(s, key(text)); }
bool readBool(const Json& s, int text) { return requireBoolOption(s, key(text)); }

// The section's default for this key is null, so a kind must come from a preset or from the
// caller.
std::string kindOf(const Json& resolved) { return jsonRequiredString(resolved, key(densemapper::kKindKey), Json()); }

// Being noreturn, it lets createDenseMapper end in this call without a return statement.
[[noreturn]] void refuseKind(const std::string& kind) { throwOptionInvalidValue(key(densemapper::kKindKey), kind); }

} // namespace mapperparsing
} // namespace

DenseMapperSettings EngineOptionsParser::readDenseMapperSettings(const Json& engineSettings, const Json& resolved)
{
    using namespace mapperparsing;
    using namespace densemapper;
    const Json& s = resolved;
    std::string voxelSizeKey;
    // Has to precede applyVolumeBounds, which is passed voxelSizeKey: the string is empty until
    // this call has had the chance to fill it.
    const float voxelSize = readMapperVoxelSize(engineSettings, s, voxelSizeKey);

    DenseMapperSettings settings = denseMapperSettingsDefaults();
    settings.reservedFlag = readBool(s, 257);
    settings.rampBaseOverride = readInt(s, 258);
    settings.wireframeLines = readBool(s, 256);
    settings.voxelSize = voxelSize;
    applyVolumeBounds(engineSettings, voxelSizeKey, settings);
    settings.extendVertically = readBool(engineSettings, kVerticalExtensionKey);
    // With the extension off, kCutTopKey and kCutRowsKey are not read, and cutTop and cutRows keep
    // the record's initial values. With it on, the fraction 0.3 applies: a volume 100 rows high
    // would gain 30.
    if (settings.extendVertically) {
        settings.cutTop = readBool(engineSettings, kCutTopKey);
        settings.verticalExtension = kVerticalExtension;
        settings.cutRows = readInt(engineSettings, kCutRowsKey);
    } else {
        settings.verticalExtension = 0.0f;
    }
    settings.depthNoiseCoefficient = readFloat(s, 235);
    settings.truncationVoxels = readFloat(s, 247);
    settings.meshUpdatePeriod = readInt(s, 259);
    settings.applyLensDistortion = readBool(s, 255);
    settings.normalsFromFaces = readBool(s, 253);
    settings.maxDepth = readFloat(s, 242);
    settings.bilinearDepth = readBool(s, 252);
    return settings;
}

TsdfMapperKindSettings EngineOptionsParser::readTsdfMapperKindSettings(const Json& resolved)
{
    using namespace mapperparsing;
    const Json& s = resolved;
    TsdfMapperKindSettings kind;
    kind.farDepth = readFloat(s, 233);
    // The option switches the coarse blocks off, hence the negation: preset 562 sets text 234 to
    // true and gets coarseFarBlocks false, while the section's default of false gives true.
    kind.coarseFarBlocks = !readBool(s, 234);
    kind.debugViewEnabled = readBool(s, 237);
    // The free-space option is a boolean here (a text reads as false).
    kind.carveFreeSpace = readBool(s, 238);
    kind.maxDepthRatio = readFloat(s, 243);
    kind.accumulateSums = readBool(s, 254);
    return kind;
}

// Takes a text for option 238, while the section's default there is the boolean false. This kind
// therefore needs a preset such as 566 or 568, which supply text 29, or a text from the caller.
SecondVolumetricMapperSettings EngineOptionsParser::readSecondVolumetricMapperSettings(const Json& resolved)
{
    using namespace mapperparsing;
    const Json& s = resolved;
    SecondVolumetricMapperSettings kind;
    kind.reservedFlag0 = false;
    kind.levelDepth2 = readFloat(s, 245);
    kind.levelDepth1 = readFloat(s, 244);
    kind.debugVoxelCloud = readBool(s, 237);
    // The free-space option is a text here: a boolean is refused, another text leaves mode 0.
    kind.freeSpaceMode = readEnumOption(s, key(238), {335, 28, 29}, 0, OutsideValue::Keep);
    kind.maxDepthRatio = readFloat(s, 243);
    kind.recordSourcesAlways = readBool(s, 246);
    kind.reservedFlag1 = false;
    kind.transitionOption = readBool(s, 249);
    kind.reuseCellCache = readBool(s, 236);
    return kind;
}

std::unique_ptr<MapperBase> EngineOptionsParser::createDenseMapper(const Json& engineSettings, const Json& section,
                                                                   MapperBase::MeshUpdatedCallback callback,
                                                                   SharedMapMesh* sceneMesh,
                                                                   MeshRendererVboGLES2* sceneRenderer)
{
    using namespace mapperparsing;
    using namespace densemapper;
    const Json resolved = resolveDenseMapperOptions(section);
    const std::string kind = kindOf(resolved);
    const DenseMapperSettings settings = readDenseMapperSettings(engineSettings, resolved);
    if (kind == kDenseKind) {
        // Fixed values: the dense kind reads no options beyond the common record.
        const DenseTsdfMapperKindSettings grid{0, false};
        return std::make_unique<DenseGridTsdfMapper>(std::move(callback), sceneMesh, sceneRenderer, settings, grid);
    }
    // The 16-bit and 32-bit kinds read the same options and differ in the element type alone.
    // Several branches move callback, but each one returns, so at most one move happens per call.
    if (kind == key(kTsdf16Kind))
        return std::make_unique<TsdfMapper<BVVector3<short>>>(std::move(callback), sceneMesh, sceneRenderer,
                                                             settings, readTsdfMapperKindSettings(resolved));
    if (kind == key(kTsdf32Kind))
        return std::make_unique<TsdfMapper<BVVector3<int>>>(std::move(callback), sceneMesh, sceneRenderer,
                                                           settings, readTsdfMapperKindSettings(resolved));
    if (kind == key(kMultiResKind))
        return std::make_unique<MultiResTsdfMapper>(std::move(callback), sceneMesh, sceneRenderer, settings,
                                                    readSecondVolumetricMapperSettings(resolved));
    refuseKind(kind);
}

std::unique_ptr<VolumetricMapper> volumetricMapperFactory(const Json& engineSettings, const Json& backEndOptions,
                                                          SharedMapMesh* sceneMesh,
                                                          MeshRendererVboGLES2* sceneRenderer)
{
    using namespace mapperparsing;
    const Json resolved =
        EngineOptionsParser::resolveDenseMapperOptions(backEndOptions[key(densemapper::kSectionKey)]);
    const std::string kind = kindOf(resolved);
    if (kind == densemapper::kDenseKind)
        refuseKind(kind);
    std::unique_ptr<MapperBase> mapper =
        createMapperFromOptions(engineSettings, resolved, MapperBase::MeshUpdatedCallback(), sceneMesh, sceneRenderer);
    // Gives null when the mapper is not a VolumetricMapper, and also when there is no mapper. The
    // unique_ptr still owns the object at that point and destroys it when refuseKind throws.
    auto* volumetric = dynamic_cast<VolumetricMapper*>(mapper.get());
    if (!volumetric)
        refuseKind(kind);
    // Ownership is given up once the cast has succeeded, and the next line takes it over through
    // the cast pointer. Releasing before the test would leak the mapper on refusal.
    mapper.release();
    return std::unique_ptr<VolumetricMapper>(volumetric);
}

} // namespace bv
