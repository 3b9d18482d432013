// velmora-probe --show: the screen view in a window of its own.
#include "ProbeWindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QScreen>
#include <QTimer>
#include <cstdlib>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/qt/QtDispatcher.h"
#include "velmora/view/VncScreenViewQuartz.h"

using namespace velmora;

namespace {

bool isSet(const char* variable) {
    const char* value = std::getenv(variable);
    return value && *value;
}

// The view as a top-level window that takes the remote screen's size, as far as the local
// screen has room (fitting then scales the picture down).
class ProbeScreenView : public VncScreenViewQuartz {
  public:
    explicit ProbeScreenView(ProbeWindow::CursorHandler onCursor)
        : onCursor_(std::move(onCursor)) {}

    void rendererUpdatedFramebufferSize(VncQuartzTiledLayerRenderer& renderer,
                                        const VncSize& sizePt) override {
        VncScreenViewQuartz::rendererUpdatedFramebufferSize(renderer, sizePt);
        if (sizePt.width <= 0 || sizePt.height <= 0) return;
        QSize size = sizeHint();
        if (const QScreen* local = screen())
            size = size.boundedTo(local->availableGeometry().size());
        resize(size);
    }
    void rendererUpdatedCursorImage(VncQuartzTiledLayerRenderer& renderer,
                                    const std::shared_ptr<const VncImage>& image,
                                    const VncPixelPoint& centerOffset) override {
        VncScreenViewQuartz::rendererUpdatedCursorImage(renderer, image, centerOffset);
        if (image && onCursor_) onCursor_(*image, centerOffset);
    }

  private:
    ProbeWindow::CursorHandler onCursor_;
};

class QtProbeWindow : public ProbeWindow {
  public:
    QtProbeWindow(int& argc, char** argv, const std::string& title, CursorHandler onCursor)
        : app_(argc, argv) {
        platform::installQtMainDispatcher();
        view_ = std::make_unique<ProbeScreenView>(std::move(onCursor));
        view_->setWindowTitle(QString::fromStdString(title));
    }
    ~QtProbeWindow() override {
        view_.reset();
        // Whatever still reaches the main queue runs on a thread of its own, not in a loop
        // that is gone.
        platform::installMainDispatcher(nullptr);
    }

    std::shared_ptr<VncQuartzTiledLayerRenderer> renderer() const override {
        return view_->renderer();
    }

    bool run(std::optional<double> seconds, std::function<bool()> ended) override {
        view_->show();
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (ended()) QApplication::quit();
        });
        watch.start(20);
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, [] { QApplication::quit(); });
        if (seconds) deadline.start(static_cast<int>(*seconds * 1000));
        QApplication::exec();  // also ends when the window is closed
        return ended();
    }

    void drain() override {
        auto done = std::make_shared<bool>(false);
        platform::DispatchQueue::main()->async([done] { *done = true; });
        QTimer wake;  // bounds each wait below
        wake.start(50);
        QElapsedTimer clock;
        clock.start();
        while (!*done && clock.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }

  private:
    QApplication app_;
    std::unique_ptr<ProbeScreenView> view_;
};

}  // namespace

std::unique_ptr<ProbeWindow> ProbeWindow::create(int& argc, char** argv, const std::string& title,
                                                 CursorHandler onCursor, std::string& problem) {
    // Without a display Qt would abort; say plainly what to do instead.
    if (!isSet("QT_QPA_PLATFORM") && !isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY")) {
        problem =
            "--show needs a graphical display, and DISPLAY is not set. Run it under a virtual X "
            "server (xvfb-run -a velmora-probe --show …), or write the screen to a file "
            "without a window (--dump-fb FILE.ppm)";
        return nullptr;
    }
    return std::make_unique<QtProbeWindow>(argc, argv, title, std::move(onCursor));
}
