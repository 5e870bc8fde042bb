#pragma once

// Marks the classes and functions that the Kelvora shared library exports. Everything else in
// the library is hidden.
#define KV_EXPORT __attribute__((visibility("default")))
