import QtQuick 2.15
import marv 0.1

// The 3D view of the current scan's newest mesh, following the controller's updates.
SceneItem {
    id: view
    function refresh() { view.setMesh(controller.mesh) }
    Component.onCompleted: refresh()
    onVisibleChanged: if (visible) refresh()
    Connections {
        target: controller
        function onMeshChanged() { if (view.visible) view.refresh() }
    }
}
