// The windows of a test's X display, read over an X connection of the test's own: tests look
// for windows many times a second while a program starts, and a shell with xdotool or
// xwininfo per look started two to five processes each time. The requests for one level
// of the tree go out together, so a look costs a few round trips.
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/PeerProcess.h"

namespace testsupport {
namespace desktop_windows {

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t found = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return found;
}

// The property's bytes; empty when it is not set (or the window has gone).
std::string value(xcb_connection_t* connection, xcb_get_property_cookie_t cookie) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr);
    std::string text;
    if (reply && reply->format == 8)
        text.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                    size_t(xcb_get_property_value_length(reply)));
    std::free(reply);
    return text;
}

struct Pending {
    xcb_window_t window;
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_property_cookie_t netName, name, klass;
    xcb_query_tree_cookie_t tree;
};

std::vector<XWindow> list(xcb_connection_t* connection, xcb_window_t top) {
    const xcb_atom_t netWmName = atom(connection, "_NET_WM_NAME");
    std::vector<XWindow> found;
    std::vector<xcb_window_t> level;
    {
        xcb_query_tree_reply_t* tree =
            xcb_query_tree_reply(connection, xcb_query_tree(connection, top), nullptr);
        if (!tree) return found;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        level.assign(children, children + xcb_query_tree_children_length(tree));
        std::free(tree);
    }
    // A level of the tree at a time. A window that goes meanwhile answers with errors, which
    // leave its fields empty.
    while (!level.empty()) {
        std::vector<Pending> pending;
        pending.reserve(level.size());
        for (const xcb_window_t window : level) {
            pending.push_back({window, xcb_get_window_attributes(connection, window),
                               xcb_get_property(connection, 0, window, netWmName,
                                                XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
                               xcb_get_property(connection, 0, window, XCB_ATOM_WM_NAME,
                                                XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
                               xcb_get_property(connection, 0, window, XCB_ATOM_WM_CLASS,
                                                XCB_ATOM_STRING, 0, 1024),
                               xcb_query_tree(connection, window)});
        }
        level.clear();
        for (const Pending& p : pending) {
            XWindow window;
            window.id = p.window;
            xcb_get_window_attributes_reply_t* attributes =
                xcb_get_window_attributes_reply(connection, p.attributes, nullptr);
            window.viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attributes);
            window.title = value(connection, p.netName);
            const std::string name = value(connection, p.name);
            if (window.title.empty()) window.title = name;
            // WM_CLASS: the instance and the class, each ended by a NUL.
            const std::string klass = value(connection, p.klass);
            const size_t end = klass.find('\0');
            window.instance = klass.substr(0, end);
            if (end != std::string::npos) window.className = klass.substr(end + 1);
            if (const size_t second = window.className.find('\0'); second != std::string::npos)
                window.className.resize(second);
            xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, p.tree, nullptr);
            if (tree) {
                const xcb_window_t* children = xcb_query_tree_children(tree);
                level.insert(level.end(), children,
                             children + xcb_query_tree_children_length(tree));
            }
            std::free(tree);
            found.push_back(std::move(window));
        }
    }
    return found;
}

}  // namespace desktop_windows

std::vector<XWindow> windowsOfDisplay(int display, unsigned long top) {
    xcb_connection_t* connection = xcb_connect((":" + std::to_string(display)).c_str(), nullptr);
    std::vector<XWindow> found;
    if (!xcb_connection_has_error(connection)) {
        xcb_window_t from = xcb_window_t(top);
        if (!from) from = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        found = desktop_windows::list(connection, from);
    }
    xcb_disconnect(connection);
    return found;
}

bool windowManagerAnnounced(int display) {
    xcb_connection_t* connection = xcb_connect((":" + std::to_string(display)).c_str(), nullptr);
    bool announced = false;
    if (!xcb_connection_has_error(connection)) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        const xcb_atom_t check = desktop_windows::atom(connection, "_NET_SUPPORTING_WM_CHECK");
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, root, check, XCB_ATOM_WINDOW, 0, 1),
            nullptr);
        announced = check != XCB_ATOM_NONE && reply && reply->type == XCB_ATOM_WINDOW &&
                    reply->format == 32 && xcb_get_property_value_length(reply) == 4;
        std::free(reply);
    }
    xcb_disconnect(connection);
    return announced;
}

std::vector<XWindow> visibleWindowsTitled(int display, const std::string& title) {
    std::vector<XWindow> found;
    for (XWindow& window : windowsOfDisplay(display))
        if (window.viewable && window.title == title) found.push_back(std::move(window));
    return found;
}

}  // namespace testsupport
