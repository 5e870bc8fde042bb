#pragma once

// Fits the engine's default option documents (EngineDefaultOptions.h) to what the two back ends
// read before the core lays the caller's override and dynamic layers over them. The defaults
// describe every option of the engine; a back end declares the options it serves and refuses any
// other, and reads a few engine options of its own that the defaults leave to it. Only the
// defaults are fitted: the layers from outside are checked by the back end key by key.

#include <json/Json.h>

namespace PE {

// The members of options that declared has, nested objects filtered the same way where declared
// holds a non-empty object there; members whose declared value is null or an empty object are
// kept whole.
kvjson::Json onlyDeclaredOptions(const kvjson::Json& options, const kvjson::Json& declared);

// The tracking back end's documents: the engine options gain the flags the back end requires
// (off unless given), the back-end options keep what the back end and, under its tracker key, the
// tracker catalogue declare.
void fitTrackingDocuments(kvjson::Json& engineOptions, kvjson::Json& backEndOptions);

// The live back end's documents: the back-end options keep what the live back end declares; each
// tracker of its tracker list keeps what the tracker catalogue and the tracker list declare and
// gets the list's first priority when it names none.
void fitLiveDocuments(kvjson::Json& engineOptions, kvjson::Json& backEndOptions);

} // namespace PE
