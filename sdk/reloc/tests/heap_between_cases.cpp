// Hands the heap that a finished case freed back to the system before the next case starts.
//
// The loop-closure and relocaliser cases on recorded data each build a dozen or more submap
// volumes, GL renderers and stored frames on many worker threads, and free them all when they
// end. The C allocator keeps what they freed in the per-thread arenas it was taken from, where
// the next case's threads rarely reuse it: measured over a whole shuffled run of this program,
// the memory in use fell back to about 200 MB after each heavy case while the resident set grew
// case by case past 5 GB. A program run whole (scripts/test-whole-programs, several seeds side by
// side) then needed the sum of its cases rather than the largest of them. Trimming after each
// case keeps the resident set at what the running case holds.

#include <gtest/gtest.h>

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#include <malloc.h>
#define KV_RELOC_TESTS_TRIM_HEAP 1
#endif

namespace {

class HeapReleaseBetweenCases : public ::testing::EmptyTestEventListener
{
public:
    void OnTestEnd(const ::testing::TestInfo&) override
    {
#if defined(KV_RELOC_TESTS_TRIM_HEAP)
        // Returns the free pages of every arena, not only those at the top of the main heap.
        malloc_trim(0);
#endif
    }
};

// Registered while the program starts: GoogleTest keeps listeners appended before its
// initialisation, and owns this one.
[[maybe_unused]] const bool kRegistered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new HeapReleaseBetweenCases);
    return true;
}();

} // namespace
