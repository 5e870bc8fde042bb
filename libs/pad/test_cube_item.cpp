/*
 * Draws the cube with fixed-function OpenGL. setAngle stores the angle and asks for a repaint,
 * synchronizeGL copies it to the render side, and paintGL reads only that copy. Each paint sets
 * light, projection and camera afresh before sending the quads.
 */
#include "test_cube_item.h"

#include <GL/gl.h>

#include <cmath>

namespace pad {

namespace {

constexpr double kFieldOfViewDegrees = 40.0;
constexpr double kNear = 1.0;
constexpr double kFar = 10.0;
constexpr double kEyeDistance = 5.0;
constexpr double kTiltAboutZDegrees = -20.0;

// Corners at +-1: vertices 0-3 have x = -1, 4-7 x = +1; 0, 1, 4, 5 have y = -1; 0, 3, 4, 7 z = +1.
const GLfloat kVertices[8][3] = {{-1, -1, 1}, {-1, -1, -1}, {-1, 1, -1}, {-1, 1, 1},
                                 {1, -1, 1},  {1, -1, -1},  {1, 1, -1},  {1, 1, 1}};
// Each row indexes kVertices and is drawn with the kNormals row of the same number, so both tables
// must keep the same order.
const int kFaces[6][4] = {{0, 1, 2, 3}, {3, 2, 6, 7}, {7, 6, 5, 4},
                          {4, 5, 1, 0}, {5, 6, 2, 1}, {7, 4, 0, 3}};
const GLfloat kNormals[6][3] = {{-1, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};

} // namespace

void TestCubeItem::setAngle(double angle)
{
    m_angle = angle;
    update();
}

void TestCubeItem::paintGL(View*)
{
    glEnable(GL_DEPTH_TEST);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    const GLfloat diffuse[] = {0.0f, 1.0f, 0.0f, 0.5f};
    const GLfloat position[] = {1.0f, 1.0f, 1.0f, 0.0f}; // directional
    glLightfv(GL_LIGHT0, GL_DIFFUSE, diffuse);
    // OpenGL transforms the position by the current modelview matrix; it is the identity here, so
    // the light stays fixed to the eye while the cube turns.
    glLightfv(GL_LIGHT0, GL_POSITION, position);
    glEnable(GL_LIGHT0);
    glEnable(GL_LIGHTING);
    glColorMaterial(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE);
    glEnable(GL_COLOR_MATERIAL);

    // Perspective of 40 degrees, aspect 1, as a frustum.
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // Half the angle in radians: 40 x pi / 360 is 20 degrees, so top is 1.0 x tan(20) = 0.364.
    const double top = kNear * std::tan(kFieldOfViewDegrees * M_PI / 360.0);
    glFrustum(-top, top, -top, top, kNear, kFar);

    // The eye at (0, 0, eyeDistance) looking at the origin, y up, is a translation by -5 in z.
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glTranslated(0.0, 0.0, -kEyeDistance);
    glTranslated(0.0, 0.0, -1.0);
    // The call nearest the vertices acts first: the cube is tilted about z, then turned about x,
    // then moved away.
    glRotated(m_renderAngle, 1.0, 0.0, 0.0);
    glRotated(kTiltAboutZDegrees, 0.0, 0.0, 1.0);

    glBegin(GL_QUADS);
    for (int f = 0; f < 6; ++f) {
        glColor4ub(255, 255, 255, 200);
        glNormal3fv(kNormals[f]);
        for (int corner : kFaces[f])
            glVertex3fv(kVertices[corner]);
    }
    glEnd();
}

} // namespace pad
