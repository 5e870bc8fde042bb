import QtQuick 2.15
import QtTest 1.2
import pad 0.1

Item {
    id: root
    width: 800; height: 600
    property bool debugging: false
    property bool tracing: false

    Item {
        id: scrollArea
        x: 0; y: 0; width: 300; height: 200
        Flickable {
            id: flick
            anchors.fill: parent
            contentWidth: 300
            contentHeight: 400
            Rectangle { width: 300; height: 400; color: "grey" }
        }
        ScrollBar {
            id: vbar
            flickable: flick
            x: 270; y: 0; width: 24; height: 200
            autohide: true
        }
    }

    Component { id: dockComponent; Dock { width: 300; height: 300; size: 48 } }
    Component { id: cornerComponent; Item { width: 200; height: 100; CornerBox { objectName: "corner"; width: 20; height: 10; corner: Corner.BottomRight } } }
    Component { id: spotComponent; FittedSpot {} }
    Component { id: fittingComponent; FittingSpot { width: 80; height: 30 } }
    Component { id: badSpotComponent; FittedSpot { Item {} } }
    Component { id: itemComponent; Item {} }
    Component { id: logoComponent; Logo {} }
    Component { id: selectorComponent; Selector { values: ["A", "B"] } }
    Component {
        id: fittedComponent
        FittedList {
            spacing: 8
            model: [40, 50, 60]
            delegate: Item { width: modelData; height: 20 }
        }
    }

    TestCase {
        name: "Layout"
        when: windowShown

        function make(component, properties) {
            var object = component.createObject(root, properties || {})
            verify(object !== null)
            return object
        }

        function test_scroll_bar_follows_and_drags_the_flickable() {
            compare(vbar.pageSize, 0.5)
            verify(vbar.useful)
            var handle = findChild(vbar, "handle")
            compare(handle.height, 100)
            // Hovering shows the bar; then drag the handle to the middle of the track.
            mouseMove(handle, 12, 10)
            tryCompare(vbar, "opacity", 1)
            mousePress(handle, 12, 10)
            for (var y = 20; y <= 60; y += 10)
                mouseMove(handle, 12, y)
            mouseRelease(handle, 12, 60)
            tryCompare(flick, "contentY", 200)
        }

        function test_scroll_bar_autohide() {
            // Shown while the flickable moves; hidden 750 ms after it stopped.
            var idleSince = 0, hiddenAt = 0
            function onActive() { if (!vbar.active) idleSince = Date.now() }
            function onShown() { if (!vbar.shown) hiddenAt = Date.now() }
            vbar.activeChanged.connect(onActive)
            vbar.shownChanged.connect(onShown)
            flick.flick(0, -1500)
            tryCompare(vbar, "shown", true)
            tryCompare(flick, "movingVertically", false, 5000)
            tryCompare(vbar, "shown", false, 3000)
            verify(idleSince > 0)
            verify(hiddenAt - idleSince >= 740, "hidden " + (hiddenAt - idleSince) + " ms after going idle")
            tryCompare(vbar, "opacity", 0)
            vbar.activeChanged.disconnect(onActive)
            vbar.shownChanged.disconnect(onShown)
        }

        function test_scroll_bar_over_content_that_fits_is_transparent() {
            flick.contentHeight = 150
            tryCompare(vbar, "opacity", 0)
            verify(!vbar.useful)
            flick.contentHeight = 400
        }

        function test_dock_data() {
            return [
                { tag: "top aside", edge: Edge.Top, docking: Docking.Aside, bar: [0, 0, 300, 48], content: [0, 48, 300, 252] },
                { tag: "top over", edge: Edge.Top, docking: Docking.Over, bar: [0, 0, 300, 48], content: [0, 0, 300, 300] },
                { tag: "left aside", edge: Edge.Left, docking: Docking.Aside, bar: [0, 0, 48, 300], content: [48, 0, 252, 300] },
                { tag: "bottom aside", edge: Edge.Bottom, docking: Docking.Aside, bar: [0, 252, 300, 48], content: [0, 0, 300, 252] },
            ]
        }
        function test_dock(data) {
            var dock = make(dockComponent, { edge: data.edge, docking: data.docking })
            var b = dock.barBox, c = dock.contentBox
            compare([b.x, b.y, b.width, b.height], data.bar)
            compare([c.x, c.y, c.width, c.height], data.content)
            dock.destroy()
        }

        function test_corner_box_sticks_to_its_corner() {
            var holder = make(cornerComponent)
            var corner = findChild(holder, "corner")
            compare([corner.x, corner.y], [180, 90])
            holder.width = 300
            compare(corner.x, 280)
            holder.destroy()
        }

        function test_fitted_spot_gives_items_back() {
            var spot = make(spotComponent)
            var a = make(itemComponent, { x: 5, y: 6, width: 100, height: 40 })
            var b = make(itemComponent, { x: 7, y: 8, width: 60, height: 20 })
            spot.insert(a)
            compare([spot.width, spot.height], [100, 40])
            compare(spot.item, a)
            spot.insert(b)
            compare(a.parent, root)
            compare([a.x, a.y, a.width, a.height], [5, 6, 100, 40])
            compare([spot.width, spot.height], [60, 20])
            spot.destroy(); a.destroy(); b.destroy()
        }

        function test_fitting_spot_sizes_its_item() {
            var spot = make(fittingComponent)
            var a = make(itemComponent, { width: 10, height: 10 })
            spot.insert(a)
            compare([a.width, a.height], [80, 30])
            spot.width = 120
            compare(a.width, 120)
            spot.destroy(); a.destroy()
        }

        function test_declared_child_in_a_spot_is_refused() {
            log.take()
            var spot = badSpotComponent.createObject(root)
            var lines = log.take().join("\n")
            verify(lines.indexOf("Use the insert function to populate a spot.") >= 0, lines)
            if (spot)
                spot.destroy()
        }

        function test_logo_aspect_data() {
            return [
                { tag: "wide", w: 400, h: 100, aspect: "wide" },
                { tag: "tall", w: 100, h: 400, aspect: "tall" },
                { tag: "square", w: 200, h: 200, aspect: "square" },
            ]
        }
        function test_logo_aspect(data) {
            var logo = make(logoComponent, { width: data.w, height: data.h })
            compare(logo.aspect, data.aspect)
            compare(logo.state, data.aspect)
            logo.destroy()
        }

        function test_selector_selects_the_current_value() {
            var selector = make(selectorComponent, { currentIndex: 1 })
            compare(selector.selected, "B")
            selector.currentIndex = 0
            compare(selector.selected, "A")
            selector.destroy()
        }

        function test_fitted_list_sizes_to_its_content() {
            var list = make(fittedComponent)
            tryCompare(list, "width", 166)
            compare(list.height, 64)
            list.forcedWidth = 100
            compare(list.width, 100)
            list.destroy()
        }
    }
}
