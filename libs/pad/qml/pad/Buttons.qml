import QtQuick 2.15
import pad 0.1

// A grid of equally sized buttons, inset by the theme's padding.
Box {
    id: buttons
    property int buttonWidth: 128
    property int buttonHeight: 64
    property int buttonFontPixelSize: 16
    property alias spacing: grid.spacing
    property alias rows: grid.rows
    property alias columns: grid.columns
    property alias flow: grid.flow
    default property alias contents: grid.data
    // Positioners and texts have a padding of their own: inside them the theme's is reached here.
    readonly property real themePadding: padding
    width: padding + columns * buttonWidth + Math.max(0, columns - 1) * spacing + padding
    height: padding + rows * buttonHeight + Math.max(0, rows - 1) * spacing + padding
    Grid { id: grid; x: buttons.themePadding; y: buttons.themePadding }
    Component.onCompleted: {
        for (var i = 0; i < grid.children.length; ++i) {
            var child = grid.children[i]
            child.width = buttonWidth
            child.height = buttonHeight
            if (child.fontPixelSize !== undefined)
                child.fontPixelSize = buttonFontPixelSize
        }
    }
}
