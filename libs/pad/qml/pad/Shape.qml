import QtQuick 2.15
import pad 0.1
import "../../js/pad.js" as Pad

// The base of painted shapes. Shapes paint in the square from -1 to 1 on both axes (y up),
// turned so that their upward axis points in `direction`; map and unmap convert points between
// item pixels and shape units.
Box {
    id: shape
    property int direction: Direction.North
    property color foregroundColor: "black"
    property alias color: shape.foregroundColor
    property alias backgroundColor: painting.color
    property color borderColor: "white"
    property real borderWidth: 1
    smooth: true

    function repaint() { painting.repaint() }
    function transformShape(t) {
        t.translate(width / 2, height / 2)
        t.scale(width / 2, -height / 2)
        t.rotate(Pad.directionAngle(direction))
    }
    // The transform object takes degrees: with the directions' radian angles it stays (almost)
    // unturned, which the chevron's offset relies on.
    function map(x, y) { unit.reset(); transformShape(unit); return unit.map(Qt.point(x, y)) }
    function unmap(x, y) { unit.reset(); transformShape(unit); return unit.unmap(Qt.point(x, y)) }
    function paintShape(gfx) {}

    onForegroundColorChanged: repaint()
    onBorderColorChanged: repaint()
    onBorderWidthChanged: repaint()
    onDirectionChanged: repaint()
    onClipChanged: repaint()
    onSmoothChanged: repaint()

    PaintTransform { id: unit }
    Painting {
        id: painting
        anchors.fill: parent
        clip: shape.clip
        smooth: shape.smooth
        onColorChanged: shape.repaint()
        onPaint: {
            painter.clearRect(0, 0, width, height)
            painter.save()
            painter.fillStyle = shape.foregroundColor
            painter.lineWidth = shape.borderWidth
            painter.strokeStyle = shape.borderColor
            painter.lineCosmetic = true
            shape.transformShape(painter)
            shape.paintShape(painter)
            painter.restore()
        }
    }
}
