/*
 * Turns the header's extern kernel declarations into their one compiled copy.
 */
#include "base/estimation/SharedProducts.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
KV_SHARED_PRODUCT_KERNELS(template)
#pragma GCC diagnostic pop
