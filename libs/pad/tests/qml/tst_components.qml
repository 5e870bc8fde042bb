import QtQuick 2.15
import QtTest 1.2
import pad 0.1

Item {
    id: root
    width: 800; height: 600
    property bool debugging: false
    property bool tracing: false

    Component { id: rectComponent; Rect {} }
    Component { id: frameComponent; Frame { width: 100; height: 50 } }
    Component { id: buttonComponent; Button { width: 64; height: 64 } }
    Component { id: sliderComponent; Slider { width: 200; height: 48; minimum: 0; maximum: 100; increment: 5 } }
    Component { id: buttonsComponent; Buttons { columns: 3; rows: 2; spacing: 0; Button {} Button {} Button {} Button {} Button {} Button {} } }
    Component { id: surfaceComponent; Surface { width: 200; height: 100 } }
    Component { id: countdownComponent; Countdown { width: 80; height: 80 } }
    Component { id: ellipsisComponent; Ellipsis { width: 100 } }

    TestCase {
        name: "Components"
        when: windowShown

        function make(component, properties) {
            var object = component.createObject(root, properties || {})
            verify(object !== null)
            return object
        }

        function test_rect_radius_data() {
            return [
                { tag: "narrow", w: 10, h: 40, radius: 5 },
                { tag: "square", w: 100, h: 100, radius: 8 },
                { tag: "flat", w: 100, h: 6, radius: 3 },
            ]
        }
        function test_rect_radius(data) {
            var rect = make(rectComponent, { width: data.w, height: data.h })
            compare(rect.radius, data.radius)
            rect.destroy()
        }

        function test_frame_shading_animates_in_250_ms() {
            var frame = make(frameComponent)
            frame.shading = 0.75
            var fill = findChild(frame, "fill")
            verify(fill.opacity < 0.75)
            tryCompare(fill, "opacity", 0.75, 1000)
            frame.destroy()
        }

        function test_button_hover_lit_and_press() {
            var button = make(buttonComponent, { x: 10, y: 10, lit: true })
            var cap = findChild(button, "cap")
            compare(cap.shading, 0.5)
            mouseMove(button, 32, 32)
            tryCompare(cap, "shading", 0.75)
            compare(button.state, "lit-entered")
            mousePress(button, 32, 32)
            compare(cap.scale, 0.95)
            compare(button.state, "lit-pressed")
            mouseRelease(button, 32, 32)
            compare(cap.scale, 1)
            mouseMove(root, 700, 500)
            button.destroy()
        }

        function test_button_click_and_autofire() {
            var button = make(buttonComponent, { x: 100, y: 10, autofire: true })
            var presses = 0
            button.pressed.connect(function() { presses++ })
            mouseClick(button, 32, 32)
            compare(presses, 1)
            presses = 0
            mousePress(button, 32, 32)
            tryVerify(function() { return presses >= 3 }, 2000)
            var held = presses
            mouseRelease(button, 32, 32)
            // The release completes a click (a timer tick may just have slipped in before it).
            verify(presses >= held + 1 && presses <= held + 2, presses + " after " + held)
            var released = presses
            wait(250)
            compare(presses, released) // no autofire once released
            button.destroy()
        }

        function test_disabled_button_takes_no_input() {
            var button = make(buttonComponent, { x: 200, y: 10, disabled: true })
            var presses = 0
            button.pressed.connect(function() { presses++ })
            mouseClick(button, 32, 32)
            compare(presses, 0)
            compare(button.state, "disabled")
            verify(Qt.colorEqual(findChild(button, "cap").tint, "grey"))
            button.destroy()
        }

        function test_slider_data() {
            return [
                { tag: "rounded to the increment", x: 57, y: 24, vertical: false, disabled: false, value: 30 },
                { tag: "vertical top", x: 20, y: 0, vertical: true, disabled: false, value: 100 },
                { tag: "disabled", x: 150, y: 24, vertical: false, disabled: true, value: 0 },
            ]
        }
        function test_slider(data) {
            var slider = make(sliderComponent, {
                x: 10, y: 100, disabled: data.disabled,
                orientation: data.vertical ? Qt.Vertical : Qt.Horizontal,
                width: data.vertical ? 48 : 200, height: data.vertical ? 200 : 48 })
            mousePress(slider, data.x, data.y)
            mouseRelease(slider, data.x, data.y)
            compare(slider.value, data.value)
            if (data.disabled)
                compare(slider.state, "disabled")
            slider.destroy()
        }

        function test_buttons_grid_size() {
            var grid = make(buttonsComponent)
            compare(grid.width, 416)
            compare(grid.height, 160)
            grid.destroy()
        }

        function test_disabled_surface_shows_the_cover() {
            var surface = make(surfaceComponent, { enabled: false })
            verify(findChild(surface, "disabled") !== null)
            var enabledSurface = make(surfaceComponent)
            compare(findChild(enabledSurface, "disabled"), null)
            surface.destroy()
            enabledSurface.destroy()
        }

        function test_countdown_restarted_at_three() {
            var countdown = make(countdownComponent, { duration: 3 })
            var elapsed = 0
            countdown.elapsed.connect(function() { elapsed++ })
            countdown.restart()
            compare(countdown.remaining, 2) // at once
            tryCompare(countdown, "remaining", 1, 1500)
            tryCompare(countdown, "remaining", 0, 1500)
            compare(elapsed, 0)
            tryCompare(countdown, "running", false, 1500)
            compare(elapsed, 1)
            countdown.destroy()
        }

        function test_ellipsis_shows_its_arrow_while_hovered() {
            var ellipsis = make(ellipsisComponent, { x: 500, y: 500, direction: 'up' })
            var picture = findChild(ellipsis, "picture")
            compare(picture.source.toString(), "image://gfx/pad/ellipsis.svg")
            mouseMove(ellipsis, 50, 8)
            tryCompare(picture, "source", "image://gfx/pad/up.svg")
            compare(ellipsis.shownBrightness, 1)
            mouseMove(root, 10, 590)
            ellipsis.destroy()
        }
    }
}
