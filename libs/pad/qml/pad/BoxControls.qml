import QtQuick 2.15
import pad 0.1

// Buttons that move and scale the scan's reconstruction box through the controller.
Frame {
    id: controls
    property real moveIncrement: 0.02
    property real scaleFactor: 0.05
    property bool showScale: true
    // Positioners and texts have a padding of their own: inside them the theme's is reached here.
    readonly property real themePadding: padding
    width: grid.width + padding
    height: grid.height + padding
    Grid {
        id: grid
        anchors.centerIn: parent
        columns: 2
        spacing: controls.themePadding / 2
        Button { objectName: "left"; width: 32 * scaling; height: 32 * scaling; tint: "white"; face: "image://gfx/pad/box/box-left.svg"; onPressed: controller.moveReconstructionBoundingBox(-controls.moveIncrement, 0, 0) }
        Button { objectName: "right"; width: 32 * scaling; height: 32 * scaling; tint: "white"; face: "image://gfx/pad/box/box-right.svg"; onPressed: controller.moveReconstructionBoundingBox(controls.moveIncrement, 0, 0) }
        Button { objectName: "down"; width: 32 * scaling; height: 32 * scaling; tint: "white"; face: "image://gfx/pad/box/box-down.svg"; onPressed: controller.moveReconstructionBoundingBox(0, -controls.moveIncrement, 0) }
        Button { objectName: "up"; width: 32 * scaling; height: 32 * scaling; tint: "white"; face: "image://gfx/pad/box/box-up.svg"; onPressed: controller.moveReconstructionBoundingBox(0, controls.moveIncrement, 0) }
        Button { objectName: "far"; width: 32 * scaling; height: 32 * scaling; tint: "white"; face: "image://gfx/pad/box/box-far.svg"; onPressed: controller.moveReconstructionBoundingBox(0, 0, -controls.moveIncrement) }
        Button { objectName: "near"; width: 32 * scaling; height: 32 * scaling; tint: "white"; face: "image://gfx/pad/box/box-near.svg"; onPressed: controller.moveReconstructionBoundingBox(0, 0, controls.moveIncrement) }
        Button { objectName: "shrink"; visible: controls.showScale; width: 32 * scaling; height: 32 * scaling; tint: "white"; face: "image://gfx/pad/box/box-shrink.svg"; onPressed: controller.scaleReconstructionBoundingBox(1 - controls.scaleFactor) }
        Button { objectName: "expand"; visible: controls.showScale; width: 32 * scaling; height: 32 * scaling; tint: "white"; face: "image://gfx/pad/box/box-expand.svg"; onPressed: controller.scaleReconstructionBoundingBox(1 + controls.scaleFactor) }
    }
}
