// Times the overlay's render operations on a shown overlay with 10 and with
// 800 transcript entries and prints the ratios; incremental operations
// should cost about the same at both sizes. Runs offscreen unless a display
// platform is asked for.
#include "AppDelegate.h"
#include "Config.h"
#include "GhostPanel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTextEdit>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

struct Closer {
    void operator()(AppDelegate* d) const
    {
        delete d->panel;
        delete d;
    }
};
using Overlay = std::unique_ptr<AppDelegate, Closer>;

QString sentence(int i)
{
    return QStringLiteral("Sentence %1 of the meeting, about the budget and the plan for next quarter.").arg(i);
}

Overlay overlayWith(int entries)
{
    Overlay d(new AppDelegate(Config::parse({QStringLiteral("Parlora"), QStringLiteral("--selftest")})));
    d->buildWindow();
    for (int i = 0; i < entries; ++i)
        d->transcript.addFinal(sentence(i), i);
    d->render();
    d->panel->show();
    QCoreApplication::processEvents();
    return d;
}

// Median time of one call, in microseconds; the fastest call in *fastest.
double medianMicros(int runs, const std::function<void()>& op, double* fastest = nullptr)
{
    std::vector<double> t;
    t.reserve(runs);
    QElapsedTimer timer;
    for (int i = 0; i < runs; ++i) {
        timer.start();
        op();
        t.push_back(double(timer.nsecsElapsed()) / 1000.0);
        QCoreApplication::processEvents();
    }
    if (fastest)
        *fastest = *std::min_element(t.begin(), t.end());
    std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
    return t[t.size() / 2];
}

struct Costs {
    double live, appended, revised, full, repaint, offset;
    double liveMin, appendedMin, revisedMin;
};

Costs measure(int size, int runs)
{
    Overlay d = overlayWith(size);
    Costs c{};
    int n = 0;
    c.live = medianMicros(runs, [&] {
        d->transcript.partial = QStringLiteral("and the next thing we want to look at is %1").arg(++n);
        d->renderLive();
    }, &c.liveMin);
    d->transcript.partial.clear();
    d->renderLive();

    // Both sizes drop the oldest line on every append: the transcript's own
    // cap at 800, the same trim done by hand at 10.
    qint64 id = 100000;
    c.appended = medianMicros(runs, [&] {
        d->transcript.addFinal(sentence(int(id)), id);
        ++id;
        if (d->transcript.entries.size() > size)
            d->transcript.entries.removeFirst();
        d->renderAppended();
    }, &c.appendedMin);

    const qint64 last = id - 1;
    c.revised = medianMicros(runs, [&] {
        const auto index = d->transcript.revise(last, sentence(++n) + QStringLiteral(" (corrected)"));
        d->renderRevised(*index);
    }, &c.revisedMin);

    c.repaint = medianMicros(runs, [&] { d->textView->viewport()->repaint(); });
    c.offset = medianMicros(runs, [&] { d->liveScrollOffset(); });
    c.full = medianMicros(std::max(5, runs / 20), [&] { d->render(); });
    return c;
}

// One partial of `length` characters without a space: laid out, then
// repainted; milliseconds for both.
double unbrokenPartialMillis(int length)
{
    Overlay d = overlayWith(0);
    QElapsedTimer timer;
    timer.start();
    d->transcript.partial = QString(length, QLatin1Char('x'));
    d->renderLive();
    d->textView->viewport()->repaint();
    return double(timer.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(20, atoi(argv[1])) : 300;

    measure(10, 20); // warm-up: fonts, caches
    const Costs small = measure(10, runs);
    const Costs large = measure(800, runs);

    std::printf("overlay render cost, median of %d calls (microseconds)\n", runs);
    std::printf("%-28s %12s %12s %8s\n", "operation", "10 entries", "800 entries", "ratio");
    auto row = [](const char* name, double a, double b) {
        std::printf("%-28s %12.1f %12.1f %8.2f\n", name, a, b, b / a);
    };
    row("renderLive()", small.live, large.live);
    row("renderAppended() + drop", small.appended, large.appended);
    row("renderRevised(at:) last", small.revised, large.revised);
    row("render() full rebuild", small.full, large.full);
    std::printf("fastest call (less disturbed by other load):\n");
    row("renderLive()", small.liveMin, large.liveMin);
    row("renderAppended() + drop", small.appendedMin, large.appendedMin);
    row("renderRevised(at:) last", small.revisedMin, large.revisedMin);
    std::printf("parts of the median calls:\n");
    row("repaint of the visible text", small.repaint, large.repaint);
    row("liveScrollOffset()", small.offset, large.offset);

    // One long word: the cost should grow with its length, not its square.
    std::printf("partial without spaces, laid out and repainted (milliseconds)\n");
    const double base = unbrokenPartialMillis(10000);
    for (int length : {10000, 100000, 300000, 1000000}) {
        const double ms = length == 10000 ? base : unbrokenPartialMillis(length);
        std::printf("%-28s %12.1f %8.2f x the 10 000 characters\n",
                    qPrintable(QStringLiteral("%1 characters").arg(length)), ms, ms / base);
    }
    return 0;
}
