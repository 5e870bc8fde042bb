/*
 * Checks how a processor block applies its parameters to the depth processors it builds on demand,
 * one per sensor kind. Parameters go in first, then a lookup by kind builds or reuses a processor,
 * whose range and flags are compared with the expected values. A change of depth range or flags
 * empties the block's set, so the next lookup builds anew.
 */
#include <marv/scan/scanner/rgbd_processor_block.h>

#include <ntk/camera/rgbd_processor.h>
#include <ntk/camera/sensor_rgbd_processors.h>

#include <gtest/gtest.h>

#include <QVariant>

#include <memory>
#include <ostream>
#include <string>

namespace {

struct DepthCase
{
    const char* name;
    double minDepth;
    double maxDepth;
    // A minimum of 0.0 or -1.0 is expected to come out as 0.00001, while 0.4 passes unchanged.
    float expectedMin;
    float expectedMax;

    // GoogleTest finds this by argument-dependent lookup and prints the case name instead of raw
    // bytes.
    friend void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }
};

class ProcessorDepthRange : public ::testing::TestWithParam<DepthCase>
{
};

TEST_P(ProcessorDepthRange, ConfiguresNewProcessorsFromTheSharedSet)
{
    const DepthCase& c = GetParam();
    marv::RGBDProcessorBlock block("processor", nullptr);
    block.setParameter("min_depth", c.minDepth);
    block.setParameter("max_depth", c.maxDepth);
    const ntk::RGBDProcessor* processor = block.processorFor("openni2");
    EXPECT_FLOAT_EQ(processor->minDepth(), c.expectedMin);
    EXPECT_FLOAT_EQ(processor->maxDepth(), c.expectedMax);
}

INSTANTIATE_TEST_SUITE_P(Table, ProcessorDepthRange,
                         ::testing::Values(DepthCase{"Zero", 0.0, 3.0, 0.00001f, 3.0f},
                                           DepthCase{"Negative", -1.0, 2.5, 0.00001f, 2.5f},
                                           DepthCase{"Positive", 0.4, 1.5, 0.4f, 1.5f}),
                         [](const ::testing::TestParamInfo<DepthCase>& info) { return std::string(info.param.name); });

TEST(RGBDProcessorBlock, KeepsTheProcessorsOwnValuesWithoutParametersAndAddsTheFlags)
{
    ntk::RGBDProcessorParams params;
    params.grabberType = "kin4win";
    // Built straight from the factory as the baseline, so the test hard-codes no default depth or
    // flag.
    const std::unique_ptr<ntk::RGBDProcessor> plain = ntk::createRGBDProcessor(params);

    marv::RGBDProcessorBlock block("processor", nullptr);
    block.setParameter("processor_flags", int(ntk::ComputeNormals));
    const ntk::RGBDProcessor* processor = block.processorFor("kin4win");
    EXPECT_EQ(processor->processorFlags(), plain->processorFlags() | ntk::ComputeNormals);
    EXPECT_FLOAT_EQ(processor->minDepth(), plain->minDepth());
    EXPECT_FLOAT_EQ(processor->maxDepth(), plain->maxDepth());
}

TEST(RGBDProcessorBlock, RebuildsProcessorsOnlyWhenADepthOrFlagParameterChanges)
{
    marv::RGBDProcessorBlock block("processor", nullptr);
    block.processorFor("openni2");
    block.processorFor("kin4win");
    block.processorFor("openni2");
    EXPECT_EQ(block.numProcessors(), 2) << "one processor per sensor kind";

    block.setParameter("resolution", 0.004);
    EXPECT_EQ(block.numProcessors(), 2);

    for (const char* name : {"min_depth", "max_depth", "processor_flags"}) {
        // Refills the set on each pass; otherwise the count would already be 0 and the check below
        // would prove nothing.
        block.processorFor("openni2");
        block.setParameter(name, 1);
        EXPECT_EQ(block.numProcessors(), 0) << name;
    }
    block.setParameter("max_depth", 1.25);
    EXPECT_FLOAT_EQ(block.processorFor("openni2")->maxDepth(), 1.25f);
}

} // namespace
