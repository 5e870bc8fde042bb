#pragma once

// What the passive place recogniser holds: a fixed settings record and, once attached, a mesh
// renderer that shares the scene renderer's GL objects together with that renderer's own GL
// context. The containers beside them stay empty; nothing in the library fills them.
//
// Threads: used only by the thread that owns the place recogniser; no locking.

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

namespace bv {

class MeshRendererVboGLES2;
class OpenGLContextWrapper;

// Eleven values: seven integers, then four reals. Only integers[3] is read: 0 means that the
// recogniser takes a renderer sharing the scene renderer's objects.
struct SharedRendererSettings {
    std::array<int32_t, 7> integers{};
    std::array<float, 4> reals{};

    bool takesSharedRenderer() const { return integers[3] == 0; }
    // The record the engine builds the passive recogniser with.
    static SharedRendererSettings engineDefaults()
    {
        return {{0, 40, 30, 0, 500, 0, 4}, {0.0f, 255.0f, 800.0f, 4000.0f}};
    }
};

// The second construction record: a count and a flag (kept, not read).
struct SharedRendererParameter {
    int32_t count = 0;
    bool flag = false;

    static SharedRendererParameter engineDefaults() { return {5, false}; }
};

class SharedRendererStateBase
{
public:
    SharedRendererStateBase(const SharedRendererSettings& settings, const SharedRendererParameter& parameter)
        : m_settings(settings), m_parameter(parameter)
    {
    }
    virtual ~SharedRendererStateBase() = default;
    SharedRendererStateBase(const SharedRendererStateBase&) = delete;
    SharedRendererStateBase& operator=(const SharedRendererStateBase&) = delete;

    const SharedRendererSettings& settings() const { return m_settings; }
    const SharedRendererParameter& parameter() const { return m_parameter; }

private:
    SharedRendererSettings m_settings;
    SharedRendererParameter m_parameter;
};

class SharedRendererState : public SharedRendererStateBase
{
public:
    static constexpr size_t kInitialIndexBuckets = 8;

    SharedRendererState(const SharedRendererSettings& settings, const SharedRendererParameter& parameter);
    // Destroys the renderer (which releases its GL objects with its own context current), then
    // that context.
    ~SharedRendererState() override;

    // Makes a renderer on a new GL context that shares objects (the GPU mesh included) with
    // sceneRenderer's context and keeps the pair; a pair attached before is released first.
    // Null, or a scene renderer that cannot share, leaves the state as it was (false). The calling
    // thread's current context is kept.
    bool attachSharedRenderer(MeshRendererVboGLES2* sceneRenderer);

    MeshRendererVboGLES2* renderer() const { return m_renderer.get(); }
    OpenGLContextWrapper* context() const { return m_context; }

    struct Entry {
        std::vector<int32_t> items;
        std::unordered_map<int32_t, int32_t> lookup;
    };
    struct Group {
        std::list<Entry> entries;
        std::vector<int32_t> members;
    };
    const std::unordered_map<int64_t, int32_t>& index() const { return m_index; }
    int32_t selected() const { return m_selected; }

private:
    void releaseRenderer();

    OpenGLContextWrapper* m_context = nullptr;
    std::unique_ptr<MeshRendererVboGLES2> m_renderer;
    std::vector<std::array<float, 4>> m_records;
    std::vector<Group> m_groups;
    std::unordered_map<int64_t, int32_t> m_index;
    int32_t m_selected = -1;
    bool m_flag = false;
};

} // namespace bv
