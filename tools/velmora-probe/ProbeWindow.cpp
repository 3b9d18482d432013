// velmora-probe --show: the screen view in a window of its own.
#include "ProbeWindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QScreen>
#include <QTimer>
#include <cstdlib>
#include <type_traits>

#include "app/Session/TVOConnectionView.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/qt/QtDispatcher.h"
#include "velmora/session/VncClient.h"
#include "velmora/view/VncScreenViewQuartz.h"

using namespace velmora;

namespace {

bool isSet(const char* variable) {
    const char* value = std::getenv(variable);
    return value && *value;
}

// The screen widget inside the session view: the window takes the remote screen's size, as
// far as the local screen has room (fitting then scales the picture down).
class ProbeScreenView : public VncScreenViewQuartz {
  public:
    ProbeScreenView(ProbeWindow::CursorHandler onCursor, std::function<void()> onScreenSize)
        : onCursor_(std::move(onCursor)), onScreenSize_(std::move(onScreenSize)) {}

    void rendererUpdatedFramebufferSize(VncQuartzTiledLayerRenderer& renderer,
                                        const VncSize& sizePt) override {
        VncScreenViewQuartz::rendererUpdatedFramebufferSize(renderer, sizePt);
        if (sizePt.width <= 0 || sizePt.height <= 0) return;
        if (onScreenSize_) onScreenSize_();
        QSize size = sizeHint();
        if (const QScreen* local = screen())
            size = size.boundedTo(local->availableGeometry().size());
        window()->resize(size);
    }
    void rendererUpdatedCursorImage(VncQuartzTiledLayerRenderer& renderer,
                                    const std::shared_ptr<const VncImage>& image,
                                    const VncPixelPoint& centerOffset) override {
        VncScreenViewQuartz::rendererUpdatedCursorImage(renderer, image, centerOffset);
        if (image && onCursor_) onCursor_(*image, centerOffset);
    }

  private:
    ProbeWindow::CursorHandler onCursor_;
    std::function<void()> onScreenSize_;
};

class QtProbeWindow : public ProbeWindow {
  public:
    QtProbeWindow(int& argc, char** argv, const std::string& title, CursorHandler onCursor)
        : app_(argc, argv) {
        platform::installQtMainDispatcher();
        screenView_ = new ProbeScreenView(std::move(onCursor), [this] { sessionIsKnown(); });
        view_ = std::make_unique<TVOConnectionView>(nullptr, screenView_);
        view_->setWindowTitle(QString::fromStdString(title));
        // No saved settings: no hot keys.
        view_->setUserDefaults(nullptr);
        view_->setScalingEnabled(true);
        view_->setInControlMode(true);
    }
    ~QtProbeWindow() override {
        view_->cleanUp();
        view_.reset();
        // Whatever still reaches the main queue runs on a thread of its own, not in a loop
        // that is gone.
        platform::installMainDispatcher(nullptr);
    }

    std::shared_ptr<VncQuartzTiledLayerRenderer> renderer() const override {
        return screenView_->renderer();
    }

    void setClient(std::shared_ptr<VncClient> client) override {
        client_ = client;
        view_->setVncClient(std::move(client));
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
    // The server's kind is known once its screen is: the keyboard follows it.
    void sessionIsKnown() {
        if (!client_ || keyboardSet_) return;
        keyboardSet_ = true;
        view_->setSessionKeyboard(client_->serverIsMacintosh(), {}, {});
    }

    QApplication app_;
    ProbeScreenView* screenView_ = nullptr;  // owned by view_
    std::unique_ptr<TVOConnectionView> view_;
    std::shared_ptr<VncClient> client_;
    bool keyboardSet_ = false;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) ProbeWindow* velmoraProbeWindowCreate(
    int& argc, char** argv, const std::string& title, ProbeWindow::CursorHandler onCursor,
    std::string& problem) {
    static_assert(std::is_same_v<decltype(&velmoraProbeWindowCreate), ProbeWindowFactory>);
    // Without a display Qt would abort; say plainly what to do instead.
    if (!isSet("QT_QPA_PLATFORM") && !isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY")) {
        problem =
            "--show needs a graphical display, and DISPLAY is not set. Run it under a virtual X "
            "server (xvfb-run -a velmora-probe --show …), or write the screen to a file "
            "without a window (--dump-fb FILE.ppm)";
        return nullptr;
    }
    return new QtProbeWindow(argc, argv, title, std::move(onCursor));
}
