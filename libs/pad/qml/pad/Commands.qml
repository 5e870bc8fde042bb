import QtQuick 2.15
import pad 0.1
import "../../js/pad.js" as Pad

// Commands listed by group; choosing one expands a sheet beside the list with its banner or
// title, description, parameters and Run and Back buttons.
Box {
    id: commands
    property int minimumWidth: 256 * scaling
    property int minimumHeight: 256 * scaling
    property int maximumWidth: 1024 * scaling
    property int maximumHeight: 1024 * scaling
    property int frameContentsMargins: 2
    readonly property int dockedWidth: minimumWidth - 2 * padding
    readonly property int expandedWidth: dockedWidth + panel.idealWidth + 3 * padding + 2 * frameContentsMargins
    readonly property int fixedWidth: 2 * padding + 2 * frameContentsMargins
    readonly property int fixedHeight: 2 * padding + 2 * frameContentsMargins
    readonly property int availableWidth: width - fixedWidth
    readonly property int availableHeight: height - fixedHeight
    property alias currentIndex: list.currentIndex
    readonly property Item currentCommand: currentIndex >= 0 && currentIndex < holder.children.length ? holder.children[currentIndex] : emptyCommand
    property int scrollDelta: 64
    property bool completed: false
    property int numGroups: 0
    readonly property int rowHeight: 48 * scaling
    readonly property int headerHeight: 32 * scaling
    readonly property int idealListHeight: list.count * rowHeight + Math.max(0, list.count - 1) * list.spacing + numGroups * headerHeight
    readonly property int listFrameIdealHeight: idealListHeight + 2 * listFrame.contentsMargins + 2 * padding + 4
    readonly property alias panel: panel
    readonly property alias list: list
    default property alias commandObjects: holder.data
    // Positioners and texts have a padding of their own: inside them the theme's is reached here.
    readonly property real themePadding: padding

    width: minimumWidth
    height: completed ? Math.min(listFrameIdealHeight + fixedHeight, maximumHeight) : minimumHeight
    Behavior on width { NumberAnimation { duration: 100 } }

    Item { id: holder; visible: false }
    Command { id: emptyCommand; visible: false }
    ListModel { id: rows }

    Component.onCompleted: {
        var groups = {}
        for (var i = 0; i < holder.children.length; ++i) {
            var c = holder.children[i]
            rows.append({ name: c.name, description: c.description, group: c.group })
            if (c.group !== "")
                groups[c.group] = true
        }
        numGroups = Pad.numKeysOf(groups)
        completed = true
    }

    Frame {
        id: listFrame
        x: padding
        y: padding
        width: commands.availableWidth
        height: commands.availableHeight
        contentsMargins: commands.frameContentsMargins
        ListView {
            id: list
            x: padding
            y: padding
            width: commands.dockedWidth - 2 * padding
            height: parent.height - 2 * padding
            spacing: padding / 2
            currentIndex: -1
            focus: true
            clip: true
            model: rows
            delegate: CommandItem {}
            interactive: height < commands.idealListHeight
            highlight: Frame { width: list.width; tint: "dodgerblue" }
            highlightMoveDuration: 100
            Behavior on contentY { NumberAnimation { duration: 100 } }
            section.property: "group"
            section.criteria: ViewSection.FullString
            section.delegate: Item {
                width: list.width
                height: section === "" ? 0 : commands.headerHeight
                visible: section !== ""
                Text {
                    id: header
                    x: commands.themePadding
                    text: section
                    color: "#D0FFFFFF"
                    font.pixelSize: 18 * scaling
                    font.bold: true
                    font.italic: true
                    font.capitalization: Font.SmallCaps
                }
                Rectangle {
                    x: padding
                    width: parent.width - 2 * padding
                    height: 4 * scaling
                    anchors.top: header.bottom
                    gradient: Gradient {
                        GradientStop { position: 0; color: pad.colorWithAlpha("dodgerblue", 0.1) }
                        GradientStop { position: 1; color: pad.colorWithAlpha("dodgerblue", 0.6) }
                    }
                }
            }
            onCurrentIndexChanged: commands.choose(currentIndex)
        }
        Ellipsis {
            anchors.top: parent.top
            width: parent.width
            direction: 'up'
            visible: list.contentHeight > list.height && !list.atYBeginning
            onClicked: list.contentY = Pad.decrementAndClamp(list.contentY, commands.scrollDelta, 0)
        }
        Ellipsis {
            anchors.bottom: parent.bottom
            width: parent.width
            direction: 'down'
            visible: list.contentHeight > list.height && !list.atYEnd
            onClicked: list.contentY = Pad.incrementAndClamp(list.contentY, commands.scrollDelta, list.contentHeight - list.height)
        }

        Frame {
            id: panel
            objectName: "panel"
            readonly property Item command: commands.currentCommand
            readonly property int availableWidth: Math.max(0, commands.width - padding - list.width - 2 * commands.frameContentsMargins - 3 * padding)
            readonly property int idealWidth: sheet.idealWidth + 2 * commands.frameContentsMargins
            readonly property int availableHeight: Math.max(0, commands.height - 2 * commands.frameContentsMargins - 4 * padding)
            readonly property int idealHeight: sheet.idealHeight + 2 * commands.frameContentsMargins
            readonly property alias sheet: sheet
            readonly property alias runButton: runButton
            readonly property alias backButton: backButton
            readonly property alias footerRow: footerRow
            x: list.x + list.width + padding
            y: 0
            width: Math.min(availableWidth, idealWidth)
            height: Math.min(availableHeight, idealHeight)
            Behavior on height { NumberAnimation { duration: 100 } }
            opacity: 0
            Behavior on opacity { NumberAnimation { duration: 100; easing.type: Easing.InOutExpo } }
            contentsMargins: commands.frameContentsMargins

            function showParameters() {
                spot.insert(command.parameters)
                sheet.contentWidth = command.parametersWidth
                sheet.contentHeight = command.parametersHeight
            }
            onCommandChanged: if (commands.completed) showParameters()
            Component.onCompleted: showParameters()

            Sheet {
                id: sheet
                anchors.fill: parent
                title: panel.command.name
                banner: panel.command.banner
                description: panel.command.description
                showHeader: panel.command.showHeader
                FittedSpot { id: spot }
                footer: Row {
                    id: footerRow
                    spacing: 0
                    Button {
                        id: runButton
                        text: panel.command.runLabel
                        width: panel.command.hasRunButton ? panel.command.runButtonWidth : 0
                        height: panel.command.hasRunButton ? 48 * scaling : 0
                        opacity: panel.command.hasRunButton ? 1 : 0
                        Behavior on opacity { NumberAnimation { duration: 500 } }
                        onPressed: {
                            panel.command.run()
                            if (panel.command.autoHide)
                                commands.currentIndex = -1
                        }
                    }
                    Text {
                        width: Math.max(0, spot.width - runButton.width)
                        height: 48 * scaling
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        font.pixelSize: 16 * scaling
                        color: panel.command.runButtonDescriptionTextColor
                        text: panel.command.runButtonDescriptionText
                        visible: panel.command.hasRunButtonDescription
                    }
                    Item {
                        // Rows skip items of no height: one pixel keeps the Run button's width.
                        width: panel.command.hasRunButton ? 0 : panel.command.runButtonWidth
                        height: panel.command.hasRunButton ? 48 * scaling : 1
                    }
                    Item {
                        width: panel.command.hasRunButton && !panel.command.hasRunButtonDescription ? panel.command.buttonSpacing : 0
                        height: panel.command.hasRunButton && !panel.command.hasRunButtonDescription ? 48 * scaling : 0
                    }
                    Button {
                        id: backButton
                        text: panel.command.backLabel
                        width: panel.command.hasBackButton ? panel.command.backButtonWidth : 0
                        height: panel.command.hasBackButton ? 48 * scaling : 0
                        opacity: panel.command.hasBackButton ? 1 : 0
                        Behavior on opacity { NumberAnimation { duration: 500 } }
                        onPressed: panel.command.back()
                    }
                }
            }
        }
    }

    function choose(index) {
        for (var i = 0; i < holder.children.length; ++i) {
            var c = holder.children[i]
            if (i === index)
                continue
            if (c.isSelected)
                c.deselected()
            c.isSelected = false
        }
        if (index !== -1) {
            var chosen = holder.children[index]
            chosen.selected()
            chosen.isSelected = true
        }
        if (debugging)
            console.log("GROUPS:", numGroups, "CONTENT HEIGHT:", list.contentHeight, "IDEAL HEIGHT:", idealListHeight)
    }

    states: State {
        name: "expanded"
        when: commands.currentIndex !== -1
        PropertyChanges { target: panel; opacity: 1 }
        PropertyChanges {
            target: commands
            width: Math.min(commands.expandedWidth, commands.maximumWidth)
            height: Math.min(Math.max(commands.listFrameIdealHeight, panel.idealHeight + 2 * padding + 2 * commands.frameContentsMargins) + commands.fixedHeight, commands.maximumHeight)
        }
    }
}
