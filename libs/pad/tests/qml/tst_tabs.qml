import QtQuick 2.15
import QtTest 1.2
import pad 0.1

Item {
    id: root
    width: 1000; height: 600
    property bool debugging: false
    property bool tracing: false

    Tabs {
        id: tabs
        width: 500; height: 300
        Tab { name: "One"; property int entered: 0; property int exited: 0; property int spaces: 0; onTabEntered: entered++; onTabExited: exited++; onSpacePressed: spaces++ }
        Tab { name: "Two"; property int entered: 0; property int exited: 0; property int spaces: 0; onTabEntered: entered++; onTabExited: exited++; onSpacePressed: spaces++ }
        Tab { name: "Three"; property int entered: 0; property int exited: 0; property int spaces: 0; onTabEntered: entered++; onTabExited: exited++; onSpacePressed: spaces++ }
        Tab { name: "Four"; property int entered: 0; property int exited: 0; property int spaces: 0; onTabEntered: entered++; onTabExited: exited++; onSpacePressed: spaces++ }
        Tab { name: "Five"; property int entered: 0; property int exited: 0; property int spaces: 0; onTabEntered: entered++; onTabExited: exited++; onSpacePressed: spaces++ }
    }

    Workflow {
        id: workflow
        y: 310
        width: 1000; height: 200
        tabsSize: 48
        chevronOffset: 24
        Tab { name: "Scan"; icon: "image://gfx/pad/view.svg" }
        Tab { name: "Review"; icon: "image://gfx/pad/eye-on.svg" }
        Tab { name: "Process"; icon: "image://gfx/pad/shaded.svg" }
        Tab { name: "Share"; icon: "image://gfx/pad/colored.svg" }
    }

    SignalSpy { id: tabChanged; target: tabs; signalName: "tabChanged" }
    SignalSpy { id: stepChanged; target: workflow; signalName: "stepChanged" }

    TestCase {
        name: "Tabs"
        when: windowShown

        function test_goto_clamps_and_logs_data() {
            return [
                { tag: "past the end", n: 99, index: 4 },
                { tag: "before the start", n: -3, index: 0 },
                { tag: "inside", n: 2, index: 2 },
            ]
        }
        function test_goto_clamps_and_logs(data) {
            log.take()
            tabs.gotoTab(data.n)
            compare(log.take(), ["setCurrentIndex " + data.n])
            compare(tabs.currentIndex, data.index)
        }

        function test_next_wraps_and_moves_the_active_page() {
            tabs.gotoTab(4)
            var last = tabs.page(4), first = tabs.page(0)
            var exited = last.exited, entered = first.entered
            tabChanged.clear()
            tabs.nextTab()
            compare(tabs.currentIndex, 0)
            compare(tabChanged.count, 1)
            compare(tabChanged.signalArguments[0][0], 0)
            compare(tabChanged.signalArguments[0][1], "One")
            compare(last.exited, exited + 1)
            compare(first.entered, entered + 1)
            verify(first.active)
            verify(!last.active)
        }

        function test_keys() {
            tabs.gotoTab(1)
            tabs.pageList.forceActiveFocus()
            var page = tabs.page(1), spaces = page.spaces
            keyClick(Qt.Key_Right)
            keyClick(Qt.Key_Left)
            keyClick(Qt.Key_Down)
            compare(tabs.currentIndex, 1)
            keyClick(Qt.Key_Space)
            compare(page.spaces, spaces + 1)
        }

        function test_workflow_step_tabs() {
            var bar = workflow.tabList
            compare(bar.count, 4)
            compare(bar.spacing, -24)
            workflow.gotoStep(1)
            for (var i = 0; i < 4; ++i) {
                bar.currentIndex = workflow.currentIndex
                var step = bar.itemAtIndex(i)
                verify(step !== null)
                verify(step.width >= 268, "step " + i + " is " + step.width + " wide")
                compare(step.chevron.drawTail, i !== 0)
                compare(step.chevron.drawHead, i !== 3)
                var source = step.iconSource.toString()
                if (i === 1)
                    verify(/\?invert=true&recolor=%231e90ff$/.test(source), source)
                else
                    verify(/\?invert=true&recolor=white$/.test(source), source)
            }
            stepChanged.clear()
            workflow.nextStep()
            compare(stepChanged.count, 1)
            compare(stepChanged.signalArguments[0][1], "Process")
        }
    }
}
