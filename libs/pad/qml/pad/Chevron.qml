import QtQuick 2.15
import pad 0.1

// A chevron: a notch in its base (tail) and a point (head), as the workflow's step tabs.
Shape {
    id: chevron
    property bool drawHead: true
    property bool drawTail: true
    property real pixelOffset: 24 * scaling
    // The base line moved pixelOffset pixels towards the tip, in shape units.
    property real offset: (direction === Direction.North || direction === Direction.South)
                          ? unmap(0, height - pixelOffset).y : unmap(pixelOffset, height / 2).x
    onDrawHeadChanged: repaint()
    onDrawTailChanged: repaint()
    onOffsetChanged: repaint()
    function paintShape(gfx) {
        gfx.beginPath()
        gfx.moveTo(-1, -1)
        if (drawTail)
            gfx.lineTo(0, offset)
        gfx.lineTo(1, -1)
        if (drawHead) {
            gfx.lineTo(1, -offset)
            gfx.lineTo(0, 1)
            gfx.lineTo(-1, -offset)
        } else {
            gfx.lineTo(1, 1)
            gfx.lineTo(-1, 1)
        }
        gfx.lineTo(-1, -1)
        gfx.fillStyle = color
        gfx.fill()
        if (borderWidth > 0) {
            gfx.strokeStyle = borderColor
            gfx.lineWidth = borderWidth
            gfx.stroke()
        }
    }
}
