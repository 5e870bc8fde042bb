// The per-device 10-bit tone curves of stereo frame creation.

#include "calibration/kernels/ToneCurves.h"
#include "calibration/live/ToneCurveCache.h"

#include <gtest/gtest.h>

namespace {

TEST(ToneCurveCache, OneCurvePerSwitchAndBlackLevel)
{
    // The references are held across later calls, so a curve already handed out has to stay valid
    // while the cache adds others.
    const std::vector<uint8_t>& first = bv::toneLut10For(true, 64);
    const std::vector<uint8_t>& later = bv::toneLut10For(true, 32);
    const std::vector<uint8_t>& plain = bv::toneLut10For(false, 64);
    struct Case {
        const std::vector<uint8_t>* cached;
        bool apply;
        int blackLevel;
    };
    for (const Case& c : {Case{&first, true, 64}, Case{&later, true, 32}, Case{&plain, false, 64}}) {
        std::vector<uint8_t> expected;
        buildToneLut10(c.apply, c.blackLevel, expected);
        // One output byte for each of the 1024 possible 10-bit samples.
        ASSERT_EQ(c.cached->size(), 1024u);
        EXPECT_EQ(*c.cached, expected) << c.apply << " " << c.blackLevel;
    }
    // Compares contents, not addresses: black levels 64 and 32 must really shape different curves.
    EXPECT_NE(first, later);
    // The same parameters give the same curve object.
    EXPECT_EQ(&bv::toneLut10For(true, 64), &first);
}

} // namespace
