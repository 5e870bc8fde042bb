/*
 * Feeds two program builders small GLSL texts that succeed or fail at a chosen stage, then checks
 * the returned program, the text printed and the GL objects left behind. buildKVGLProgram takes
 * its sources as given, prints compile failures and stays silent on link failures; buildGLProgram
 * adds a prefix of its own and does the reverse. Each test makes the context before
 * GLObjectCallCounter, which needs GLEW's pointers loaded. A CaptureStdout has to be ended by
 * GetCapturedStdout before the next one begins.
 */
#include "render/shaders/ProgramBuilder.h"

#include "gl_call_counter.h"
#include "kvgl/OffscreenGL.h"

#include <gtest/gtest.h>

#include <string>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// The text has no version line, so buildKVGLProgram needs one in the defines, while buildGLProgram
// supplies its own.
const char kGoodVertex[] = R"(
attribute vec4 a_position;
attribute vec3 a_color;
varying vec3 v_color;
void main()
{
    v_color = a_color;
    gl_Position = a_position;
}
)";

const char kGoodFragment[] = R"(
varying vec3 v_color;
void main()
{
    gl_FragColor = vec4(v_color, 1.0);
}
)";

const char kBrokenFragment[] = R"(
void main()
{
    gl_FragColor = vec4(undeclaredValue, 1.0);
}
)";

// Compiles, but calls a function no stage defines: linking fails.
const char kUnlinkableFragment[] = R"(
vec3 definedNowhere();
void main()
{
    gl_FragColor = vec4(definedNowhere(), 1.0);
}
)";

const char kPositionOnlyVertex[] = R"(
attribute vec4 a_position;
void main()
{
    gl_Position = a_position;
}
)";

// Uses MARKER, which only the defines give it.
const char kDefinedFragment[] = R"(
void main()
{
    gl_FragColor = vec4(MARKER);
}
)";

// Entry i here and entry i of kNames belong together, and the count passed to a builder must not
// exceed 2, the length of both.
const int kLocations[2] = {0, 1};
const char* const kNames[2] = {"a_position", "a_color"};

} // namespace

TEST(ProgramBuilder, KVBuilderReportsACompileFailureWithTheWholeTextAndCleansUp)
{
    kvgltest::OffscreenGL gl(4, 4);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    GLObjectCallCounter counter;
    CaptureStdout();
    const unsigned program =
        bv::buildKVGLProgram(kGoodVertex, kBrokenFragment, 2, kLocations, kNames, "#version 330\n#define EXTRA 1\n");
    const std::string printed = GetCapturedStdout();
    EXPECT_EQ(program, 0u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(printed.rfind("Error compiling shader:\n", 0), 0u) << printed;
    EXPECT_NE(printed.find("undeclaredValue"), std::string::npos) << "the log names the fault";
    const std::string code = std::string("Code: #version 330\n#define EXTRA 1\n") + kBrokenFragment + "\n";
    EXPECT_NE(printed.find(code), std::string::npos) << "the defines and the whole source follow: " << printed;
    // Comparing the two counts works whether or not the builder made both stages before giving up.
    EXPECT_EQ(counter.shadersCreated, counter.shadersDeleted);
    EXPECT_EQ(counter.programsCreated, 0);

    // A link failure prints nothing and deletes the program and both stages.
    CaptureStdout();
    const unsigned unlinked =
        bv::buildKVGLProgram(kGoodVertex, kUnlinkableFragment, 2, kLocations, kNames, "#version 330\n");
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(unlinked, 0u);
    EXPECT_EQ(counter.shadersCreated, counter.shadersDeleted);
    EXPECT_EQ(counter.programsCreated, counter.programsDeleted);
    EXPECT_EQ(gl.takeGLError(), 0u);
}

TEST(ProgramBuilder, FamilyBuilderIsSilentOnCompileFailuresAndReportsLinkFailures)
{
    kvgltest::OffscreenGL gl(4, 4);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    GLObjectCallCounter counter;
    CaptureStdout();
    EXPECT_EQ(bv::buildGLProgram(kGoodVertex, kBrokenFragment, 2, kLocations, kNames, nullptr), 0u);
    EXPECT_EQ(GetCapturedStdout(), "");
    // Both stages exist by the time the fragment text fails, so the builder has two to delete.
    EXPECT_EQ(counter.shadersCreated, 2);
    EXPECT_EQ(counter.shadersDeleted, 2) << "the vertex stage made on the way is deleted";

    CaptureStdout();
    EXPECT_EQ(bv::buildGLProgram(kGoodVertex, kUnlinkableFragment, 2, kLocations, kNames, nullptr), 0u);
    const std::string printed = GetCapturedStdout();
    EXPECT_EQ(printed.rfind("Error linking program:\n", 0), 0u) << printed;
    // More than the heading and one newline must be printed, so an empty log fails here.
    EXPECT_GT(printed.size(), std::string("Error linking program:\n\n").size()) << "the log follows";
    EXPECT_EQ(counter.shadersCreated, counter.shadersDeleted);
    // The counter spans both builds, and the first stopped at compiling, so the one program
    // belongs to the failed link.
    EXPECT_EQ(counter.programsCreated, 1);
    EXPECT_EQ(counter.programsDeleted, 1);
    EXPECT_EQ(gl.takeGLError(), 0u);
}

TEST(ProgramBuilder, FamilyBuilderPrefixesBindsAttributesAndTakesDefines)
{
    kvgltest::OffscreenGL gl(4, 4);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    GLObjectCallCounter counter;
    // The 1.x idioms compile under the builder's version line; locations are bound as asked.
    const int swapped[2] = {5, 3};
    const unsigned program = bv::buildGLProgram(kGoodVertex, kGoodFragment, 2, swapped, kNames, nullptr);
    ASSERT_NE(program, 0u);
    EXPECT_EQ(glGetAttribLocation(program, "a_position"), 5);
    EXPECT_EQ(glGetAttribLocation(program, "a_color"), 3);
    EXPECT_EQ(counter.shadersCreated, counter.shadersDeleted) << "stages are deleted after linking";
    // GL keeps a deleted shader alive while it is attached, so without detaching them the stages
    // would last as long as the program.
    GLint attached = -1;
    glGetProgramiv(program, GL_ATTACHED_SHADERS, &attached);
    EXPECT_EQ(attached, 0) << "and detached";
    glDeleteProgram(program);

    // No attributes: nothing is bound and linking proceeds.
    const unsigned unbound =
        bv::buildGLProgram(kPositionOnlyVertex, kDefinedFragment, 0, nullptr, nullptr, "\n#define MARKER 0.25\n");
    ASSERT_NE(unbound, 0u);
    glDeleteProgram(unbound);
    // Without the define the text does not compile: the defines reach each stage after the prefix.
    EXPECT_EQ(bv::buildGLProgram(kPositionOnlyVertex, kDefinedFragment, 0, nullptr, nullptr, nullptr), 0u);
    // The prefix defines WINDOWS and the version.
    const char windowsOnly[] = "\n#ifndef WINDOWS\n#error no platform define\n#endif\n#if __VERSION__ != 330\n"
                               "#error wrong version\n#endif\nvoid main() { gl_FragColor = vec4(1.0); }\n";
    // The #error lines turn a missing or different prefix into a compile failure, so a nonzero
    // program proves both conditions.
    const unsigned prefixed = bv::buildGLProgram(kPositionOnlyVertex, windowsOnly, 0, nullptr, nullptr, nullptr);
    EXPECT_NE(prefixed, 0u);
    glDeleteProgram(prefixed);
    // The KV builder adds no prefix: without a version line the same text fails.
    CaptureStdout();
    // With empty defines WINDOWS is not defined, so the first #error stops the compile and the
    // builder prints the source.
    EXPECT_EQ(bv::buildKVGLProgram(kPositionOnlyVertex, windowsOnly, 0, nullptr, nullptr, ""), 0u);
    EXPECT_NE(GetCapturedStdout().find("Code: "), std::string::npos);
    // A null vertex text gives 0 and, by the check that follows, raises no GL error.
    EXPECT_EQ(bv::buildGLProgram(nullptr, kGoodFragment, 0, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(gl.takeGLError(), 0u);
}
