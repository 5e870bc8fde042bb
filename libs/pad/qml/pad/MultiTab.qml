import QtQuick 2.15
import pad 0.1
import marv 0.1

// A page that shows one of several sub-pages; its name, icon, description, tint, background and
// overlay are those of the current sub-page.
Tab {
    id: multi
    property int currentIndex: 0
    property Item current: holder.children.length > 0 ? holder.children[0] : null
    property Item previous: current
    default property alias pages: holder.data
    name: current ? current.name : ""
    icon: current ? current.icon : ""
    description: current ? current.description : ""
    tint: current ? current.tint : "transparent"
    Item { id: holder; anchors.fill: parent }
    onCurrentIndexChanged: current = holder.children[currentIndex]
    onCurrentChanged: {
        if (previous && previous !== current)
            previous.visible = false
        if (current)
            current.visible = true
        previous = current
    }
    Component.onCompleted: {
        for (var i = 0; i < holder.children.length; ++i)
            holder.children[i].visible = holder.children[i] === current
    }
}
