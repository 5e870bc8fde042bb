/*
 * The version must be three dot-separated numbers with no suffix.
 */
#include <KV/Version.h>

#include <gtest/gtest.h>

#include <regex>

TEST(VersionTest, IsMajorMinorPatch)
{
    EXPECT_TRUE(std::regex_match(KV::versionString(), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
}
