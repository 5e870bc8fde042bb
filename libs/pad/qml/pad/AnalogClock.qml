import QtQuick 2.15
import pad 0.1

// An analogue clock drawn on the canvas once a second. `fixedTime` (a Date) stops it at that
// time; otherwise it shows the local clock.
Canvas {
    id: clock
    property var fixedTime: null
    readonly property real c: Math.min(width, height)
    readonly property real marksOffset: 0.1 * c
    readonly property real hourMarkLength: 0.1 * c
    readonly property real hourMarkWidth: 0.01 * c
    readonly property real minuteMarkLength: 0.02 * c
    readonly property real minuteMarkWidth: 0.01 * c
    readonly property real needleLength: c - 0.1 * c - 0.1 * c
    readonly property real needleWidth: 0.03 * c
    readonly property real needleBackOffset: 0.08 * needleLength
    readonly property real hourNeedleLength: 0.5 * needleLength
    readonly property real minuteNeedleLength: 0.9 * needleLength
    readonly property real secondNeedleLength: 0.95 * needleLength
    readonly property real secondBall: 0.025 * needleLength
    readonly property real outlineWidth: 0.05 * c

    function line(ctx, x0, x1) { ctx.moveTo(x0, 0); ctx.lineTo(x1, 0) }

    function draw() {
        var ctx = getContext("2d")
        var now = fixedTime ? fixedTime : new Date()
        var h = now.getHours() % 12, m = now.getMinutes(), s = now.getSeconds()
        ctx.save()
        ctx.globalAlpha = 1
        ctx.clearRect(0, 0, width, height)
        ctx.translate(x + width / 2, y + height / 2)
        ctx.scale(0.5, 0.5)
        ctx.rotate(-Math.PI / 2)
        ctx.strokeStyle = "black"
        ctx.fillStyle = "white"
        ctx.lineCap = "round"

        ctx.save()
        ctx.beginPath()
        for (var i = 0; i < 12; ++i) {
            ctx.rotate(Math.PI / 6)
            line(ctx, c - marksOffset - hourMarkLength, c - marksOffset)
        }
        ctx.lineWidth = hourMarkWidth
        ctx.stroke()
        ctx.restore()

        ctx.save()
        ctx.beginPath()
        for (i = 0; i < 60; ++i) {
            if (i % 5 !== 0)
                line(ctx, c - marksOffset - minuteMarkLength, c - marksOffset)
            ctx.rotate(Math.PI / 30)
        }
        ctx.lineWidth = minuteMarkWidth
        ctx.stroke()
        ctx.restore()

        ctx.save()
        ctx.rotate(h * Math.PI / 6 + m * Math.PI / 360 + s * Math.PI / 21600)
        ctx.lineWidth = needleWidth
        ctx.beginPath()
        line(ctx, -needleBackOffset, hourNeedleLength)
        ctx.stroke()
        ctx.restore()

        ctx.save()
        ctx.rotate(m * Math.PI / 30 + s * Math.PI / 1800)
        ctx.lineWidth = 0.7 * needleWidth
        ctx.beginPath()
        line(ctx, -needleBackOffset, minuteNeedleLength)
        ctx.stroke()
        ctx.restore()

        ctx.save()
        ctx.rotate(s * Math.PI / 30)
        ctx.strokeStyle = "#D40000"
        ctx.fillStyle = "#D40000"
        ctx.lineWidth = 0.4 * needleWidth
        ctx.beginPath()
        line(ctx, -secondBall, -needleBackOffset)
        ctx.stroke()
        ctx.lineCap = "square"
        ctx.beginPath()
        line(ctx, secondBall, secondNeedleLength - 2 * secondBall)
        ctx.stroke()
        ctx.beginPath()
        ctx.arc(0, 0, secondBall, 0, 2 * Math.PI, true)
        ctx.fill()
        ctx.beginPath()
        ctx.arc(secondNeedleLength - secondBall / 2, 0, secondBall, 0, 2 * Math.PI, true)
        ctx.stroke()
        ctx.restore()

        ctx.beginPath()
        ctx.lineWidth = outlineWidth
        ctx.strokeStyle = "black"
        ctx.arc(0, 0, c - outlineWidth / 2, 0, 2 * Math.PI, true)
        ctx.stroke()
        ctx.restore()
    }

    onInit: { draw(); setInterval(draw, 1000) }
    onPaint: draw()
    onFixedTimeChanged: draw()
}
