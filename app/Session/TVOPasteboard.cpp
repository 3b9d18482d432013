#include "app/Session/TVOPasteboard.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <algorithm>

namespace {

constexpr char kPng[] = "public.png";
constexpr char kQtImageFormat[] = "application/x-qt-image";

struct MimeRow {
    const char* type;
    const char* mimeType;  // written under this one
};

// Tested in order; several rows may read as the same type, the first names its MIME type.
constexpr MimeRow kMimeTable[] = {
    {"public.utf8-plain-text", "text/plain;charset=utf-8"},
    {"public.utf8-plain-text", "text/plain"},
    {"public.html", "text/html"},
    {"public.rtf", "text/rtf"},
    {"public.rtf", "application/rtf"},
    {"public.rtf", "text/richtext"},
    {"public.png", "image/png"},
    {"public.jpeg", "image/jpeg"},
    {"public.tiff", "image/tiff"},
    {"com.adobe.pdf", "application/pdf"},
};

// A type identifier that travels under its own name: reverse-DNS, no MIME slash, no
// spaces (X11 atoms such as "TARGETS" and "UTF8_STRING" have no dot).
bool looksLikeTypeIdentifier(const std::string& format) {
    if (format.find('.') == std::string::npos) return false;
    return std::none_of(format.begin(), format.end(), [](char c) {
        return c == '/' || c == ' ' || c == ';' || static_cast<unsigned char>(c) < 0x20;
    });
}

platform::Data bytesOf(const QByteArray& bytes) {
    return platform::Data(bytes.begin(), bytes.end());
}

QByteArray pngOf(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

std::optional<QImage> imageOf(const platform::Data& data) {
    QImage image;
    if (!image.loadFromData(data.data(),
                            static_cast<int>(std::min<size_t>(data.size(), INT32_MAX))))
        return std::nullopt;
    return image;
}

}  // namespace

std::string TVOMimeTypeForPasteboardType(const std::string& type) {
    for (const MimeRow& row : kMimeTable)
        if (type == row.type) return row.mimeType;
    // The library's attribute table knows a few more.
    const auto attributes = velmora::VncPasteboardAttributesForType(type);
    if (auto found = attributes.find("public.mime-type"); found != attributes.end())
        return found->second;
    return looksLikeTypeIdentifier(type) ? type : std::string();
}

std::string TVOPasteboardTypeForMimeType(const std::string& mimeType) {
    for (const MimeRow& row : kMimeTable)
        if (mimeType == row.mimeType) return row.type;
    if (mimeType == kQtImageFormat) return kPng;
    for (const char* type : {"public.tiff", "com.apple.webarchive", "public.jpeg", "public.png"})
        if (TVOMimeTypeForPasteboardType(type) == mimeType) return type;
    return looksLikeTypeIdentifier(mimeType) ? mimeType : std::string();
}

// TVOPasteboard ------------------------------------------------------------------------------

std::vector<std::string> TVOPasteboard::types() const {
    std::vector<std::string> all;
    for (size_t item = 0; item < itemCount(); ++item)
        for (const auto& type : typesOfItem(item))
            if (std::find(all.begin(), all.end(), type) == all.end()) all.push_back(type);
    return all;
}

std::optional<platform::Data> TVOPasteboard::dataForType(const std::string& type) const {
    for (size_t item = 0; item < itemCount(); ++item) {
        const auto types = typesOfItem(item);
        if (std::find(types.begin(), types.end(), type) == types.end()) continue;
        if (auto data = dataOfItem(item, type)) return data;
    }
    return std::nullopt;
}

std::shared_ptr<TVOPasteboard> TVOPasteboard::general() {
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return TVOQtPasteboard::deferred();
    return std::make_shared<TVOMemoryPasteboard>();
}

// TVOMemoryPasteboard ------------------------------------------------------------------------

std::string TVOMemoryPasteboard::string() const {
    auto data = dataOfItem(0, velmora::kVncPasteboardTypeUtf8PlainText);
    return data ? std::string(data->begin(), data->end()) : std::string();
}

std::optional<QImage> TVOMemoryPasteboard::image() const {
    for (const char* type : {"public.png", "public.tiff", "public.jpeg"})
        if (auto data = dataOfItem(0, type))
            if (auto image = imageOf(*data)) return image;
    return std::nullopt;
}

bool TVOMemoryPasteboard::writeItem(const TVOPasteboardItem& item) {
    if (refusesWrites_) return false;
    items_ = item;
    ++changeCount_;
    return true;
}

bool TVOMemoryPasteboard::writeText(const std::string& text,
                                    const std::optional<std::string>& url) {
    TVOPasteboardItem item;
    if (url) item.emplace_back("public.url", platform::Data(url->begin(), url->end()));
    item.emplace_back(velmora::kVncPasteboardTypeUtf8PlainText,
                      platform::Data(text.begin(), text.end()));
    return writeItem(item);
}

bool TVOMemoryPasteboard::writeImage(const QImage& image) {
    if (image.isNull()) return false;
    return writeItem({{kPng, bytesOf(pngOf(image))}});
}

std::vector<std::string> TVOMemoryPasteboard::typesOfItem(size_t item) const {
    std::vector<std::string> types;
    if (item != 0) return types;
    for (const auto& [type, data] : items_) types.push_back(type);
    return types;
}

std::optional<platform::Data> TVOMemoryPasteboard::dataOfItem(size_t item,
                                                              const std::string& type) const {
    if (item != 0) return std::nullopt;
    for (const auto& [t, data] : items_)
        if (t == type) return data;
    return std::nullopt;
}

void TVOMemoryPasteboard::copyFromElsewhere(const TVOPasteboardItem& item) {
    items_ = item;
    ++changeCount_;
}

// TVOQtPasteboard ----------------------------------------------------------------------------

struct TVOQtPasteboard::State {
    QPointer<QClipboard> clipboard;
    QMetaObject::Connection connection;
    int64_t changeCount = 0;
    // The content we wrote last, and whether a write of ours is under way: the clipboard
    // reports our own writes as changes too.
    const QMimeData* ownData = nullptr;
    bool writing = false;
    bool attached = false;
};

TVOQtPasteboard::TVOQtPasteboard(QClipboard* clipboard) : state_(std::make_shared<State>()) {
    if (clipboard) attach(state_, clipboard);
}

std::shared_ptr<TVOQtPasteboard> TVOQtPasteboard::deferred() {
    auto pasteboard = std::make_shared<TVOQtPasteboard>(nullptr);
    std::weak_ptr<State> weak = pasteboard->state_;
    // The X11 clipboard made before the first window of the process is mapped has crashed
    // Xlib's locale set-up in that window's creation; take it on the next turn of the loop.
    QTimer::singleShot(0, QCoreApplication::instance(), [weak] {
        if (auto state = weak.lock(); state && !state->attached)
            attach(state, QGuiApplication::clipboard());
    });
    return pasteboard;
}

void TVOQtPasteboard::attach(const std::shared_ptr<State>& state, QClipboard* clipboard) {
    state->attached = true;
    state->clipboard = clipboard;
    std::weak_ptr<State> weak = state;
    state->connection = QObject::connect(clipboard, &QClipboard::dataChanged, clipboard, [weak] {
        auto state = weak.lock();
        if (!state || state->writing || !state->clipboard) return;
        if (state->ownData && state->clipboard->mimeData() == state->ownData) return;
        state->ownData = nullptr;
        ++state->changeCount;
    });
}

QClipboard* TVOQtPasteboard::clipboard() const {
    // A use before the deferred attachment takes the clipboard at once.
    if (!state_->attached && qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        attach(state_, QGuiApplication::clipboard());
    return state_->clipboard;
}

TVOQtPasteboard::~TVOQtPasteboard() {
    if (state_->clipboard) QObject::disconnect(state_->connection);
}

int64_t TVOQtPasteboard::changeCount() const {
    return state_->changeCount;
}

std::string TVOQtPasteboard::string() const {
    if (!clipboard()) return {};
    return clipboard()->text().toStdString();
}

std::optional<QImage> TVOQtPasteboard::image() const {
    if (!clipboard()) return std::nullopt;
    const QMimeData* data = clipboard()->mimeData();
    if (!data || !data->hasImage()) return std::nullopt;
    QImage image = clipboard()->image();
    if (image.isNull()) return std::nullopt;
    return image;
}

bool TVOQtPasteboard::write(QMimeData* data) {
    if (!clipboard()) {
        delete data;
        return false;
    }
    state_->writing = true;
    state_->ownData = data;
    clipboard()->setMimeData(data);  // the clipboard owns it from here
    state_->writing = false;
    const bool written = clipboard()->mimeData() == data;
    if (!written) state_->ownData = nullptr;
    ++state_->changeCount;
    return written;
}

bool TVOQtPasteboard::writeItem(const TVOPasteboardItem& item) {
    auto data = std::make_unique<QMimeData>();
    bool any = false;
    for (const auto& [type, bytes] : item) {
        const QByteArray array(reinterpret_cast<const char*>(bytes.data()),
                               static_cast<qsizetype>(bytes.size()));
        if (type == velmora::kVncPasteboardTypeUtf8PlainText) {
            data->setText(QString::fromUtf8(array));
            any = true;
            continue;
        }
        const std::string mimeType = TVOMimeTypeForPasteboardType(type);
        if (mimeType.empty()) continue;
        data->setData(QString::fromStdString(mimeType), array);
        any = true;
    }
    if (!any) return false;
    return write(data.release());
}

bool TVOQtPasteboard::writeText(const std::string& text, const std::optional<std::string>& url) {
    auto data = std::make_unique<QMimeData>();
    if (url) data->setUrls({QUrl(QString::fromStdString(*url))});
    data->setText(QString::fromStdString(text));
    return write(data.release());
}

bool TVOQtPasteboard::writeImage(const QImage& image) {
    if (image.isNull()) return false;
    auto data = std::make_unique<QMimeData>();
    data->setImageData(image);
    data->setData("image/png", pngOf(image));
    return write(data.release());
}

size_t TVOQtPasteboard::itemCount() const {
    if (!clipboard()) return 0;
    const QMimeData* data = clipboard()->mimeData();
    return data && !data->formats().isEmpty() ? 1 : 0;
}

std::vector<std::string> TVOQtPasteboard::typesOfItem(size_t item) const {
    std::vector<std::string> types;
    if (item != 0 || !clipboard()) return types;
    const QMimeData* data = clipboard()->mimeData();
    if (!data) return types;
    auto add = [&types](const std::string& type) {
        if (!type.empty() && std::find(types.begin(), types.end(), type) == types.end())
            types.push_back(type);
    };
    for (const QString& format : data->formats())
        add(TVOPasteboardTypeForMimeType(format.toStdString()));
    if (data->hasText()) add(velmora::kVncPasteboardTypeUtf8PlainText);
    if (data->hasImage()) add(kPng);
    return types;
}

std::optional<platform::Data> TVOQtPasteboard::dataOfItem(size_t item,
                                                          const std::string& type) const {
    if (item != 0 || !clipboard()) return std::nullopt;
    const QMimeData* data = clipboard()->mimeData();
    if (!data) return std::nullopt;
    if (type == velmora::kVncPasteboardTypeUtf8PlainText) {
        if (!data->hasText()) return std::nullopt;
        return bytesOf(data->text().toUtf8());
    }
    for (const QString& format : data->formats())
        if (format != kQtImageFormat && TVOPasteboardTypeForMimeType(format.toStdString()) == type)
            return bytesOf(data->data(format));
    if (type == kPng && data->hasImage()) {
        const QImage image = qvariant_cast<QImage>(data->imageData());
        if (!image.isNull()) return bytesOf(pngOf(image));
    }
    return std::nullopt;
}
