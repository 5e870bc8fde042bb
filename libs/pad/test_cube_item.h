#pragma once

// A sample GL item: a lit, translucent white cube tilted about x by `angle` degrees (QML TestCube).

#include <pad/item.h>

namespace pad {

class TestCubeItem : public Item
{
    Q_OBJECT
    Q_PROPERTY(double angle READ angle WRITE setAngle RESET resetAngle NOTIFY angleChanged)

public:
    static constexpr double kDefaultAngle = 60.0;

    explicit TestCubeItem(QQuickItem* parent = nullptr) : Item(parent) {}

    double angle() const { return m_angle; }
    // Stores the angle and repaints; angleChanged is not emitted.
    void setAngle(double angle);
    void resetAngle() { setAngle(kDefaultAngle); }

signals:
    void angleChanged(double angle);

protected:
    void initializeGL(View*) override {}
    void resizeGL(View*, int, int) override {}
    void paintGL(View* view) override;
    void synchronizeGL(View*) override { m_renderAngle = m_angle; }

private:
    double m_angle = kDefaultAngle;
    double m_renderAngle = kDefaultAngle; // render side copy
};

} // namespace pad
