#include "app/Session/TVOXkbKeyboardLayout.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <cstdlib>
#include <cstring>

// The C headers of xkbcommon use `explicit` as a field name.
#define explicit explicit_
#include <xcb/xcb.h>
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

namespace {

std::vector<std::string> splitCommas(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return parts;
}

}  // namespace

std::unique_ptr<TVOXkbKeyboardLayout> TVOXkbKeyboardLayout::create() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection) return nullptr;
    uint8_t firstEvent = 0;
    if (!xkb_x11_setup_xkb_extension(
            connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
            XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &firstEvent, nullptr))
        return nullptr;
    const int32_t deviceId = xkb_x11_get_core_keyboard_device_id(connection);
    if (deviceId < 0) return nullptr;
    std::unique_ptr<TVOXkbKeyboardLayout> layout(
        new TVOXkbKeyboardLayout(connection, deviceId, firstEvent));
    if (!layout->context_ || !layout->keymap_) return nullptr;
    QCoreApplication::instance()->installNativeEventFilter(layout.get());
    return layout;
}

TVOXkbKeyboardLayout::TVOXkbKeyboardLayout(xcb_connection_t* connection, int32_t deviceId,
                                           uint8_t firstEvent)
    : connection_(connection), deviceId_(deviceId), firstEvent_(firstEvent) {
    context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    refresh();
}

TVOXkbKeyboardLayout::~TVOXkbKeyboardLayout() {
    if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
    xkb_state_unref(state_);
    xkb_keymap_unref(keymap_);
    xkb_context_unref(context_);
}

void TVOXkbKeyboardLayout::refresh() {
    if (!context_) return;
    xkb_keymap* keymap = xkb_x11_keymap_new_from_device(context_, connection_, deviceId_,
                                                        XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) return;
    xkb_state* state = xkb_x11_state_new_from_device(keymap, connection_, deviceId_);
    if (!state) {
        xkb_keymap_unref(keymap);
        return;
    }
    xkb_state_unref(state_);
    xkb_keymap_unref(keymap_);
    keymap_ = keymap;
    state_ = state;
    readLayoutNames();
}

// The rules names the last setxkbmap left on the root window: rules, model, layouts,
// variants, options, each NUL-terminated; layouts and variants comma-separated per group.
void TVOXkbKeyboardLayout::readLayoutNames() {
    layouts_.clear();
    variants_.clear();
    const char name[] = "_XKB_RULES_NAMES";
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 1, sizeof name - 1, name), nullptr);
    if (!atom) return;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    xcb_get_property_reply_t* property = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, root, atom->atom, XCB_ATOM_STRING, 0, 1024),
        nullptr);
    free(atom);
    if (!property) return;
    const char* data = static_cast<const char*>(xcb_get_property_value(property));
    const int length = xcb_get_property_value_length(property);
    std::vector<std::string> fields;
    for (int start = 0; start < length;) {
        const size_t size = strnlen(data + start, static_cast<size_t>(length - start));
        fields.emplace_back(data + start, size);
        start += static_cast<int>(size) + 1;
    }
    free(property);
    if (fields.size() > 2) layouts_ = splitCommas(fields[2]);
    if (fields.size() > 3) variants_ = splitCommas(fields[3]);
}

int TVOXkbKeyboardLayout::activeGroup() const {
    if (!state_) return 0;
    return static_cast<int>(xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE));
}

std::string TVOXkbKeyboardLayout::identifier() const {
    const size_t group = static_cast<size_t>(activeGroup());
    if (group >= layouts_.size() || layouts_[group].empty()) return "xkb:us";
    std::string result = "xkb:" + layouts_[group];
    if (group < variants_.size() && !variants_[group].empty())
        result += "(" + variants_[group] + ")";
    return result;
}

std::string TVOXkbKeyboardLayout::charactersForKey(uint32_t keycode, int group, bool shift,
                                                   bool numLock) const {
    if (!keymap_) return {};
    const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap_, keycode);
    if (layouts == 0) return {};
    xkb_layout_index_t layout = group >= 0 && static_cast<xkb_layout_index_t>(group) < layouts
                                    ? static_cast<xkb_layout_index_t>(group)
                                    : static_cast<xkb_layout_index_t>(activeGroup());
    if (layout >= layouts) layout = 0;
    // A state with nothing but Shift and Num Lock: the key's own type then picks the level
    // (the keypad's digits need Num Lock, letters only Shift).
    xkb_state* state = xkb_state_new(keymap_);
    if (!state) return {};
    const auto maskOf = [&](const char* name) -> xkb_mod_mask_t {
        const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap_, name);
        return index == XKB_MOD_INVALID ? 0 : xkb_mod_mask_t{1} << index;
    };
    xkb_state_update_mask(state, shift ? maskOf(XKB_MOD_NAME_SHIFT) : 0, 0,
                          numLock ? maskOf(XKB_MOD_NAME_NUM) : 0, 0, 0, layout);
    const xkb_keysym_t sym = xkb_state_key_get_one_sym(state, keycode);
    xkb_state_unref(state);
    char text[16] = {};
    if (sym == XKB_KEY_NoSymbol || xkb_keysym_to_utf8(sym, text, sizeof text) <= 1) return {};
    // Control characters (Return, Tab, Escape …) are keys, not text.
    if (static_cast<unsigned char>(text[0]) < 0x20 || text[0] == 0x7f) return {};
    return text;
}

bool TVOXkbKeyboardLayout::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != firstEvent_) return false;
    // Every XKB event carries its own type in the second byte.
    const uint8_t xkbType = reinterpret_cast<const uint8_t*>(event)[1];
    const std::string before = identifier();
    if (xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY || xkbType == XCB_XKB_MAP_NOTIFY) {
        refresh();
    } else if (xkbType == XCB_XKB_STATE_NOTIFY && state_) {
        auto* stateEvent = reinterpret_cast<xcb_xkb_state_notify_event_t*>(event);
        xkb_state_update_mask(state_, stateEvent->baseMods, stateEvent->latchedMods,
                              stateEvent->lockedMods, stateEvent->baseGroup,
                              stateEvent->latchedGroup, stateEvent->lockedGroup);
    } else {
        return false;
    }
    if (onChange && identifier() != before) onChange();
    return false;  // Qt needs them too
}
