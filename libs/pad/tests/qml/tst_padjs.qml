import QtQuick 2.15
import QtTest 1.2
import pad 0.1
import "qrc:/js/pad.js" as Pad

TestCase {
    name: "PadScriptLibrary"
    property bool debugging: false
    property bool tracing: false

    function logged(f) {
        log.take()
        f()
        return log.take()
    }

    function test_output_stops_at_the_first_undefined() {
        compare(logged(function() { Pad.output('a', -1, 'b') }), ["a"])
        compare(logged(function() { Pad.output('a', 0, 'b') }), ["a 0 b"])
        compare(logged(function() { Pad.output('a', '', 'b') }), ["a"])
    }

    function test_join_data() {
        return [
            { tag: "single", args: ['x'], expected: 'x' },
            { tag: "stops at empty", args: ['x', 'y', '', 'z'], expected: 'x-y' },
            { tag: "three", args: ['x', 'y', 'z'], expected: 'x-y-z' },
        ]
    }
    function test_join(data) {
        compare(Pad.join.apply(null, ['-'].concat(data.args)), data.expected)
    }

    function test_error_logs_and_raises() {
        var message = ""
        var lines = logged(function() {
            try { Pad.error('invalid direction:', 7) } catch (e) { message = e.message }
        })
        compare(lines, ["ERROR: invalid direction: 7"])
        compare(message, "invalid direction:7")
        lines = logged(function() {
            try { Pad.directionName(4) } catch (e) { message = e.message }
        })
        compare(message, "invalid direction:4")
        compare(lines, ["ERROR: invalid direction: 4"])
    }

    function test_defaults_and_maths_data() {
        return [
            { tag: "byDefault empty", value: Pad.byDefault(5, ''), expected: 5 },
            { tag: "byDefault zero", value: Pad.byDefault(5, 0), expected: 0 },
            { tag: "byDefault Undefined", value: Pad.byDefault(5, -1), expected: 5 },
            { tag: "min", value: Pad.min(3, 1, 2), expected: 1 },
            { tag: "max", value: Pad.max(7, 9, 2, 11), expected: 11 },
            { tag: "round", value: Pad.round(3.14159, 2), expected: 3.14 },
            { tag: "clamp", value: Pad.clamp(12, 0, 10), expected: 10 },
            { tag: "array_sum empty", value: Pad.array_sum([]), expected: 0 },
            { tag: "array_max", value: Pad.array_max([4, 8, 1]), expected: 8 },
            { tag: "incrementAndClamp", value: Pad.incrementAndClamp(9, 5, 10), expected: 10 },
            { tag: "decrementAndClamp", value: Pad.decrementAndClamp(3, 5, 0), expected: 0 },
            { tag: "log10", value: Pad.round(Pad.log10(1000), 9), expected: 3 },
            { tag: "East", value: Pad.directionAngle(Direction.East), expected: -Math.PI / 2 },
            { tag: "West", value: Pad.directionAngle(Direction.West), expected: Math.PI / 2 },
            { tag: "Aside", value: Pad.edgeDockingHeight(Edge.Top, Docking.Aside, 300, 48), expected: 252 },
            { tag: "Over", value: Pad.edgeDockingHeight(Edge.Top, Docking.Over, 300, 48), expected: 300 },
            { tag: "Left aside width", value: Pad.edgeDockingWidth(Edge.Left, Docking.Aside, 300, 48), expected: 252 },
            { tag: "edgeWidth", value: Pad.edgeWidth(Edge.Top, 300, 48), expected: 300 },
            { tag: "edgeHeight", value: Pad.edgeHeight(Edge.Top, 300, 48), expected: 48 },
        ]
    }
    function test_defaults_and_maths(data) {
        compare(data.value, data.expected)
    }

    function test_max_of_one_is_nan() {
        verify(isNaN(Pad.max(4)))
    }

    function test_properties() {
        var items = [{ width: 10 }, { width: 30 }]
        compare(Pad.property_max(items, 'width'), 30)
        compare(Pad.property_min(items, 'width'), 10)
        compare(Pad.property_sum(items, 'width'), 40)
        compare(Pad.property_get({ value: { width: 7 } }, 'value', 'width'), 7)
    }

    function test_dump() {
        compare(Pad.dump({ a: 1 }), "{\n    a: 1 (number)\n}")
        compare(Pad.dump({}), "{}")
        compare(Pad.dump("x"), "x (string)")
    }

    function test_names() {
        compare(Pad.directionName(Direction.South), "South")
        compare(Pad.edgeName(Edge.Right), "Right")
        compare(Pad.dockingName(Docking.Over), "Over")
        compare(logged(function() { compare(Pad.dockingName(5), undefined) }), ["Error: invalid docking: 5"])
        verify(Pad.isVerticalDirection(Direction.North))
        verify(Pad.isHorizontalEdge(Edge.Left))
    }

    function test_debug_and_trace_follow_the_root_flags() {
        compare(logged(function() { Pad.debug('x', 1) }), [])
        debugging = true
        tracing = true
        compare(logged(function() { Pad.debug('x', 1) }), ["DEBUG: x 1"])
        compare(logged(function() { Pad.trace('Slider', 'volume', 'pressed', 3) }), ["TRACE: Slider 'volume' pressed : 3"])
        debugging = false
        tracing = false
    }

    function test_geometry() {
        var item = { x: 0, y: 0, width: 0, height: 0 }
        Pad.fit(item, 10, 20, 100, 50, 5)
        compare(item.x, 15); compare(item.y, 25); compare(item.width, 90); compare(item.height, 40)
        compare(Pad.itemRect(item), { x: 15, y: 25, width: 90, height: 40 })
        compare(Pad.emptyRect(), { x: 0, y: 0, width: 0, height: 0 })
    }

    Component { id: boxComponent; Box { width: 10; height: 10 } }

    function test_components_see_debugging_of_the_root_item() {
        // Box lives in another document; `debugging` is this document's root property.
        var plain = boxComponent.createObject(this)
        compare(plain.children.length, 0)
        debugging = true
        var debugged = boxComponent.createObject(this)
        compare(debugged.children.length, 1)
        debugging = false
        plain.destroy()
        debugged.destroy()
    }
}
