import QtQuick 2.15
import pad 0.1

// A triangle pointing in its direction.
Shape {
    function paintShape(gfx) {
        gfx.beginPath()
        gfx.moveTo(-1, -1)
        gfx.lineTo(0, 1)
        gfx.lineTo(1, -1)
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
