import QtQuick 2.15
import pad 0.1

// A button that resets the 3D view's camera.
Frame {
    id: controls
    property var scene: 0
    width: grid.width + padding
    height: grid.height + padding
    Grid {
        id: grid
        anchors.centerIn: parent
        columns: 1
        Button { objectName: "reset"; width: 32 * scaling; height: 32 * scaling; tint: "white"; face: "image://gfx/pad/view.svg"; onPressed: if (controls.scene) controls.scene.resetCamera() }
    }
}
