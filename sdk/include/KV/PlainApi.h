/* The library's plain-function interface for programs that cannot use its classes (C, other
   languages, game engines). Values travel as plain records laid out exactly as their class
   counterparts; frames, meshes and XR sessions are opaque handles made by the _new functions and
   freed by the _delete functions (which accept NULL). Frame accessors answer a neutral result
   (NULL, 0 or an untouched output record) for a bad handle or index; XR session functions return
   the session's status (KV_XRStatus). Apart from the delete functions and
   KV_XRSession_lastSessionError, handles must not be NULL. Compiles as C11 and as C++. */

#ifndef KV_PLAIN_API_H
#define KV_PLAIN_API_H

#include <stdbool.h>
#include <stdint.h>

#if defined(__cplusplus)
#define KV_PLAIN_ALIGN16 alignas(16)
#define KV_PLAIN_EXTERN extern "C" __attribute__((visibility("default")))
#else
#define KV_PLAIN_ALIGN16 _Alignas(16)
#define KV_PLAIN_EXTERN extern __attribute__((visibility("default")))
#endif

#if defined(__cplusplus)
extern "C" {
#endif

/* Plain records: the same bytes as KV::Intrinsics, the vectors and KV::Matrix4 (column-major:
   row r, column c at m[4c + r]). */
typedef struct KV_Intrinsics {
    int32_t width, height;
    float fx, fy, cx, cy;
    float k1, k2, p1, p2, k3;
} KV_Intrinsics;

typedef struct KV_Vector2f {
    float x, y;
} KV_Vector2f;

typedef struct KV_Vector3f {
    float x, y, z;
} KV_Vector3f;

typedef struct KV_Vector4f {
    float x, y, z, w;
} KV_Vector4f;

typedef struct KV_Matrix4 {
    float m[16];
} KV_Matrix4;

/* XR records (the twins of KV::XRPose, KV::XRTrackingStatus, KV::XRSessionSettings,
   KV::OpenVRTrackingStatus and KV::PerformanceMetrics). */
typedef struct KV_XRPose {
    uint8_t flags[2];
    int32_t status;
    double time; /* the pose time; NaN marks a pose that is not valid */
    double times[3];
    KV_PLAIN_ALIGN16 float matrix[16];
    float values[12];
} KV_XRPose;

typedef struct KV_XRTrackingStatus {
    uint8_t flags[2];
    int32_t status;
} KV_XRTrackingStatus;

typedef struct KV_XRSessionSettings {
    int32_t trackingMode; /* 0, 1 or 2 */
    int32_t options;
    KV_PLAIN_ALIGN16 float matrix[16];
} KV_XRSessionSettings;

typedef struct KV_XROpenVRTrackingStatus {
    float matrices[4][16];
    uint8_t flags[5];
    KV_PLAIN_ALIGN16 float matrix[16];
    int32_t status;
} KV_XROpenVRTrackingStatus;

typedef struct KV_XRPerformanceMetrics {
    float trackingFps;
    float minFrameTime;  /* seconds */
    float meanFrameTime; /* seconds */
    int32_t trackerValue;
    uint32_t reserved[14];
} KV_XRPerformanceMetrics;

/* KV_XRStatus values returned by the XR session functions. */
enum {
    KV_XRStatus_Ok = 0,
    KV_XRStatus_NotImplemented = 1,
    KV_XRStatus_SessionError = 2,
    KV_XRStatus_NotConnected = 3,
    KV_XRStatus_InvalidData = 4,
    KV_XRStatus_NoNewerData = 5,
    KV_XRStatus_InternalError = 6
};

/* Opaque handles. */
typedef struct KV_ColorFrame KV_ColorFrame;
typedef struct KV_Mesh KV_Mesh;
typedef struct KV_MultiCameraColorFrame KV_MultiCameraColorFrame;
typedef struct KV_XRSession KV_XRSession;

/* Called with every recorded pose; and with the last stereo pair (NULL with a failure status). */
typedef void (*KV_XRPoseCallback)(const KV_XRPose* pose, void* userData);
typedef void (*KV_XRStereoPairCallback)(int status, const KV_MultiCameraColorFrame* frame,
                                        void* userData);

/* Record defaults. */
KV_PLAIN_EXTERN KV_XRPose KV_XRPose_init(void);
KV_PLAIN_EXTERN bool KV_XRPose_isValid(const KV_XRPose* pose);
KV_PLAIN_EXTERN KV_XRTrackingStatus KV_XRTrackingStatus_init(void);
KV_PLAIN_EXTERN KV_XRSessionSettings KV_XRSessionSettings_init(void);
KV_PLAIN_EXTERN KV_XROpenVRTrackingStatus KV_XROpenVRTrackingStatus_init(void);
KV_PLAIN_EXTERN KV_XRPerformanceMetrics KV_XRPerformanceMetrics_init(void);

/* Scalars and vectors; epsilon is the float machine epsilon. */
KV_PLAIN_EXTERN bool KV_epsilonEquals(float a, float b);
KV_PLAIN_EXTERN bool KV_epsilonEqualsOrBothNan(float a, float b);
KV_PLAIN_EXTERN bool KV_Vector2f_epsilonEquals(KV_Vector2f a, KV_Vector2f b);
KV_PLAIN_EXTERN bool KV_Vector3f_epsilonEquals(KV_Vector3f a, KV_Vector3f b);
KV_PLAIN_EXTERN bool KV_Vector4f_epsilonEquals(KV_Vector4f a, KV_Vector4f b);
KV_PLAIN_EXTERN bool KV_Vector2f_epsilonEqualsOrBothNan(KV_Vector2f a, KV_Vector2f b);
KV_PLAIN_EXTERN bool KV_Vector3f_epsilonEqualsOrBothNan(KV_Vector3f a, KV_Vector3f b);
KV_PLAIN_EXTERN bool KV_Vector4f_epsilonEqualsOrBothNan(KV_Vector4f a, KV_Vector4f b);
/* t is clamped to [0, 1]; a NaN t gives b. */
KV_PLAIN_EXTERN KV_Vector2f KV_Vector2f_lerp(KV_Vector2f a, KV_Vector2f b, float t);
KV_PLAIN_EXTERN KV_Vector3f KV_Vector3f_add(KV_Vector3f a, KV_Vector3f b);
KV_PLAIN_EXTERN KV_Vector3f KV_Vector3f_sub(KV_Vector3f a, KV_Vector3f b);
KV_PLAIN_EXTERN KV_Vector3f KV_Vector3f_scale(KV_Vector3f v, float s);
/* Every sign bit flipped: 0 becomes -0. */
KV_PLAIN_EXTERN KV_Vector3f KV_Vector3f_neg(KV_Vector3f v);
KV_PLAIN_EXTERN float KV_Vector3f_dot(KV_Vector3f a, KV_Vector3f b);
KV_PLAIN_EXTERN KV_Vector3f KV_Vector3f_cross(KV_Vector3f a, KV_Vector3f b);
KV_PLAIN_EXTERN float KV_Vector3f_length(KV_Vector3f v);
KV_PLAIN_EXTERN KV_Vector3f KV_Vector3f_normalized(KV_Vector3f v);

/* Matrices (each the KV::Matrix4 operation of the same name). */
KV_PLAIN_EXTERN float KV_Matrix4_getRowCol(KV_Matrix4 m, int row, int col);
KV_PLAIN_EXTERN void KV_Matrix4_setRowCol(KV_Matrix4* m, int row, int col, float value);
KV_PLAIN_EXTERN KV_Matrix4 KV_Matrix4_inversed(KV_Matrix4 m);
KV_PLAIN_EXTERN KV_Matrix4 KV_Matrix4_transposed(KV_Matrix4 m);
KV_PLAIN_EXTERN KV_Matrix4 KV_Matrix4_rotationOnly(KV_Matrix4 m);
KV_PLAIN_EXTERN bool KV_Matrix4_isApprox(KV_Matrix4 a, KV_Matrix4 b);
KV_PLAIN_EXTERN bool KV_Matrix4_isZero(KV_Matrix4 m);
KV_PLAIN_EXTERN KV_Matrix4 KV_Matrix4_mat4_mul(KV_Matrix4 a, KV_Matrix4 b);
KV_PLAIN_EXTERN KV_Vector3f KV_Matrix4_vec3_mul(KV_Matrix4 m, KV_Vector3f point);
KV_PLAIN_EXTERN KV_Vector4f KV_Matrix4_vec4_mul(KV_Matrix4 m, KV_Vector4f vector);
KV_PLAIN_EXTERN KV_Matrix4 KV_Matrix4_rotated_euler(KV_Matrix4 m, KV_Vector3f angles);
KV_PLAIN_EXTERN KV_Matrix4 KV_Matrix4_rotated_quat(KV_Matrix4 m, KV_Vector4f quaternion);
KV_PLAIN_EXTERN KV_Vector4f KV_Matrix4_rotationAsQuaternion(KV_Matrix4 m);
KV_PLAIN_EXTERN KV_Vector3f KV_Matrix4_rotationAsZYXEuler(KV_Matrix4 m);
KV_PLAIN_EXTERN KV_Vector3f KV_Matrix4_translation(KV_Matrix4 m);
KV_PLAIN_EXTERN KV_Matrix4 KV_Matrix4_scaled(KV_Matrix4 m, float sx, float sy, float sz);
KV_PLAIN_EXTERN KV_Matrix4 KV_Matrix4_translated(KV_Matrix4 m, float tx, float ty, float tz);
KV_PLAIN_EXTERN void KV_Matrix4_setIdentity(KV_Matrix4* out);
KV_PLAIN_EXTERN void KV_Matrix4_setNan(KV_Matrix4* out);
KV_PLAIN_EXTERN void KV_Matrix4_setLookAt(KV_Vector3f eye, KV_Vector3f target, KV_Vector3f up,
                                          KV_Matrix4* out);
/* handedness: 0 left-handed, 1 right-handed. */
KV_PLAIN_EXTERN void KV_Matrix4_setProjection(float fovY, float aspect, float zNear, float zFar,
                                              int handedness, KV_Matrix4* out);

/* Colour frames and meshes. */
KV_PLAIN_EXTERN KV_ColorFrame* KV_ColorFrame_new(void);
KV_PLAIN_EXTERN void KV_ColorFrame_delete(KV_ColorFrame* frame);
/* The luma plane of a valid frame, else NULL. */
KV_PLAIN_EXTERN const uint8_t* KV_ColorFrame_getImage(const KV_ColorFrame* frame);
KV_PLAIN_EXTERN KV_Mesh* KV_Mesh_new(void);
KV_PLAIN_EXTERN void KV_Mesh_delete(KV_Mesh* mesh);
KV_PLAIN_EXTERN int32_t KV_Mesh_getVertexCount(const KV_Mesh* mesh);
KV_PLAIN_EXTERN const float* KV_Mesh_getVertexData(const KV_Mesh* mesh);
KV_PLAIN_EXTERN int32_t KV_Mesh_getIndexCount(const KV_Mesh* mesh);
KV_PLAIN_EXTERN const int32_t* KV_Mesh_getIndexData(const KV_Mesh* mesh);
KV_PLAIN_EXTERN int32_t KV_Mesh_getLineCount(const KV_Mesh* mesh);
KV_PLAIN_EXTERN const int32_t* KV_Mesh_getLineData(const KV_Mesh* mesh);

/* Multi-camera colour frames: camera i must exist and be valid, else the neutral result. */
KV_PLAIN_EXTERN KV_MultiCameraColorFrame* KV_MultiCameraColorFrame_new(void);
KV_PLAIN_EXTERN void KV_MultiCameraColorFrame_delete(KV_MultiCameraColorFrame* frame);
KV_PLAIN_EXTERN const uint8_t* KV_MultiCameraColorFrame_getImageAtIndex(
    const KV_MultiCameraColorFrame* frame, int i);
KV_PLAIN_EXTERN int KV_MultiCameraColorFrame_getImageWidthAtIndex(
    const KV_MultiCameraColorFrame* frame, int i);
KV_PLAIN_EXTERN int KV_MultiCameraColorFrame_getImageHeightAtIndex(
    const KV_MultiCameraColorFrame* frame, int i);
KV_PLAIN_EXTERN uint64_t KV_MultiCameraColorFrame_getImageSizeAtIndex(
    const KV_MultiCameraColorFrame* frame, int i);
KV_PLAIN_EXTERN double KV_MultiCameraColorFrame_getImageTimestampAtIndex(
    const KV_MultiCameraColorFrame* frame, int i);
KV_PLAIN_EXTERN void KV_MultiCameraColorFrame_getIntrinsicsAtIndex(
    const KV_MultiCameraColorFrame* frame, KV_Intrinsics* out, int i);
KV_PLAIN_EXTERN void KV_MultiCameraColorFrame_getFirstCameraFromCameraExtrinsicAtIndex(
    const KV_MultiCameraColorFrame* frame, KV_Matrix4* out, int i);
KV_PLAIN_EXTERN void KV_MultiCameraColorFrame_getGLProjectionMatrixAtIndex(
    const KV_MultiCameraColorFrame* frame, KV_Matrix4* out, int i);

/* XR session. */
KV_PLAIN_EXTERN KV_XRSession* KV_XRSession_new(void);
KV_PLAIN_EXTERN void KV_XRSession_delete(KV_XRSession* session);
KV_PLAIN_EXTERN int KV_XRSession_connectToServer(KV_XRSession* session);
KV_PLAIN_EXTERN int KV_XRSession_disconnectFromServer(KV_XRSession* session);
KV_PLAIN_EXTERN int KV_XRSession_startTracking(KV_XRSession* session,
                                               const KV_XRSessionSettings* settings);
KV_PLAIN_EXTERN int KV_XRSession_stopTracking(KV_XRSession* session);
KV_PLAIN_EXTERN int KV_XRSession_pauseTracking(KV_XRSession* session);
KV_PLAIN_EXTERN int KV_XRSession_resumeTracking(KV_XRSession* session);
KV_PLAIN_EXTERN int KV_XRSession_resetTracking(KV_XRSession* session);
KV_PLAIN_EXTERN bool KV_XRSession_isTrackingRunning(KV_XRSession* session);
/* The outputs are filled whatever the status. */
KV_PLAIN_EXTERN int KV_XRSession_getCurrentMetrics(KV_XRSession* session,
                                                   KV_XRPerformanceMetrics* out);
KV_PLAIN_EXTERN int KV_XRSession_predictWorldFromCameraPose(KV_XRSession* session,
                                                            int frameOfReference, double time,
                                                            KV_XRPose* out);
KV_PLAIN_EXTERN int KV_XRSession_readLastWorldFromCameraPose(KV_XRSession* session,
                                                             int frameOfReference,
                                                             KV_XRPose* out, double time);
KV_PLAIN_EXTERN int KV_XRSession_readWorldFromCameraPoses(KV_XRSession* session,
                                                          int frameOfReference,
                                                          KV_XRPoseCallback callback,
                                                          void* userData);
KV_PLAIN_EXTERN int KV_XRSession_readOpenVRTrackingStatus(KV_XRSession* session,
                                                          KV_XROpenVRTrackingStatus* out,
                                                          const char* device);
KV_PLAIN_EXTERN int KV_XRSession_readLastStereoPair(KV_XRSession* session,
                                                    KV_MultiCameraColorFrame* frame, double time,
                                                    int requestedImage);
KV_PLAIN_EXTERN void KV_XRSession_readLastStereoPairWithoutCopy(KV_XRSession* session,
                                                                double time, int requestedImage,
                                                                KV_XRStereoPairCallback callback,
                                                                void* userData);
KV_PLAIN_EXTERN int KV_XRSession_getDenseMap(KV_XRSession* session, KV_Mesh* mesh);
KV_PLAIN_EXTERN int KV_XRSession_getGlobalSparseLineMap(KV_XRSession* session, KV_Mesh* mesh);
KV_PLAIN_EXTERN int KV_XRSession_getSparseMap(KV_XRSession* session, KV_Mesh* points,
                                              KV_Mesh* lines);
KV_PLAIN_EXTERN int KV_XRSession_getRoomLayout(KV_XRSession* session, KV_Mesh* first,
                                               KV_Mesh* second);
/* count: in, the room in values; out, the values received. */
KV_PLAIN_EXTERN int KV_XRSession_getNumericalProperty(KV_XRSession* session, int property,
                                                      float* values, int* count);
KV_PLAIN_EXTERN int KV_XRSession_setNumericalProperty(KV_XRSession* session, int property,
                                                      const float* values, int count);
KV_PLAIN_EXTERN int KV_XRSession_setAppUsageHint(KV_XRSession* session, int hint);
KV_PLAIN_EXTERN int KV_XRSession_setDynamicOptions(KV_XRSession* session, const char* options);
/* The last error text (handed out once); "" for a NULL session. */
KV_PLAIN_EXTERN const char* KV_XRSession_lastSessionError(KV_XRSession* session);
KV_PLAIN_EXTERN bool KV_XRSession_isTheServiceProcessCurrentlyRunning(void);
KV_PLAIN_EXTERN bool KV_XRSession_isThereASessionRunningInAnotherProcess(void);
KV_PLAIN_EXTERN bool KV_XRSession_isThereASessionRunningInAnyProcess(void);
/* Seconds of the steady clock. */
KV_PLAIN_EXTERN double KV_XRsession_currentTime(void);

#if defined(__cplusplus)
}
#endif

#endif /* KV_PLAIN_API_H */
