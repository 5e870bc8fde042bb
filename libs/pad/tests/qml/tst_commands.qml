import QtQuick 2.15
import QtTest 1.2
import pad 0.1

Item {
    id: root
    width: 1200; height: 900
    property bool debugging: false
    property bool tracing: false

    Commands {
        id: commands
        x: 0; y: 0
        maximumHeight: 900
        maximumWidth: 1200
        Command { id: fill; name: "Fill Holes"; group: "Geometry"; autoHide: false; parametersWidth: 200; parametersHeight: 80
                  parameters: Rectangle { width: 200; height: 80; color: "grey" } }
        Command { id: smooth; name: "Smooth"; group: "Geometry" }
        Command { id: decimate; name: "Decimate"; group: "Mesh"; hasRunButton: false }
        Command { id: about; name: "About" }
    }

    Component { id: sheetComponent; Sheet { width: 400; height: 300 } }
    Component {
        id: propertySheetComponent
        PropertySheet {
            Property { name: "Width"; value: Item { width: 200; height: 10 } }
            Property { name: "Height"; value: Item { width: 250; height: 10 } }
            Property { name: "Depth"; value: Item { width: 180; height: 10 } }
        }
    }

    SignalSpy { id: fillSelected; target: fill; signalName: "selected" }
    SignalSpy { id: fillDeselected; target: fill; signalName: "deselected" }
    SignalSpy { id: smoothSelected; target: smooth; signalName: "selected" }
    SignalSpy { id: fillRun; target: fill; signalName: "run" }
    SignalSpy { id: smoothRun; target: smooth; signalName: "run" }

    TestCase {
        name: "Commands"
        when: windowShown

        function rowAt(index) { return commands.list.itemAtIndex(index) }

        function test_groups_and_ideal_height() {
            compare(commands.numGroups, 2)
            compare(commands.idealListHeight, 280)
            verify(commands.completed)
        }

        function test_choosing_expands_and_selects() {
            commands.currentIndex = -1
            fillSelected.clear(); fillDeselected.clear(); smoothSelected.clear()
            mouseClick(rowAt(0))
            compare(commands.currentIndex, 0)
            compare(commands.state, "expanded")
            compare(fillSelected.count, 1)
            verify(fill.isSelected)
            tryCompare(commands.panel, "opacity", 1)
            mouseClick(rowAt(1))
            compare(fillDeselected.count, 1)
            compare(smoothSelected.count, 1)
            verify(!fill.isSelected)
            mouseClick(rowAt(1)) // the chosen one again collapses
            compare(commands.currentIndex, -1)
            compare(commands.state, "")
        }

        function test_run_hides_only_with_auto_hide() {
            commands.currentIndex = 0 // autoHide false
            tryCompare(commands.panel, "opacity", 1)
            wait(300) // the panel has grown to its size
            mouseClick(commands.panel.runButton)
            compare(fillRun.count, 1)
            compare(commands.currentIndex, 0)
            commands.currentIndex = 1 // autoHide true
            wait(300)
            mouseClick(commands.panel.runButton)
            compare(smoothRun.count, 1)
            compare(commands.currentIndex, -1)
        }

        function test_footer_keeps_the_run_button_width_without_buttons() {
            commands.currentIndex = 2 // no Run, no Back
            compare(commands.panel.runButton.width, 0)
            compare(commands.panel.backButton.width, 0)
            tryCompare(commands.panel.footerRow, "width", 128) // rows lay out on the next polish
            commands.currentIndex = -1
        }

        function test_parameters_are_lent_to_the_panel() {
            var parameters = fill.parameters
            commands.currentIndex = 0
            compare(parameters.parent.objectName, "slot")
            compare(commands.panel.sheet.contentWidth, 200)
            compare(commands.panel.sheet.contentHeight, 80)
            commands.currentIndex = 1
            verify(parameters.parent === null || parameters.parent.objectName !== "slot")
            commands.currentIndex = -1
        }

        function test_sheet_header() {
            var sheet = sheetComponent.createObject(root, { title: "Title", banner: "image://gfx/pad/pad.png", description: "" })
            verify(sheet.bannerImage.visible)
            verify(!sheet.titleText.visible)
            compare(sheet.infoBox.height, 0)
            sheet.banner = ""
            verify(sheet.titleText.visible)
            sheet.description = "Some words"
            compare(sheet.infoBox.height, 64)
            sheet.destroy()
        }

        function test_property_sheet_size() {
            var sheet = propertySheetComponent.createObject(root)
            compare(sheet.valueWidth, 250)
            compare(sheet.width, 416)
            compare(sheet.height, 192)
            sheet.destroy()
        }
    }
}
