#pragma once

// The engine's built-in option documents. Before the engine core builds a back end it turns its
// set-up record into two JSON documents, the engine options and the back-end options, which go
// (in that order) to the live back end's factory or to the tracking back end's set-up. Keys and
// most string values are entries of the library's text table, named here by number. The user
// options of the set-up are laid over the engine options here; the override and dynamic layers
// over the back-end options are the core's (layerBackEndOptions).
//
// None of these functions fails or validates the set-up: an enumeration outside its table takes
// the fallback text, and consumers report the options they do not accept.

#include "xr/engine/PontraEngineSetup.h"

#include <json/Json.h>

#include <string>

namespace PE {

// The port of the local remote-inference endpoint of inference mode 2.
inline constexpr int kRemoteInferencePort = 7764;

// Display and option name of a core tracker mode (0 to 14; mode 9 depends on the variant flag);
// text 177 for any other value.
std::string engineModeName(int32_t coreMode, bool sparseVariantFlag);
// Name of the secondary mode (text 703): 0 -> text 65, 1 and 2 -> text 426, else text 177.
std::string secondaryModeName(int32_t secondaryMode);
// Name of the mapper kind (text 436): 0 to 5 as the mapper table, else text 176.
std::string mapperKindName(int32_t mapperKind);

// True for the multi-camera (stereo) core modes 9, 10, 13 and 14.
bool isStereoCoreMode(int32_t coreMode);

// The sparse-tracker options that both builders merge into the tracker options of some modes.
kvjson::Json makeSparseTrackerOptions(const PontraEngineSetup& setup);

// "tcp://<host>:7764", the endpoint of the remote-inference object.
std::string remoteInferenceEndpoint(const std::string& host);

// The documents of the live back end (factory order: engine options, back-end options).
void makeLiveBackEndDefaults(const PontraEngineSetup& setup, const kvjson::Json& userOptions,
                             kvjson::Json& engineOptions, kvjson::Json& backEndOptions);
// The documents of the tracking back end (set-up order: engine options, back-end options).
void makeTrackingBackEndDefaults(const PontraEngineSetup& setup, const kvjson::Json& userOptions,
                                 kvjson::Json& engineOptions, kvjson::Json& backEndOptions);

// The core's layers over freshly built back-end options: the override options, then the dynamic
// back-end overlay; a null layer is skipped.
kvjson::Json layerBackEndOptions(const kvjson::Json& backEndOptions, const kvjson::Json& overrideOptions,
                                 const kvjson::Json& dynamicOverlay);

} // namespace PE
