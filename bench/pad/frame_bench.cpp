// Frame times of the framework's windows on the software renderer, against the 33 ms that a
// 30 fps sensor allows: a 1280 x 800 view with a GL cube and a 640 x 480 image item fed a new
// picture every frame, and a canvas page whose script draws 1,000 path segments per frame. Runs
// on its own Xvfb server.

#include <pad/canvas.h>
#include <pad/image_item.h>
#include <pad/module.h>
#include <pad/test_cube_item.h>
#include <pad/view.h>

#include <testsupport/VirtualDisplay.h>

#include <QApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

namespace {

void BM_FrameWithCubeAndFedImage(benchmark::State& state)
{
    pad::registerModule();
    pad::View view;
    view.setColor(Qt::black);
    view.resize(1280, 800);
    pad::TestCubeItem cube;
    cube.setParentItem(view.contentItem());
    cube.setPosition(QPointF(660, 40));
    cube.setSize(QSizeF(600, 600));
    pad::ImageItem image;
    image.setParentItem(view.contentItem());
    image.setPosition(QPointF(10, 40));
    image.setSize(QSizeF(640, 480));
    view.show();
    if (!QTest::qWaitForWindowExposed(&view)) {
        state.SkipWithError("window not exposed");
        return;
    }

    // A few sensor-like pictures, cycled so that every frame uploads a new one.
    std::vector<QImage> pictures;
    for (int i = 0; i < 4; ++i) {
        QImage picture(640, 480, QImage::Format_RGB32);
        picture.fill(QColor::fromHsv(i * 80, 200, 200));
        pictures.push_back(picture);
    }

    QSignalSpy swapped(&view, &QQuickWindow::frameSwapped);
    int frame = 0;
    for (auto _ : state) {
        image.setImage(pictures[size_t(frame % 4)]);
        cube.setAngle(frame % 360);
        ++frame;
        swapped.clear();
        if (!swapped.wait(5000)) {
            state.SkipWithError("no frame");
            return;
        }
    }
    state.counters["budget_ms"] = 33.0;
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameWithCubeAndFedImage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// A canvas page drawing 1,000 path segments per frame: the script turn and the repaint.
void BM_CanvasThousandSegments(benchmark::State& state)
{
    pad::registerModule();
    pad::View view;
    view.setColor(Qt::white);
    view.resize(800, 600);
    QQmlComponent component(view.engine());
    component.setData(R"(
import QtQuick 2.15
import pad 0.1 as Pad
Pad.Canvas {
    property int frame: 0
    width: 800; height: 600
    color: "white"
    onPaint: {
        var c = getContext()
        c.clearRect(0, 0, width, height)
        c.strokeStyle = "black"
        c.beginPath()
        c.moveTo(0, 300)
        for (var i = 1; i <= 1000; ++i)
            c.lineTo(i * 0.8, 300 + 250 * Math.sin((i + frame) * 0.05))
        c.stroke()
        frame++
    }
}
)", QUrl());
    std::unique_ptr<QObject> object(component.create());
    auto* canvas = qobject_cast<Canvas*>(object.get());
    if (!canvas) {
        state.SkipWithError("canvas page did not load");
        return;
    }
    canvas->setParentItem(view.contentItem());
    view.show();
    if (!QTest::qWaitForWindowExposed(&view)) {
        state.SkipWithError("window not exposed");
        return;
    }
    QSignalSpy swapped(&view, &QQuickWindow::frameSwapped);
    for (auto _ : state) {
        swapped.clear();
        canvas->repaint();
        if (!swapped.wait(5000)) {
            state.SkipWithError("no frame");
            return;
        }
    }
    state.counters["budget_ms"] = 33.0;
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CanvasThousandSegments)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

} // namespace

int main(int argc, char** argv)
{
    if (!testsupport::VirtualDisplay::useForQt(argc, argv)) {
        std::fprintf(stderr, "pad_frame_bench: could not start Xvfb\n");
        return 1;
    }
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
