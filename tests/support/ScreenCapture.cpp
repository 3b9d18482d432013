// Screenshots of a test's X display read over the X connection (XGetImage) and written as
// PNG or PPM here: the shell pipeline of import, xwininfo, awk, xwd and convert it replaces
// started a dozen processes per picture, a large share of the window tests' CPU. The
// pictures are the same: the root's image with each mapped top-level window's own image laid
// over it, bottom to top, as xwd reads a window (its border included, clipped to the screen).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/PeerProcess.h"
#include "tests/support/Ppm.h"

namespace testsupport {
namespace screen_capture {

struct Channel {
    unsigned long mask = 0;
    int shift = 0;
    unsigned long max = 0;
};

Channel channelOf(unsigned long mask) {
    Channel c{mask, 0, 0};
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++c.shift;
    }
    c.max = mask;
    return c;
}

uint8_t eightBits(unsigned long pixel, const Channel& c) {
    const unsigned long value = (pixel & c.mask) >> c.shift;
    return c.max == 255 ? uint8_t(value) : uint8_t(c.max ? value * 255 / c.max : 0);
}

int ignoreErrors(Display*, XErrorEvent*) { return 0; }

// Reads `width` × `height` pixels of `window` from (x, y) of its own coordinates into `image`
// at (toX, toY), clipped to the picture. False when the server refuses (BadMatch).
bool paste(Display* display, Window window, Visual* visual, int x, int y, unsigned width,
           unsigned height, Ppm& image, int toX, int toY) {
    if (visual->c_class != TrueColor && visual->c_class != DirectColor) return false;
    XSync(display, False);
    auto* previous = XSetErrorHandler(ignoreErrors);
    XImage* got = XGetImage(display, window, x, y, width, height, AllPlanes, ZPixmap);
    XSync(display, False);
    XSetErrorHandler(previous);
    if (!got) return false;
    const Channel red = channelOf(visual->red_mask), green = channelOf(visual->green_mask),
                  blue = channelOf(visual->blue_mask);
    // The usual 24-bit depth in 32-bit pixels of this machine's byte order, read straight
    // from the rows: XGetPixel per pixel was most of a picture's time.
    const bool direct = std::endian::native == std::endian::little && got->bits_per_pixel == 32 &&
                        got->byte_order == LSBFirst && red.max == 255 && green.max == 255 &&
                        blue.max == 255;
    for (unsigned row = 0; direct && row < height; ++row) {
        const int py = toY + int(row);
        if (py < 0 || py >= image.height) continue;
        const auto* line =
            reinterpret_cast<const uint8_t*>(got->data) + size_t(row) * got->bytes_per_line;
        for (unsigned column = 0; column < width; ++column) {
            const int px = toX + int(column);
            if (px < 0 || px >= image.width) continue;
            uint32_t pixel;
            std::memcpy(&pixel, line + size_t(column) * 4, 4);
            uint8_t* out = &image.rgb[(size_t(py) * image.width + px) * 3];
            out[0] = uint8_t(pixel >> red.shift);
            out[1] = uint8_t(pixel >> green.shift);
            out[2] = uint8_t(pixel >> blue.shift);
        }
    }
    for (unsigned row = 0; !direct && row < height; ++row) {
        const int py = toY + int(row);
        if (py < 0 || py >= image.height) continue;
        for (unsigned column = 0; column < width; ++column) {
            const int px = toX + int(column);
            if (px < 0 || px >= image.width) continue;
            const unsigned long pixel = XGetPixel(got, int(column), int(row));
            uint8_t* out = &image.rgb[(size_t(py) * image.width + px) * 3];
            out[0] = eightBits(pixel, red);
            out[1] = eightBits(pixel, green);
            out[2] = eightBits(pixel, blue);
        }
    }
    XDestroyImage(got);
    return true;
}

// Lays `window` over the picture at its place, as `xwd -id` reads it: with its border,
// clipped to the screen; one whose corner is left of or above the screen is left out. False
// when it is not viewable or cannot be read.
bool pasteWindow(Display* display, Window window, Ppm& image) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) return false;
    if (attributes.map_state != IsViewable) return false;
    int absX = 0, absY = 0;
    Window child;
    if (!XTranslateCoordinates(display, window, attributes.root, 0, 0, &absX, &absY, &child))
        return false;
    // The outer corner, border included, is where xwininfo puts a window.
    const int border = attributes.border_width;
    const int x = absX - border, y = absY - border;
    if (x < 0 || y < 0) return false;
    const int width = std::min(attributes.width + 2 * border, image.width - x);
    const int height = std::min(attributes.height + 2 * border, image.height - y);
    if (width <= 0 || height <= 0) return false;
    return paste(display, window, attributes.visual, -border, -border, unsigned(width),
                 unsigned(height), image, x, y);
}

bool hasClass(Display* display, Window window) {
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint)) return false;
    XFree(hint.res_name);
    XFree(hint.res_class);
    return true;
}

// The windows below `window` that name a class, as `xwininfo -tree` lists them: each level
// top to bottom, each window before its own children.
void classedDescendants(Display* display, Window window, std::vector<Window>& found) {
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return;
    for (unsigned i = count; i-- > 0;) {
        if (hasClass(display, children[i])) found.push_back(children[i]);
        classedDescendants(display, children[i], found);
    }
    if (children) XFree(children);
}

void put32(std::string& out, uint32_t value) {
    const uint32_t big = htonl(value);
    out.append(reinterpret_cast<const char*>(&big), 4);
}

void putChunk(std::string& out, const char* type, const std::string& data) {
    put32(out, uint32_t(data.size()));
    const std::string typed = type + data;
    out += typed;
    put32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), uInt(typed.size()))));
}

std::string pngOf(const Ppm& image) {
    std::string rows;
    const size_t stride = size_t(image.width) * 3;
    rows.reserve((stride + 1) * image.height);
    for (int y = 0; y < image.height; ++y) {
        rows += '\0';  // no filter
        rows.append(reinterpret_cast<const char*>(&image.rgb[y * stride]), stride);
    }
    uLongf packedSize = compressBound(uLong(rows.size()));
    std::string packed(packedSize, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                  reinterpret_cast<const Bytef*>(rows.data()), uLong(rows.size()), 1) != Z_OK)
        return {};
    packed.resize(packedSize);
    std::string header;
    put32(header, uint32_t(image.width));
    put32(header, uint32_t(image.height));
    header += std::string{8, 2, 0, 0, 0};  // 8 bits per channel, RGB, no interlace
    std::string out = "\x89PNG\r\n\x1a\n";
    putChunk(out, "IHDR", header);
    putChunk(out, "IDAT", packed);
    putChunk(out, "IEND", {});
    return out;
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool writeImage(const Ppm& image, const std::string& path) {
    if (endsWith(path, ".ppm")) return writePpm(image, path);
    if (!endsWith(path, ".png")) return false;
    const std::string bytes = pngOf(image);
    if (bytes.empty()) return false;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    return bool(file.write(bytes.data(), std::streamsize(bytes.size())));
}

bool capture(Display* display, const std::string& path, const std::string& window) {
    const Window root = DefaultRootWindow(display);
    Ppm image;
    if (!window.empty()) {
        // One window alone, its own size.
        const Window id = Window(std::strtoul(window.c_str(), nullptr, 0));
        XWindowAttributes attributes;
        if (!id || !XGetWindowAttributes(display, id, &attributes)) return false;
        int absX = 0, absY = 0;
        Window child;
        if (!XTranslateCoordinates(display, id, root, 0, 0, &absX, &absY, &child)) return false;
        const int screenWidth = DisplayWidth(display, DefaultScreen(display));
        const int screenHeight = DisplayHeight(display, DefaultScreen(display));
        const int border = attributes.border_width;
        int x = absX - border, y = absY - border;
        int width = attributes.width + 2 * border, height = attributes.height + 2 * border;
        if (x < 0) width += x, x = 0;
        if (y < 0) height += y, y = 0;
        if (x + width > screenWidth) width = screenWidth - x;
        if (y + height > screenHeight) height = screenHeight - y;
        if (width <= 0 || height <= 0 || attributes.map_state != IsViewable) return false;
        image.width = width;
        image.height = height;
        image.rgb.assign(size_t(width) * height * 3, 0);
        if (!paste(display, id, attributes.visual, x - absX, y - absY, unsigned(width),
                   unsigned(height), image, 0, 0))
            return false;
        return writeImage(image, path);
    }
    XWindowAttributes rootAttributes;
    if (!XGetWindowAttributes(display, root, &rootAttributes)) return false;
    image.width = rootAttributes.width;
    image.height = rootAttributes.height;
    image.rgb.assign(size_t(image.width) * image.height * 3, 0);
    if (!paste(display, root, rootAttributes.visual, 0, 0, unsigned(image.width),
               unsigned(image.height), image, 0, 0))
        return false;
    // Top-level windows (frames) bottom to top, each followed by the application windows in it.
    Window rootOfTree, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &rootOfTree, &parent, &children, &count)) return false;
    for (unsigned i = 0; i < count; ++i) {
        pasteWindow(display, children[i], image);
        std::vector<Window> inside;
        classedDescendants(display, children[i], inside);
        for (const Window w : inside) pasteWindow(display, w, image);
    }
    if (children) XFree(children);
    return writeImage(image, path);
}

}  // namespace screen_capture

bool screenshotOfDisplay(int display, const std::string& path, const std::string& window) {
    Display* connection = XOpenDisplay((":" + std::to_string(display)).c_str());
    if (!connection) return false;
    const bool written = screen_capture::capture(connection, path, window);
    XCloseDisplay(connection);
    return written;
}

}  // namespace testsupport
