#pragma once

// The place recogniser that learns nothing: every query answers empty, nothing is stored or
// serialised (0 bytes), and the per-frame operations do nothing. It still takes a renderer that
// shares the scene renderer's GL objects when its settings ask for one, held with that renderer's
// context in its SharedRendererState. The engine builds it when its place-recogniser type names
// it, with SharedRendererSettings::engineDefaults() and SharedRendererParameter::engineDefaults().

#include "mapping/places/PlaceRecognizer.h"
#include "mapping/places/SharedRendererState.h"

#include <memory>

namespace bv {

class PassivePlaceRecognizer : public PlaceRecognizer
{
public:
    PassivePlaceRecognizer(const SharedRendererSettings& settings, const SharedRendererParameter& parameter);
    ~PassivePlaceRecognizer() override;

    uint64_t serialize(SerializationBuffer& buffer) const override;
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    uint64_t serializedSize() const override;

    void reset() override {}
    // Takes a sharing renderer when the settings' integers[3] is 0; otherwise does nothing.
    void setRenderContext(MeshRendererVboGLES2* sceneRenderer) override;

    const SharedRendererState& state() const { return *m_state->held; }

private:
    // The owning holder of the state.
    struct Holder {
        std::unique_ptr<SharedRendererState> held;
    };
    std::unique_ptr<Holder> m_state;
};

} // namespace bv
