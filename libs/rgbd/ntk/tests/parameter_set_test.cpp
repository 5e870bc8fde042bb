/*
 * Checks a set of named values that several managers can share, along with its notifications,
 * copying, locking and lifetime. A value set through one manager is stored in the common set and
 * reported to each manager attached to it, the setter included. Copying one set into another
 * reports nothing. Two tests put the sets under load from several threads, and the last one
 * follows the set's ownership by its managers.
 */
#include <ntk/utils/parameter_set_manager.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Records the notifications it gets.
class RecordingManager : public ntk::ParameterSetManager
{
public:
    using ntk::ParameterSetManager::ParameterSetManager;
    // Keeps the notifications in order as "name=value". The list has no lock, so this class is
    // used just in the tests that run on one thread.
    void parameterUpdated(const QString& name, const QVariant& value) override
    {
        updates.push_back(name + "=" + value.toString());
    }
    std::vector<QString> updates;
};

TEST(ParameterSetTest, StoresReadsAndNotifiesEveryWatcherOnEachSet)
{
    RecordingManager first;
    // Built on the first manager's set, so both work on the same values.
    RecordingManager second(first.parameterSet());

    EXPECT_FALSE(first.hasParameter("synchronous"));
    EXPECT_EQ(first.getParameter("synchronous", true), QVariant(true));
    // Still invalid after the call above: asking with a default does not store that default.
    EXPECT_FALSE(first.getParameter("synchronous").isValid());

    first.setParameter("reconstruction_method", "kinfu");
    second.setParameter("reconstruction_method", "icp");
    EXPECT_EQ(second.getParameter("reconstruction_method", "none").toString(), "icp");
    EXPECT_EQ(first.parameterSet()->values().size(), 1);
    const std::vector<QString> expected{"reconstruction_method=kinfu", "reconstruction_method=icp"};
    EXPECT_EQ(first.updates, expected);
    EXPECT_EQ(second.updates, expected);

    // A stored invalid value counts as present: the default is not returned.
    first.setParameter("empty", QVariant());
    EXPECT_TRUE(first.hasParameter("empty"));
    EXPECT_FALSE(first.getParameter("empty", 5).isValid());
}

TEST(ParameterSetTest, CopyingOverwritesSameNamesKeepsOthersAndNotifiesNobody)
{
    RecordingManager destination;
    destination.setParameter("high_resolution", false);
    destination.setParameter("only_here", 1);
    // Drops the two notifications from the setup, so whatever is in the list afterwards would come
    // from the copy.
    destination.updates.clear();

    ntk::ParameterSet source;
    source.setParameter("high_resolution", true);
    source.setParameter("subsampling", 2);
    destination.setParameters(source);

    EXPECT_TRUE(destination.updates.empty());
    EXPECT_EQ(destination.getParameter("high_resolution").toBool(), true);
    EXPECT_EQ(destination.getParameter("subsampling").toInt(), 2);
    EXPECT_EQ(destination.getParameter("only_here").toInt(), 1);

    // Into itself: nothing changes and nothing locks up.
    destination.setParameters(*destination.parameterSet());
    EXPECT_EQ(destination.parameterSet()->values().size(), 3);
}

TEST(ParameterSetTest, TwoSetsCopiedIntoEachOtherConcurrentlyDoNotDeadlock)
{
    ntk::ParameterSet a, b;
    a.setParameter("a", 1);
    b.setParameter("b", 2);
    // Each copy involves both sets, and the two threads take them in opposite roles. A deadlock
    // would show as a join that does not return. Copying removes nothing, so both sets end with
    // "a" and "b".
    std::thread t1([&] { for (int i = 0; i < 2000; ++i) a.setParametersFrom(b); });
    std::thread t2([&] { for (int i = 0; i < 2000; ++i) b.setParametersFrom(a); });
    t1.join();
    t2.join();
    EXPECT_EQ(a.values().size(), 2);
    EXPECT_EQ(b.values().size(), 2);
}

TEST(ParameterSetTest, ReadersAndWritersOnManyThreadsSeeWholeValues)
{
    ntk::ParameterSetManager manager;
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // A read may return another thread's value, so just its shape is checked: "mode_0" to
            // "mode_3" all have six characters.
            for (int i = 0; i < 2000; ++i) {
                manager.setParameter("mode", QString("mode_%1").arg(t));
                const QString read = manager.getParameter("mode").toString();
                if (!read.startsWith("mode_") || read.size() != 6)
                    torn = true;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(torn);
}

// Detects its own destruction.
class TrackedSet : public ntk::ParameterSet
{
public:
    // The flag belongs to the test and must outlive the set, whose destructor writes to it.
    explicit TrackedSet(bool* deleted) : m_deleted(deleted) {}
    ~TrackedSet() override { *m_deleted = true; }

private:
    bool* m_deleted;
};

TEST(ParameterSetManagerTest, LastManagerLeavingDeletesTheSharedSet)
{
    bool deleted = false;
    // Allocated on the heap and not deleted here, because the last manager to go deletes it.
    auto* set = new TrackedSet(&deleted);
    auto* first = new ntk::ParameterSetManager(set);
    auto* second = new ntk::ParameterSetManager(set);
    EXPECT_EQ(second->parameterSet(), set);
    first->setParameter("mode", "body");

    delete first;
    EXPECT_FALSE(deleted);
    EXPECT_EQ(second->getParameter("mode").toString(), "body");
    delete second;
    EXPECT_TRUE(deleted);
}

} // namespace
