// The plain functions over colour frames, meshes and multi-camera colour frames. The opaque
// handles are the class handles themselves.

#include <KV/ColorFrame.h>
#include <KV/Mesh.h>
#include <KV/MultiCameraColorFrame.h>
#include <KV/PlainApi.h>

#include <cstring>
#include <new>

namespace {

// The cast changes only the type, so a null handle stays null and each caller has to test for it
// before use.
const KV::ColorFrame* colorFrameOf(const KV_ColorFrame* frame)
{
    return reinterpret_cast<const KV::ColorFrame*>(frame);
}

const KV::Mesh* meshOf(const KV_Mesh* mesh) { return reinterpret_cast<const KV::Mesh*>(mesh); }

const KV::MultiCameraColorFrame* multiOf(const KV_MultiCameraColorFrame* frame)
{
    return reinterpret_cast<const KV::MultiCameraColorFrame*>(frame);
}

// Camera i of a frame, as the frame stores it, when the frame has it and it is valid.
bool cameraAt(const KV_MultiCameraColorFrame* frame, int i, KV::ColorFrame& camera)
{
    const KV::MultiCameraColorFrame* multi = multiOf(frame);
    // The order of these tests matters: the handle is checked before it is used, and the index is
    // checked against the camera count before isValid sees it. With two cameras, indices 0 and 1
    // can pass, while 2 and -1 are refused.
    if (!multi || i < 0 || i >= multi->getNumberOfCameras() || !multi->isValid(i))
        return false;
    // Written only on success, so after a false result the caller's camera is still the
    // default-constructed one and must not be read.
    camera = multi->undistorted(i);
    return true;
}

} // namespace

extern "C" {

KV_ColorFrame* KV_ColorFrame_new(void)
{
    // With nothrow, a failed allocation comes back as a null handle instead of a std::bad_alloc
    // crossing into C code. The caller owns the result and gives it back through
    // KV_ColorFrame_delete.
    return reinterpret_cast<KV_ColorFrame*>(new (std::nothrow) KV::ColorFrame());
}

// The cast back to the class type is what makes the right destructor run; a null handle is a
// no-op, as with any delete.
void KV_ColorFrame_delete(KV_ColorFrame* frame) { delete reinterpret_cast<KV::ColorFrame*>(frame); }

const uint8_t* KV_ColorFrame_getImage(const KV_ColorFrame* frame)
{
    const KV::ColorFrame* f = colorFrameOf(frame);
    // Null stands for both a null handle and a frame that is not valid, so callers need just one
    // test before reading pixels.
    return f && f->isValid() ? f->yData() : nullptr;
}

KV_Mesh* KV_Mesh_new(void) { return reinterpret_cast<KV_Mesh*>(new (std::nothrow) KV::Mesh()); }

void KV_Mesh_delete(KV_Mesh* mesh) { delete reinterpret_cast<KV::Mesh*>(mesh); }

// The mesh readers use the handle without a null test, so it must come from a successful
// KV_Mesh_new. They all ask for mesh 0.
int32_t KV_Mesh_getVertexCount(const KV_Mesh* mesh) { return meshOf(mesh)->numberOfMeshVertices(0); }

const float* KV_Mesh_getVertexData(const KV_Mesh* mesh) { return meshOf(mesh)->meshVertices(0); }

int32_t KV_Mesh_getIndexCount(const KV_Mesh* mesh) { return meshOf(mesh)->numberOfMeshFaces(0); }

const int32_t* KV_Mesh_getIndexData(const KV_Mesh* mesh) { return meshOf(mesh)->meshFaces(0); }

int32_t KV_Mesh_getLineCount(const KV_Mesh* mesh) { return meshOf(mesh)->numberOfMeshLines(0); }

const int32_t* KV_Mesh_getLineData(const KV_Mesh* mesh) { return meshOf(mesh)->meshLines(0); }

KV_MultiCameraColorFrame* KV_MultiCameraColorFrame_new(void)
{
    return reinterpret_cast<KV_MultiCameraColorFrame*>(new (std::nothrow) KV::MultiCameraColorFrame());
}

void KV_MultiCameraColorFrame_delete(KV_MultiCameraColorFrame* frame)
{
    delete reinterpret_cast<KV::MultiCameraColorFrame*>(frame);
}

const uint8_t* KV_MultiCameraColorFrame_getImageAtIndex(const KV_MultiCameraColorFrame* frame, int i)
{
    KV::ColorFrame camera;
    // The local camera is gone on return, but the pointer is to the pixels held by the
    // multi-camera frame, not to a copy. It must not be used once that frame has been refilled or
    // deleted.
    return cameraAt(frame, i, camera) ? camera.yData() : nullptr;
}

int KV_MultiCameraColorFrame_getImageWidthAtIndex(const KV_MultiCameraColorFrame* frame, int i)
{
    KV::ColorFrame camera;
    return cameraAt(frame, i, camera) ? camera.width() : 0;
}

int KV_MultiCameraColorFrame_getImageHeightAtIndex(const KV_MultiCameraColorFrame* frame, int i)
{
    KV::ColorFrame camera;
    return cameraAt(frame, i, camera) ? camera.height() : 0;
}

uint64_t KV_MultiCameraColorFrame_getImageSizeAtIndex(const KV_MultiCameraColorFrame* frame, int i)
{
    KV::ColorFrame camera;
    return cameraAt(frame, i, camera) ? camera.ySize() : 0;
}

double KV_MultiCameraColorFrame_getImageTimestampAtIndex(const KV_MultiCameraColorFrame* frame,
                                                         int i)
{
    KV::ColorFrame camera;
    // A refused camera gives 0.0, which a caller cannot tell from a real time of zero; a width of
    // 0 is the clearer sign.
    return cameraAt(frame, i, camera) ? camera.timestamp() : 0.0;
}

void KV_MultiCameraColorFrame_getIntrinsicsAtIndex(const KV_MultiCameraColorFrame* frame,
                                                   KV_Intrinsics* out, int i)
{
    KV::ColorFrame camera;
    // On refusal nothing is written and nothing is returned, so a caller who needs to notice it
    // should preset the output or query the width first.
    if (!out || !cameraAt(frame, i, camera))
        return;
    const KV::Intrinsics intrinsics = camera.intrinsics();
    // The byte copy below relies on both records having the same layout. The assertion catches a
    // change in size at compile time, but not two fields of equal size swapping places.
    static_assert(sizeof(KV_Intrinsics) == sizeof(KV::Intrinsics), "the twin of KV::Intrinsics");
    std::memcpy(out, &intrinsics, sizeof(*out));
}

void KV_MultiCameraColorFrame_getFirstCameraFromCameraExtrinsicAtIndex(
    const KV_MultiCameraColorFrame* frame, KV_Matrix4* out, int i)
{
    KV::ColorFrame camera;
    if (!out || !cameraAt(frame, i, camera))
        return;
    const KV::Matrix4 m = camera.firstCameraFromCameraExtrinsic();
    std::memcpy(out->m, m.m, sizeof(out->m));
}

void KV_MultiCameraColorFrame_getGLProjectionMatrixAtIndex(const KV_MultiCameraColorFrame* frame,
                                                           KV_Matrix4* out, int i)
{
    KV::ColorFrame camera;
    if (!out || !cameraAt(frame, i, camera))
        return;
    const KV::Matrix4 m = camera.glProjectionMatrix();
    std::memcpy(out->m, m.m, sizeof(out->m));
}

} // extern "C"
