import QtQuick 2.15
import QtQml.Models 2.15
import pad 0.1
import "../../js/pad.js" as Pad

// Pages shown one at a time in a horizontally sliding list, with a tab bar docked at one edge.
Item {
    id: tabs
    default property alias pages: pageModel.children
    property alias currentIndex: pageList.currentIndex
    property int lastIndex: -1
    property color tint: "white"
    property alias background: dock.background
    property real contentsOpacity: opacity
    property real tabsOpacity: opacity
    property Component tabsDelegate: defaultTabDelegate
    property alias tabsSpacing: tabList.spacing
    property alias tabsHeader: tabList.header
    property alias tabsFooter: tabList.footer
    property alias tabsEdge: dock.edge
    property alias tabsDocking: dock.docking
    property alias tabsSize: dock.size
    readonly property alias tabsTop: tabBar.top
    readonly property alias tabsBottom: tabBar.bottom
    readonly property alias tabsLeft: tabBar.left
    readonly property alias tabsRight: tabBar.right
    property alias tabsFlickable: tabList.interactive
    property bool flickable: true
    readonly property alias count: pageList.count
    readonly property alias pageList: pageList
    readonly property alias tabList: tabList
    property bool completed: false
    signal tabChanged(int index, string name)

    function page(i) { return i >= 0 && i < pageModel.children.length ? pageModel.children[i] : null }
    function nextTab() { pageList.incrementCurrentIndex() }
    function setCurrentIndex(n) {
        console.log("setCurrentIndex", n)
        pageList.currentIndex = Pad.clamp(n, 0, pageList.count - 1)
    }
    function gotoTab(n) { setCurrentIndex(n) }
    function getTabTint(tab) { return "dodgerblue" }
    function fitBackgrounds() {
        for (var i = 0; i < pageModel.children.length; ++i) {
            var background = pageModel.children[i].backgroundItems
            for (var j = 0; background && j < background.length; ++j)
                dock.fitToBackground(background[j], pageList)
        }
    }
    function enter(index) {
        var left = page(lastIndex)
        if (lastIndex !== -1 && left) {
            left.active = false
            left.tabExited()
        }
        var entered = page(index)
        if (entered) {
            entered.active = true
            entered.tabEntered()
            tabChanged(index, entered.name)
        }
        lastIndex = index
    }

    ObjectModel { id: pageModel }

    Dock {
        id: dock
        anchors.fill: parent
        edge: Edge.Top
        docking: Docking.Aside
        size: 48 * scaling
        ListView {
            id: pageList
            anchors.fill: parent
            opacity: tabs.contentsOpacity
            orientation: ListView.Horizontal
            snapMode: ListView.SnapOneItem
            highlightRangeMode: ListView.StrictlyEnforceRange
            highlightMoveDuration: 500
            flickDeceleration: 500
            keyNavigationWraps: true
            focus: true
            interactive: tabs.flickable
            model: pageModel
            Keys.onLeftPressed: event.accepted = true
            Keys.onRightPressed: event.accepted = true
            Keys.onUpPressed: event.accepted = true
            Keys.onDownPressed: event.accepted = true
            Keys.onSpacePressed: if (currentItem) currentItem.spacePressed()
            onCurrentIndexChanged: if (tabs.completed) tabs.enter(currentIndex)
            onWidthChanged: tabs.fitBackgrounds()
            onHeightChanged: tabs.fitBackgrounds()
            Component.onCompleted: {
                tabs.completed = true
                tabs.fitBackgrounds()
                tabs.enter(currentIndex)
            }
        }
        docked: Rectangle {
            id: tabBar
            anchors.fill: parent
            opacity: tabs.tabsOpacity
            gradient: Gradient {
                GradientStop { position: 0; color: "#888888" }
                GradientStop { position: 1; color: "#000000" }
            }
            ListView {
                id: tabList
                anchors.fill: parent
                orientation: ListView.Horizontal
                model: pageList.count
                delegate: tabs.tabsDelegate
                highlightMoveDuration: 500
                boundsBehavior: Flickable.StopAtBounds
                pressDelay: 0
                interactive: contentWidth > width
                currentIndex: pageList.currentIndex
                onWidthChanged: positionViewAtIndex(currentIndex, ListView.Contain)
            }
        }
    }

    Component {
        id: defaultTabDelegate
        Rect {
            id: tabRect
            readonly property Item tabPage: tabs.page(index)
            readonly property bool current: ListView.isCurrentItem
            height: ListView.view ? ListView.view.height : 48
            width: ListView.view ? Math.max(ListView.view.height, ListView.view.width / Math.max(1, tabs.count)) : 48
            radius: 0
            color: current && tabPage ? pad.colorWithAlpha(tabs.getTabTint(tabPage), 0.5) : "transparent"
            Behavior on color { ColorAnimation { duration: 250 } }
            Image {
                anchors.horizontalCenter: parent.horizontalCenter
                y: 4
                width: 32; height: 32
                fillMode: Image.PreserveAspectFit
                smooth: true
                source: tabRect.tabPage ? tabRect.tabPage.icon : ""
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 4
                color: "white"
                text: tabRect.tabPage ? tabRect.tabPage.name : ""
            }
            MouseArea { anchors.fill: parent; onClicked: tabs.currentIndex = index }
        }
    }
}
