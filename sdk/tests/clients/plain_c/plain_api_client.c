/* A C11 program that uses the library only through its plain header and the shared library:
   vectors, matrices, frames, meshes and an XR session without a tracking service. Exits 0 when
   every check holds and prints each failed check. */

#include <KV/PlainApi.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

/* Shared by the test functions through CHECK and never reset; main turns it into the exit status,
   so one failed check does not keep the later ones from running. */
static int failures = 0;

/* The do/while (0) makes the macro a single statement that takes a semicolon. The condition is
   evaluated once, so a call with side effects may stand in it. A compound literal with commas has
   to sit inside a call's parentheses, or the preprocessor would split it into several macro
   arguments. */
#define CHECK(condition)                                                                          \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);         \
            ++failures;                                                                           \
        }                                                                                         \
    } while (0)

static void vectors(void)
{
    const KV_Vector2f a = {1.0f, 2.0f}, b = {3.0f, 6.0f};
    /* Paired by index with the expected results: a factor above 1 or NaN gives b, one below 0
       gives a, and 0.5 gives the midpoint (1 + 0.5 * 2, 2 + 0.5 * 4) = (2, 4). These values are
       exact in float, so they are compared with ==. */
    const float ts[] = {1.5f, NAN, 1.0f, -2.0f, 0.0f, 0.5f};
    const KV_Vector2f expected[] = {{3, 6}, {3, 6}, {3, 6}, {1, 2}, {1, 2}, {2, 4}};
    for (int i = 0; i < 6; ++i) {
        const KV_Vector2f r = KV_Vector2f_lerp(a, b, ts[i]);
        CHECK(r.x == expected[i].x && r.y == expected[i].y);
    }
    const KV_Vector3f n = KV_Vector3f_neg((KV_Vector3f){0.0f, 1.0f, -2.0f});
    /* Negating 0 has to give -0, which == cannot tell from +0; signbit can. An implementation that
       computed 0 - x would fail here. */
    CHECK(n.x == 0.0f && signbit(n.x) && n.y == -1.0f && n.z == 2.0f);
    CHECK(KV_epsilonEqualsOrBothNan(NAN, NAN));
    CHECK(!KV_epsilonEquals(NAN, NAN));
    /* Near 1 a float moves in steps of about 1.19e-7: one step above 1 still counts as equal,
       while 2.5e-7 rounds to two steps and does not. */
    CHECK(KV_epsilonEquals(1.0f, 1.0f + 1.1920929e-7f));
    CHECK(!KV_epsilonEquals(1.0f, 1.0f + 2.5e-7f));
    CHECK(KV_Vector3f_epsilonEqualsOrBothNan((KV_Vector3f){NAN, 1, 2}, (KV_Vector3f){NAN, 1, 2}));
    CHECK(!KV_Vector3f_epsilonEquals((KV_Vector3f){NAN, 1, 2}, (KV_Vector3f){NAN, 1, 2}));
    CHECK(KV_Vector4f_epsilonEquals((KV_Vector4f){1, 2, 3, 4}, (KV_Vector4f){1, 2, 3, 4}));
    CHECK(KV_Vector2f_epsilonEqualsOrBothNan((KV_Vector2f){0, NAN}, (KV_Vector2f){0, NAN}));
    const KV_Vector3f x = {1, 0, 0}, y = {0, 1, 0};
    const KV_Vector3f z = KV_Vector3f_cross(x, y);
    CHECK(z.x == 0 && z.y == 0 && z.z == 1);
    CHECK(KV_Vector3f_dot(x, y) == 0.0f);
    CHECK(KV_Vector3f_length((KV_Vector3f){3, 4, 0}) == 5.0f);
    const KV_Vector3f unit = KV_Vector3f_normalized((KV_Vector3f){0, 0, 2});
    CHECK(unit.z == 1.0f);
    /* A zero vector has no direction; the result is expected to be non-finite, not a zero vector,
       so a caller can detect the case with isfinite. */
    CHECK(!isfinite(KV_Vector3f_normalized((KV_Vector3f){0, 0, 0}).x));
    const KV_Vector3f sum = KV_Vector3f_add(x, KV_Vector3f_scale(y, 2));
    CHECK(KV_Vector3f_epsilonEquals(KV_Vector3f_sub(sum, x), (KV_Vector3f){0, 2, 0}));
}

static void matrices(void)
{
    KV_Matrix4 m;
    KV_Matrix4_setIdentity(&m);
    CHECK(KV_Matrix4_getRowCol(m, 2, 2) == 1.0f && KV_Matrix4_getRowCol(m, 0, 3) == 0.0f);
    /* Row 0, column 3 is the x translation; it lands at index 3 * 4 + 0 = 12. */
    KV_Matrix4_setRowCol(&m, 0, 3, 5.0f);
    CHECK(m.m[12] == 5.0f); /* column-major */
    /* The translation adds to the 5 already in m, so x becomes 5 + 1 = 6. As m has no rotation,
       this does not show on which side the new translation is multiplied. */
    const KV_Matrix4 t = KV_Matrix4_translated(m, 1, 2, 3);
    const KV_Vector3f translation = KV_Matrix4_translation(t);
    CHECK(translation.x == 6 && translation.y == 2 && translation.z == 3);
    const KV_Matrix4 inverse = KV_Matrix4_inversed(t);
    KV_Matrix4 identity;
    KV_Matrix4_setIdentity(&identity);
    CHECK(KV_Matrix4_isApprox(KV_Matrix4_mat4_mul(t, inverse), identity));
    /* A point is moved by the translation: (1 + 6, 1 + 2, 1 + 3) = (7, 3, 4). The vector after it
       has w = 0, a direction, and keeps its x of 1. */
    const KV_Vector3f p = KV_Matrix4_vec3_mul(t, (KV_Vector3f){1, 1, 1});
    CHECK(p.x == 7 && p.y == 3 && p.z == 4);
    const KV_Vector4f v = KV_Matrix4_vec4_mul(t, (KV_Vector4f){1, 1, 1, 0});
    CHECK(v.x == 1 && v.w == 0);
    CHECK(KV_Matrix4_transposed(t).m[3] == 6.0f);
    CHECK(KV_Matrix4_rotationOnly(t).m[12] == 0.0f);
    const KV_Matrix4 rotated = KV_Matrix4_rotated_euler(identity, (KV_Vector3f){0, 0, 1.5707964f});
    const KV_Vector3f euler = KV_Matrix4_rotationAsZYXEuler(rotated);
    CHECK(fabsf(euler.z - 1.5707964f) < 1e-5f);
    const KV_Vector4f q = KV_Matrix4_rotationAsQuaternion(KV_Matrix4_rotated_quat(identity, (KV_Vector4f){0, 0, 0, 1}));
    /* The sign of w is left open, since q and -q describe the same rotation. */
    CHECK(fabsf(q.w) > 0.0f && q.x == 0.0f);
    CHECK(KV_Matrix4_scaled(identity, 2, 3, 4).m[10] == 4.0f);
    KV_Matrix4 zero;
    memset(&zero, 0, sizeof(zero));
    CHECK(KV_Matrix4_isZero(zero) && !KV_Matrix4_isZero(identity));
    KV_Matrix4 nan;
    KV_Matrix4_setNan(&nan);
    CHECK(isnan(nan.m[0]) && isnan(nan.m[15]));
    KV_Matrix4 view, projection;
    KV_Matrix4_setLookAt((KV_Vector3f){0, 0, 5}, (KV_Vector3f){0, 0, 0}, (KV_Vector3f){0, 1, 0}, &view);
    CHECK(isfinite(view.m[14]));
    KV_Matrix4_setProjection(1.0f, 1.5f, 0.1f, 10.0f, 1, &projection);
    /* Index 11 is row 3, column 2: -1 there puts -z into the clip-space w, the OpenGL convention
       for a camera looking down its negative z axis. */
    CHECK(projection.m[11] == -1.0f);
}

static void frames(void)
{
    KV_ColorFrame* colour = KV_ColorFrame_new();
    CHECK(colour != NULL);
    CHECK(KV_ColorFrame_getImage(colour) == NULL);
    KV_ColorFrame_delete(colour);
    KV_ColorFrame_delete(NULL);

    KV_Mesh* mesh = KV_Mesh_new();
    CHECK(mesh != NULL);
    CHECK(KV_Mesh_getVertexCount(mesh) == 0 && KV_Mesh_getIndexCount(mesh) == 0 &&
          KV_Mesh_getLineCount(mesh) == 0);
    KV_Mesh_delete(mesh);
    KV_Mesh_delete(NULL);

    KV_MultiCameraColorFrame* multi = KV_MultiCameraColorFrame_new();
    CHECK(multi != NULL);
    /* The frame holds no images, so the first index, the next one and a negative one are all out
       of range; the getters must answer null or zero for each. */
    const int indices[] = {0, 1, -1};
    for (int k = 0; k < 3; ++k) {
        const int i = indices[k];
        CHECK(KV_MultiCameraColorFrame_getImageAtIndex(multi, i) == NULL);
        CHECK(KV_MultiCameraColorFrame_getImageWidthAtIndex(multi, i) == 0);
        CHECK(KV_MultiCameraColorFrame_getImageHeightAtIndex(multi, i) == 0);
        CHECK(KV_MultiCameraColorFrame_getImageSizeAtIndex(multi, i) == 0);
        CHECK(KV_MultiCameraColorFrame_getImageTimestampAtIndex(multi, i) == 0.0);
        /* The 7 is a marker: it must survive the call, because the getter leaves its output alone
           when the index has no image. */
        KV_Intrinsics intrinsics = {7, 7, 1, 1, 1, 1, 0, 0, 0, 0, 0};
        KV_MultiCameraColorFrame_getIntrinsicsAtIndex(multi, &intrinsics, i);
        CHECK(intrinsics.width == 7);
        /* One zeroed matrix goes through both getters. Zeros rather than the identity, so that
           writing a default identity would be noticed. */
        KV_Matrix4 untouched;
        memset(&untouched, 0, sizeof(untouched));
        KV_MultiCameraColorFrame_getFirstCameraFromCameraExtrinsicAtIndex(multi, &untouched, i);
        KV_MultiCameraColorFrame_getGLProjectionMatrixAtIndex(multi, &untouched, i);
        CHECK(KV_Matrix4_isZero(untouched));
    }
    CHECK(KV_MultiCameraColorFrame_getImageWidthAtIndex(NULL, 0) == 0);
    KV_MultiCameraColorFrame_delete(multi);
    KV_MultiCameraColorFrame_delete(NULL);
}

static void records(void)
{
    KV_XRPose pose = KV_XRPose_init();
    CHECK(!KV_XRPose_isValid(&pose));
    /* Setting the time alone makes the default pose valid, although its matrix is not touched. */
    pose.time = 0.0;
    CHECK(KV_XRPose_isValid(&pose));
    const KV_XRSessionSettings settings = KV_XRSessionSettings_init();
    CHECK(settings.trackingMode == 0 && settings.options == 0 && settings.matrix[0] == 1.0f &&
          settings.matrix[1] == 0.0f && settings.matrix[15] == 1.0f);
    CHECK(KV_XROpenVRTrackingStatus_init().status == -1);
    CHECK(KV_XRTrackingStatus_init().status == 0);
    CHECK(KV_XRPerformanceMetrics_init().reserved[13] == 0 && KV_XRPerformanceMetrics_init().trackingFps == 0.0f);
    /* The sizes pin the binary layout that a C caller and the shared library must agree on. A
       field added or removed would usually show here; two fields of equal size swapped would not. */
    CHECK(sizeof(KV_XRPose) == 160 && sizeof(KV_XRSessionSettings) == 80 &&
          sizeof(KV_XROpenVRTrackingStatus) == 352 && sizeof(KV_XRPerformanceMetrics) == 72 &&
          sizeof(KV_XRTrackingStatus) == 8 && sizeof(KV_Intrinsics) == 44);
}

/* The order of calls matters, because the session keeps the text of its last error between them.
   The expected results also presuppose that no XR service runs on the machine. */
static void session(void)
{
    CHECK(strcmp(KV_XRSession_lastSessionError(NULL), "") == 0);
    KV_XRSession* s = KV_XRSession_new();
    CHECK(s != NULL);
    CHECK(KV_XRSession_connectToServer(s) == KV_XRStatus_SessionError);
    CHECK(strcmp(KV_XRSession_lastSessionError(s), "The XR service is not currently running!") == 0);

    /* Outputs are filled whatever the status: the default pose, status record and metrics. */
    KV_XRPose pose;
    /* The 0x5A bytes read as a finite float and a non-zero integer, so the NaN and the zero status
       checked below can only come from the call. */
    memset(&pose, 0x5A, sizeof(pose));
    CHECK(KV_XRSession_predictWorldFromCameraPose(s, 0, 1.0, &pose) == KV_XRStatus_NotConnected);
    CHECK(!KV_XRPose_isValid(&pose) && isnan(pose.matrix[0]) && pose.status == 0);
    memset(&pose, 0x5A, sizeof(pose));
    CHECK(KV_XRSession_readLastWorldFromCameraPose(s, 1, &pose, 1.0) == KV_XRStatus_NotConnected);
    CHECK(isnan(pose.time));
    KV_XRPerformanceMetrics metrics;
    memset(&metrics, 0x5A, sizeof(metrics));
    CHECK(KV_XRSession_getCurrentMetrics(s, &metrics) == KV_XRStatus_NotConnected);
    CHECK(metrics.trackingFps == 0.0f && metrics.trackerValue == 0);
    KV_XROpenVRTrackingStatus openvr;
    /* Zeros serve as the filler here because the default status is -1. */
    memset(&openvr, 0, sizeof(openvr));
    CHECK(KV_XRSession_readOpenVRTrackingStatus(s, &openvr, "hmd") == KV_XRStatus_NotConnected);
    CHECK(openvr.status == -1);
    CHECK(strcmp(KV_XRSession_lastSessionError(s), "Client is not connected!") == 0);
    /* Reading the error resets it: the first read returns the text, the second "none". A caller
       that needs the message twice has to keep it. */
    CHECK(strcmp(KV_XRSession_lastSessionError(s), "none") == 0);

    const KV_XRSessionSettings settings = KV_XRSessionSettings_init();
    CHECK(KV_XRSession_startTracking(s, &settings) == KV_XRStatus_NotConnected);
    CHECK(KV_XRSession_stopTracking(s) == KV_XRStatus_NotConnected);
    CHECK(!KV_XRSession_isTrackingRunning(s));
    float values[4] = {1, 2, 3, 4};
    int count = 4;
    CHECK(KV_XRSession_getNumericalProperty(s, 1, values, &count) == KV_XRStatus_NotConnected);
    CHECK(KV_XRSession_setNumericalProperty(s, 1, values, 2) == KV_XRStatus_NotConnected);
    KV_Mesh* mesh = KV_Mesh_new();
    /* This call reports that it is not implemented even without a connection, unlike its
       neighbours, which report the missing connection. */
    CHECK(KV_XRSession_getDenseMap(s, mesh) == KV_XRStatus_NotImplemented);
    KV_Mesh_delete(mesh);
    KV_MultiCameraColorFrame* frame = KV_MultiCameraColorFrame_new();
    CHECK(KV_XRSession_readLastStereoPair(s, frame, 0.0, 0) == KV_XRStatus_NotConnected);
    KV_MultiCameraColorFrame_delete(frame);
    CHECK(KV_XRSession_disconnectFromServer(s) == KV_XRStatus_NotConnected);
    CHECK(!KV_XRSession_isTheServiceProcessCurrentlyRunning());
    const double t = KV_XRsession_currentTime();
    /* The second reading may equal the first when the clock has not advanced between them, hence
       <= and not <. */
    CHECK(t > 0.0 && t <= KV_XRsession_currentTime());
    KV_XRSession_delete(s);
    KV_XRSession_delete(NULL);
}

int main(void)
{
    vectors();
    matrices();
    frames();
    records();
    session();
    if (failures == 0)
        printf("plain interface: every check passed\n");
    /* The count itself is not returned: POSIX systems keep only the low 8 bits of an exit status,
       so 256 failures would look like success. */
    return failures == 0 ? 0 : 1;
}
