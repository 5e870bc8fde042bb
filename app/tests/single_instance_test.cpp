#include "single_instance.h"

#include <testsupport/TempDir.h>

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cstdlib>

TEST(SingleInstanceLock, OneHolderAtATimeAndTheLockGoesWithItsHolder)
{
    testsupport::TempDir dir("runtime");
    // The runtime folder must be the user's alone, or Qt looks elsewhere.
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ::setenv("XDG_RUNTIME_DIR", dir.path().toLocal8Bit().constData(), 1);
    const QString key = "maravel_test_instance";
    EXPECT_EQ(maravel::SingleInstanceLock::lockPath(key), dir.file(key + ".lock"));
    {
        maravel::SingleInstanceLock first(key);
        ASSERT_TRUE(first.acquired());
        EXPECT_TRUE(QFileInfo::exists(first.path()));
        maravel::SingleInstanceLock second(key);
        EXPECT_FALSE(second.acquired());
        maravel::SingleInstanceLock other("maravel_test_other_key");
        EXPECT_TRUE(other.acquired());
    }
    // The file outlives its holder; the lock does not.
    maravel::SingleInstanceLock next(key);
    EXPECT_TRUE(next.acquired());
}
