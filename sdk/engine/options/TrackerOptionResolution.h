#pragma once

// Resolution of a tracker options object: the catalogue's defaults, then the overlay of the preset
// the object names, then the caller's own values, nested groups merged key by key. Every tracker
// is created from a resolved object only, so undeclared keys, unknown preset names and missing
// mandatory values fail here, before any tracker exists.
//
// Presets are looked up, in order, among the built-in presets, the listed sparse family, the four
// named sets of the sparse preset table and the prefix family; the no-preset name selects none.

#include <json/Json.h>

namespace bv {

// The complete, validated options for `options` (a JSON object; any other value resolves like
// the empty object). The preset option keeps the name the caller wrote. A pure function: the
// input is never changed and nothing is kept between calls.
//
// Throws bv::exception with the option errors: OptionInvalidValueException for a preset value
// that is no string or a name no family accepts, OptionNotRecognizedException for a key the
// catalogue does not declare (reported before any missing value), OptionMissingValueException
// listing every mandatory option (the tracker kind) that neither the preset nor the caller gives.
kvjson::Json resolveTrackerOptions(const kvjson::Json& options);

} // namespace bv
