#pragma once

// The library's numbered table of fixed texts. Option keys, preset names, enumeration value
// names, section names and queue labels that more than one component must spell alike are
// entries of this one table and are fetched by number: one number is one text throughout the
// library. Comparisons with an entry are exact (byte for byte, case-sensitive).

namespace bv {

inline constexpr int kTextTableSize = 1720;
// What a number outside the table gives.
inline constexpr const char* kInvalidTextEntry = "invalid";

// Entry `number` (0 to kTextTableSize - 1); kInvalidTextEntry for any other number. The text is
// static and lives as long as the program.
const char* textTableEntry(int number);

} // namespace bv
