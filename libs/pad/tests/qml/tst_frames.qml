import QtQuick 2.15
import QtTest 1.2
import pad 0.1
import marv 0.1

Item {
    id: root
    width: 800; height: 600
    property bool debugging: false
    property bool tracing: false

    HubImageFrame { id: frame; width: 320; height: 240 }
    MeshInfo { id: meshInfo; x: 400 }
    BoxControls { id: boxControls; x: 400; y: 200 }
    CameraControls { id: cameraControls; x: 600; y: 200; scene: scene }
    TestScene { id: scene }

    TestCase {
        name: "Frames"
        when: windowShown

        function test_hub_image_aspect_ratio_data() {
            return [
                { tag: "none", w: 0, h: 0, ratio: 4 / 3 },
                { tag: "vga", w: 640, h: 480, ratio: 640 / 480 },
                { tag: "hd", w: 1280, h: 720, ratio: 1280 / 720 },
            ]
        }
        function test_hub_image_aspect_ratio(data) {
            var image = findChild(frame, "hubImage")
            if (data.w > 0)
                image.image = images.make(data.w, data.h)
            fuzzyCompare(frame.aspectRatio, data.ratio, 1e-9)
        }

        function test_message_blinks_and_hides_when_empty() {
            var label = frame.messageLabel
            frame.message = ""
            verify(!label.visible)
            frame.message = "No sensor"
            verify(label.visible)
            // Sampled until both ends of the blink were seen: a loaded machine skips animation
            // frames, so the time this takes is not the test's business.
            var low = 1, high = 0
            for (var i = 0; i < 600 && !(low < 0.6 && high > 0.9); ++i) {
                wait(50)
                low = Math.min(low, label.opacity)
                high = Math.max(high, label.opacity)
            }
            verify(low < 0.6, "lowest " + low)
            verify(high > 0.9, "highest " + high)
            frame.message = ""
            verify(!label.visible)
        }

        function test_mesh_info_without_mesh() {
            compare(findChild(meshInfo, "numVertices").text, "0")
            compare(findChild(meshInfo, "numFaces").text, "0")
            meshInfo.mesh = { numVertices: 12, numFaces: 20 }
            compare(findChild(meshInfo, "numVertices").text, "12")
        }

        function test_box_controls_data() {
            return [
                { tag: "left", button: "left", call: "move -0.02 0 0" },
                { tag: "up", button: "up", call: "move 0 0.02 0" },
                { tag: "near", button: "near", call: "move 0 0 0.02" },
                { tag: "shrink", button: "shrink", call: "scale 0.95" },
                { tag: "expand", button: "expand", call: "scale 1.05" },
            ]
        }
        function test_box_controls(data) {
            controller.clear()
            mouseClick(findChild(boxControls, data.button))
            compare(controller.calls, [data.call])
        }

        function test_box_controls_hide_scale() {
            boxControls.showScale = false
            verify(!findChild(boxControls, "shrink").visible)
            verify(!findChild(boxControls, "expand").visible)
            boxControls.showScale = true
        }

        function test_camera_controls_reset_the_camera() {
            var before = scene.resets
            mouseClick(findChild(cameraControls, "reset"))
            compare(scene.resets, before + 1)
        }
    }
}
