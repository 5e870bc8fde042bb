#pragma once

// Turns the engine's option sections into components. A section is resolved first (the section's
// defaults, then the overlay of the preset it names, then the caller's own values; an undeclared
// key, an unknown preset name or a missing mandatory value fails there), then read into the
// settings records of its component, which is created and handed to the caller to own. Nothing
// is kept between calls; every failure is a thrown bv::exception with the option errors
// (base/options/OptionErrors.h) and leaves nothing behind.
//
// Sections: place recognition (a back end's options, key text 430) builds a keyframe index, a
// multi-session keyframe index, the forest relocaliser or the passive recogniser; the dense
// mapper (key text 230) builds the dense grid ("Dense"), the block TSDF mapper over 16-bit
// (text 540) or 32-bit (text 541) voxels, or the multi-resolution mapper (text 542), sized from
// the engine settings (voxel size text 843, the volume-bounds arrays, the vertical extension).

#include "engine/options/DenseMapperOptions.h"
#include "engine/options/PlaceRecognitionOptions.h"

#include "mapping/MapperBase.h"
#include "mapping/VolumetricMapper.h"
#include "mapping/places/PlaceRecognizer.h"

#include <json/Json.h>

#include <memory>

struct SharedMapMesh;

namespace bv {

class MeshRendererVboGLES2;

class EngineOptionsParser
{
public:
    EngineOptionsParser() = delete;

    // The complete section for `section` (an object; null or any other value resolves like the
    // empty object). The preset option keeps the name the caller wrote. Throws
    // OptionInvalidValueException for a preset value that is no string or names no preset,
    // OptionNotRecognizedException for an undeclared key (even with a null value), and
    // OptionMissingValueException listing the mandatory keys (the type, the kind) left null.
    static kvjson::Json resolvePlaceRecognitionOptions(const kvjson::Json& section);
    static kvjson::Json resolveDenseMapperOptions(const kvjson::Json& section);

    // Reads a resolved place-recognition section into the keyframe index's two records; fields
    // without an option (pool minimum, the stored angle, the correction limits, the image flag)
    // keep the caller's values, and so do the index and capability modes for a value outside
    // their lists. A descriptor or match mode outside its list throws OptionInvalidValueException.
    static void readKeyframeIndexSettings(const kvjson::Json& resolved, KeyframeIndexSettings& index,
                                          KeyframeMatchSettings& match);
    // Reads a resolved place-recognition section into the relocaliser's two records (training
    // fields without an option keep the caller's values; the estimation record's flag is false).
    // A training or feature kind outside its list, or a negative value for one of the
    // estimation's counts (texts 422, 420, 423, 421, 419, 314), throws OptionInvalidValueException.
    static void readRelocalizerSettings(const kvjson::Json& resolved, RelocalizerSettings& training,
                                        RelocalizerSecondarySettings& estimation);

    // The place recogniser the section asks for (type text 433, 434, 437 or 431); another type
    // throws OptionInvalidValueException for the type key with the type.
    static std::unique_ptr<PlaceRecognizer> createPlaceRecognizer(const kvjson::Json& section);

    // Reads the engine settings and a resolved dense-mapper section into the record every mapper
    // kind receives (voxel size, volume bounds, vertical extension and the section's values).
    static DenseMapperSettings readDenseMapperSettings(const kvjson::Json& engineSettings,
                                                       const kvjson::Json& resolved);
    // The kind records of the block TSDF mappers and of the multi-resolution mapper.
    static TsdfMapperKindSettings readTsdfMapperKindSettings(const kvjson::Json& resolved);
    static SecondVolumetricMapperSettings readSecondVolumetricMapperSettings(const kvjson::Json& resolved);

    // The mapper the dense-mapper section asks for, publishing into sceneMesh and rendering its
    // model with sceneRenderer (neither owned; the renderer may be null). callback: called after
    // each mesh publication (may be empty); the mapper keeps it. A kind that names no mapper throws
    // OptionInvalidValueException for the kind key with the kind; the volume-bounds rule's errors
    // and the option errors of the readers as they occur.
    static std::unique_ptr<MapperBase> createDenseMapper(const kvjson::Json& engineSettings,
                                                         const kvjson::Json& section,
                                                         MapperBase::MeshUpdatedCallback callback,
                                                         SharedMapMesh* sceneMesh,
                                                         MeshRendererVboGLES2* sceneRenderer);
};

// The engine's mapper factory: the mapper of a back end's dense-mapper section.
inline std::unique_ptr<MapperBase> createMapperFromOptions(const kvjson::Json& engineSettings,
                                                           const kvjson::Json& section,
                                                           MapperBase::MeshUpdatedCallback callback,
                                                           SharedMapMesh* sceneMesh,
                                                           MeshRendererVboGLES2* sceneRenderer)
{
    return EngineOptionsParser::createDenseMapper(engineSettings, section, std::move(callback), sceneMesh,
                                                  sceneRenderer);
}

// The volumetric mapper of a back end's options (their dense-mapper section, text 230), without a
// mesh callback, for the tracker factory. The dense grid is no volumetric mapper: kind "Dense"
// throws OptionInvalidValueException for the kind key, before any mapper is made.
std::unique_ptr<VolumetricMapper> volumetricMapperFactory(const kvjson::Json& engineSettings,
                                                          const kvjson::Json& backEndOptions,
                                                          SharedMapMesh* sceneMesh,
                                                          MeshRendererVboGLES2* sceneRenderer);

} // namespace bv
