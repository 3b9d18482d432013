#include "app/Session/TVOConnectionMenu.h"

#include <QApplication>
#include <QKeyEvent>

namespace {

// Modifier keys alone are the flags-changed events of other systems: never trapped.
bool isFlagsChangedKey(int key) {
    switch (key) {
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Meta:
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
        case Qt::Key_CapsLock:
        case Qt::Key_NumLock:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
        case Qt::Key_Hyper_L:
        case Qt::Key_Hyper_R:
        case Qt::Key_Mode_switch:
            return true;
        default:
            return false;
    }
}

}  // namespace

TVOConnectionMenu::TVOConnectionMenu(QWidget* parent)
    : QMenuBar(parent), keyWindowController_([](QWidget* window) -> TVOKeyDownResponder* {
          return dynamic_cast<TVOKeyDownResponder*>(window);
      }) {}

TVOConnectionMenu::~TVOConnectionMenu() {
    if (trap_) qApp->removeEventFilter(this);
}

void TVOConnectionMenu::setTrapPerformKeyEquivalentEvents(bool trap) {
    if (trap == trap_) return;
    trap_ = trap;
    // Shortcuts are matched before any widget sees the key: only an application-wide filter
    // comes first.
    if (trap)
        qApp->installEventFilter(this);
    else
        qApp->removeEventFilter(this);
}

void TVOConnectionMenu::setKeyWindowControllerLookup(
    std::function<TVOKeyDownResponder*(QWidget*)> lookup) {
    keyWindowController_ = std::move(lookup);
}

TVOKeyDownResponder* TVOConnectionMenu::trappingResponder(const QKeyEvent& event,
                                                          QWidget* keyWindow) const {
    if (!trap_ || isFlagsChangedKey(event.key())) return nullptr;
    // An open menu takes its own navigation keys.
    if (QApplication::activePopupWidget()) return nullptr;
    if (!keyWindow) keyWindow = QApplication::activeWindow();
    if (!keyWindow || !keyWindowController_) return nullptr;
    return keyWindowController_(keyWindow);
}

bool TVOConnectionMenu::performKeyEquivalent(QKeyEvent* event, QWidget* keyWindow) {
    if (event->type() != QEvent::KeyPress) return false;
    TVOKeyDownResponder* responder = trappingResponder(*event, keyWindow);
    if (!responder) return false;
    event->accept();
    responder->keyDown(event);
    return true;
}

bool TVOConnectionMenu::eventFilter(QObject* watched, QEvent* event) {
    // Keys reach a window's QWindow first and then its focus widget: decide at the widget,
    // whose window says where the key was typed.
    auto* widget = qobject_cast<QWidget*>(watched);
    switch (event->type()) {
        case QEvent::ShortcutOverride: {
            // Claiming the override keeps every shortcut from matching; the key press
            // that follows is trapped below.
            auto* key = static_cast<QKeyEvent*>(event);
            if (!widget || !trappingResponder(*key, widget->window())) break;
            key->accept();
            return true;
        }
        case QEvent::KeyPress:
            if (widget && performKeyEquivalent(static_cast<QKeyEvent*>(event), widget->window()))
                return true;
            break;
        default:
            break;
    }
    return QMenuBar::eventFilter(watched, event);
}
