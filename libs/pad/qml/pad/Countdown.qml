import QtQuick 2.15
import pad 0.1
import "../../js/pad.js" as Pad

// A countdown of whole seconds: a dark shade sweeping away within each second and the remaining
// seconds in front; `elapsed` on the tick that finds 0.
Box {
    id: countdown
    property bool running: false
    property int duration: 10
    property int remaining: duration
    signal elapsed()

    function start() { running = true }
    function stop() { running = false }
    function reset() { remaining = duration }
    function restart() { reset(); start() }

    function tick() {
        if (remaining === 0) {
            elapsed()
            running = false
        } else {
            remaining--
        }
    }
    // The first tick comes at once when the countdown starts.
    onRunningChanged: if (running) tick()
    Timer { interval: 1000; repeat: true; running: countdown.running; onTriggered: countdown.tick() }
    onRemainingChanged: sweep.restart()
    NumberAnimation { id: sweep; target: fill; property: "time"; from: 0; to: 1000; duration: 1000 }

    Shape {
        id: fill
        objectName: "sweep"
        property real time: 0
        anchors.fill: parent
        visible: countdown.running
        clip: true
        smooth: false
        onTimeChanged: repaint()
        function transformShape(t) {
            var d = Math.min(width / 2, height / 2)
            t.translate(width / 2, height / 2)
            t.scale(d, -d)
        }
        function square(gfx, r) {
            gfx.beginPath()
            gfx.moveTo(0, 0); gfx.lineTo(0, r); gfx.lineTo(r, r); gfx.lineTo(r, 0); gfx.lineTo(0, 0)
            gfx.fill()
        }
        function paintShape(gfx) {
            var a = -2 * Math.PI * time / 1000
            var q = Math.PI / 2
            var r = Math.sqrt(Pad.sqr(unmap(width, 0).x) + Pad.sqr(unmap(0, height).y))
            gfx.fillStyle = "#80000000"
            gfx.save()
            if (-3 * q < a) { gfx.rotate(a); square(gfx, r) }
            if (-2 * q < a) { gfx.rotate(-q); square(gfx, r) }
            if (-q < a) { gfx.rotate(-q); square(gfx, r) }
            gfx.restore()
            if (time < 1000) {
                gfx.save()
                gfx.rotate(-3 * q + (a % q))
                var p0 = unmap(0, 0), p1 = unmap(width / 2, 0), p2 = unmap(width / 2, height / 2), p3 = unmap(0, height / 2)
                gfx.beginPath()
                gfx.moveTo(p0.x, p0.y); gfx.lineTo(p1.x, p1.y); gfx.lineTo(p2.x, p2.y); gfx.lineTo(p3.x, p3.y); gfx.lineTo(p0.x, p0.y)
                gfx.clip()
                square(gfx, r)
                gfx.restore()
            }
        }
    }
    PressedText {
        objectName: "remaining"
        anchors.centerIn: parent
        color: "#40FFFFFF"
        visible: countdown.running
        text: countdown.remaining
        font.pixelSize: Math.max(1, Math.min(countdown.width, countdown.height) / 2)
    }
}
