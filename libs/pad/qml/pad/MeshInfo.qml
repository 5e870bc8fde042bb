import QtQuick 2.15
import pad 0.1

// The size of a mesh: its vertices and faces.
Frame {
    id: info
    property var mesh: ({ numVertices: 0, numFaces: 0, numFaceLabels: 0, numTextureCols: 0, numColors: 0 })
    property int fontPixelSize: 14 * scaling
    // Positioners and texts have a padding of their own: inside them the theme's is reached here.
    readonly property real themePadding: padding
    width: grid.width + 2 * padding
    height: grid.height + 2 * padding
    Grid {
        id: grid
        anchors.centerIn: parent
        columns: 2
        spacing: info.themePadding / 2
        Item { width: Math.max(vertices.width, faces.width); height: 32; Label { id: vertices; anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter; text: "Vertices : "; font.pixelSize: info.fontPixelSize } }
        Label { objectName: "numVertices"; height: 32; text: info.mesh ? info.mesh.numVertices : 0; font.pixelSize: info.fontPixelSize }
        Item { width: Math.max(vertices.width, faces.width); height: 32; Label { id: faces; anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter; text: "Faces : "; font.pixelSize: info.fontPixelSize } }
        Label { objectName: "numFaces"; height: 32; text: info.mesh ? info.mesh.numFaces : 0; font.pixelSize: info.fontPixelSize }
    }
}
