/*
 * Swaps four GLEW function pointers for lambdas that add to a count and then forward to the saved
 * pointer, and puts the saved pointers back on destruction. The lambdas capture nothing, as a
 * plain function pointer requires, so they reach the instance through a static pointer. Construct
 * it after GLEW has been initialised, because the pointers it saves are the ones it later calls.
 */
#pragma once

// Counts the shader and program objects the code under test creates and deletes, by standing in
// for GLEW's entry points while alive (one at a time, on the test's thread).

#include <GL/glew.h>

class GLObjectCallCounter
{
public:
    GLObjectCallCounter()
    {
        s_counter = this;
        m_createShader = __glewCreateShader;
        m_deleteShader = __glewDeleteShader;
        m_createProgram = __glewCreateProgram;
        m_deleteProgram = __glewDeleteProgram;
        __glewCreateShader = [](GLenum type) {
            ++s_counter->shadersCreated;
            return s_counter->m_createShader(type);
        };
        __glewDeleteShader = [](GLuint shader) {
            ++s_counter->shadersDeleted;
            s_counter->m_deleteShader(shader);
        };
        __glewCreateProgram = []() {
            ++s_counter->programsCreated;
            return s_counter->m_createProgram();
        };
        __glewDeleteProgram = [](GLuint program) {
            ++s_counter->programDeleteCalls;
            // GL silently ignores deleting program 0, so such a call counts in programDeleteCalls
            // but not in programsDeleted, which stays comparable with programsCreated.
            if (program)
                ++s_counter->programsDeleted;
            s_counter->m_deleteProgram(program);
        };
    }
    ~GLObjectCallCounter()
    {
        __glewCreateShader = m_createShader;
        __glewDeleteShader = m_deleteShader;
        __glewCreateProgram = m_createProgram;
        __glewDeleteProgram = m_deleteProgram;
        s_counter = nullptr;
    }
    GLObjectCallCounter(const GLObjectCallCounter&) = delete;
    GLObjectCallCounter& operator=(const GLObjectCallCounter&) = delete;

    int shadersCreated = 0;
    int shadersDeleted = 0;
    int programsCreated = 0;
    int programsDeleted = 0;
    int programDeleteCalls = 0;

private:
    static inline GLObjectCallCounter* s_counter = nullptr;
    PFNGLCREATESHADERPROC m_createShader;
    PFNGLDELETESHADERPROC m_deleteShader;
    PFNGLCREATEPROGRAMPROC m_createProgram;
    PFNGLDELETEPROGRAMPROC m_deleteProgram;
};
