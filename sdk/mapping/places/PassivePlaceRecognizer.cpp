/*
 * Creates its renderer state in the constructor and keeps it for life; setRenderContext later
 * consults the settings stored in that state before letting it attach a shared renderer.
 */
#include "mapping/places/PassivePlaceRecognizer.h"

namespace bv {

PassivePlaceRecognizer::PassivePlaceRecognizer(const SharedRendererSettings& settings,
                                               const SharedRendererParameter& parameter)
    : m_state(std::make_unique<Holder>())
{
    m_state->held = std::make_unique<SharedRendererState>(settings, parameter);
}

PassivePlaceRecognizer::~PassivePlaceRecognizer() = default;

uint64_t PassivePlaceRecognizer::serialize(SerializationBuffer&) const { return 0; }

// loadFromFile treats 0 consumed bytes as failure, so loading into this recogniser returns false
// whatever the file holds.
uint64_t PassivePlaceRecognizer::deserialize(const ByteBuffer&, uint64_t) { return 0; }

uint64_t PassivePlaceRecognizer::serializedSize() const { return 0; }

void PassivePlaceRecognizer::setRenderContext(MeshRendererVboGLES2* sceneRenderer)
{
    SharedRendererState& state = *m_state->held;
    if (state.settings().takesSharedRenderer())
        state.attachSharedRenderer(sceneRenderer);
}

} // namespace bv
