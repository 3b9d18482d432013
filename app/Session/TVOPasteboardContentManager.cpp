#include "app/Session/TVOPasteboardContentManager.h"

#include <QCryptographicHash>
#include <QStringDecoder>
#include <algorithm>

#include "app/Session/TVORtfText.h"
#include "platform/files/StandardPaths.h"
#include "platform/values/Value.h"

namespace {

// The text of UTF-8 bytes; nothing when they are not valid UTF-8.
std::optional<std::string> decodedUtf8Text(std::span<const uint8_t> bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(QByteArrayView(bytes.data(), bytes.size()));
    if (decoder.hasError()) return std::nullopt;
    return text.toStdString();
}

const velmora::VncPasteboardData* dataOfEntry(const velmora::VncPasteboardDictionary& content,
                                              const std::string& type) {
    auto entry = content.find(type);
    if (entry == content.end() || entry->second.data.empty()) return nullptr;
    return &entry->second.data;
}

void addTextAndUrl(std::vector<TVOSharedItem>& items, const std::string& text) {
    items.emplace_back(text);
    if (auto url = TVOPasteboardContentManager::urlFromString(text)) items.emplace_back(*url);
}

}  // namespace

TVOPasteboardContentManager::TVOPasteboardContentManager(std::shared_ptr<TVOPasteboard> pasteboard,
                                                         TVOScheduler& scheduler,
                                                         std::optional<std::string> patternsPath)
    : pasteboard_(std::move(pasteboard)) {
    pasteboardPatterns_ = loadPatterns(
        patternsPath.value_or(platform::resourceDirectory() + "/" + kPatternsFileName));
    pasteboardChangeCount_ = pasteboard_->changeCount();
    pollTask_ = scheduler.every(kCheckInterval, [this] { checkForPasteboardChanges(); });
}

TVOPasteboardContentManager::~TVOPasteboardContentManager() {
    stop();
}

void TVOPasteboardContentManager::stop() {
    pollTask_.cancel();
}

std::vector<TVOPasteboardContentManager::Pattern> TVOPasteboardContentManager::loadPatterns(
    const std::string& path) {
    std::vector<Pattern> patterns;
    const platform::Value root = platform::Value::fromPlistFile(path);
    if (!root.isArray()) return patterns;
    for (const platform::Value& entry : root.asArray()) {
        if (!entry.isDictionary()) continue;
        const platform::Value* types = entry.find("types");
        const platform::Value* preferred = entry.find("preferredType");
        if (!types || !types->isArray() || !preferred || !preferred->isString()) continue;
        Pattern pattern;
        pattern.preferredType = preferred->asString();
        for (const platform::Value& type : types->asArray())
            if (type.isString()) pattern.types.push_back(type.asString());
        patterns.push_back(std::move(pattern));
    }
    return patterns;
}

std::string TVOPasteboardContentManager::md5StringFromData(std::span<const uint8_t> data) {
    const QByteArray digest = QCryptographicHash::hash(
        QByteArrayView(data.data(), static_cast<qsizetype>(data.size())), QCryptographicHash::Md5);
    return digest.toHex().toUpper().toStdString();
}

bool TVOPasteboardContentManager::checkForPasteboardChanges() {
    if (!automaticPasteboardEnabled_) return false;
    const int64_t count = pasteboard_->changeCount();
    const bool changed = count != pasteboardChangeCount_;
    pasteboardChangeCount_ = count;
    if (changed && delegate_) delegate_->localPasteboardContentHasChanged();
    return changed;
}

void TVOPasteboardContentManager::registerLocalPasteboardChecksum() {
    lastPasteboardType_ = preferredTypeFromPasteboard(pasteboard_->types());
    // Without data there is nothing an echo could equal.
    const auto data = pasteboard_->dataForType(lastPasteboardType_);
    lastPasteboardChecksum_ = data ? md5StringFromData(*data) : std::string();
}

bool TVOPasteboardContentManager::isReceivedPasteboardContentIdenticalToLocalContent(
    const TVOPasteboardContent& content) const {
    if (lastPasteboardChecksum_.empty()) return false;
    if (const auto* text = std::get_if<std::string>(&content))
        return md5StringFromData({reinterpret_cast<const uint8_t*>(text->data()), text->size()}) ==
               lastPasteboardChecksum_;
    if (const auto* dictionary = std::get_if<velmora::VncPasteboardDictionary>(&content)) {
        const velmora::VncPasteboardData* data = dataOfEntry(*dictionary, lastPasteboardType_);
        return data && md5StringFromData(data->bytes()) == lastPasteboardChecksum_;
    }
    return false;
}

std::string TVOPasteboardContentManager::preferredTypeForContent(
    const velmora::VncPasteboardDictionary& content) const {
    for (const Pattern& pattern : pasteboardPatterns_) {
        if (pattern.types.size() != content.size()) continue;
        const bool allPresent = std::all_of(pattern.types.begin(), pattern.types.end(),
                                            [&](const std::string& t) { return content.count(t); });
        if (allPresent) return pattern.preferredType;
    }
    return velmora::kVncPasteboardTypeUtf8PlainText;
}

std::string TVOPasteboardContentManager::preferredTypeFromPasteboard(
    const std::vector<std::string>& types) const {
    std::string preferred = velmora::kVncPasteboardTypeUtf8PlainText;
    for (const std::string& type : types)
        if (std::any_of(pasteboardPatterns_.begin(), pasteboardPatterns_.end(),
                        [&](const Pattern& p) { return p.preferredType == type; }))
            preferred = type;
    return preferred;
}

std::optional<std::string> TVOPasteboardContentManager::textFromReceivedPasteboardContent(
    const TVOPasteboardContent& content, bool formatted) const {
    std::optional<std::string> text;
    if (const auto* string = std::get_if<std::string>(&content)) {
        text = *string;
    } else if (const auto* dictionary = std::get_if<velmora::VncPasteboardDictionary>(&content)) {
        if (const velmora::VncPasteboardData* data =
                dataOfEntry(*dictionary, velmora::kVncPasteboardTypeUtf8PlainText))
            text = decodedUtf8Text(data->bytes());
    }
    if (text && formatted && !text->empty()) return "\u201C" + *text + "\u201D";
    return text;
}

std::vector<TVOSharedItem> TVOPasteboardContentManager::sharedItemsFromPasteboardContent(
    const TVOPasteboardContent& content) const {
    std::vector<TVOSharedItem> items;
    if (const auto* string = std::get_if<std::string>(&content)) {
        items.emplace_back(*string);
        return items;
    }
    const auto* dictionary = std::get_if<velmora::VncPasteboardDictionary>(&content);
    if (!dictionary) return items;
    const std::string type = preferredTypeForContent(*dictionary);
    const velmora::VncPasteboardData* data = dataOfEntry(*dictionary, type);
    if (!data) return items;
    if (type.find(".png") != std::string::npos) {
        QImage image;
        if (image.loadFromData(data->bytes().data(),
                               static_cast<int>(std::min<size_t>(data->size(), INT32_MAX))))
            items.emplace_back(image);
        return items;
    }
    if (type.find(".rtf") != std::string::npos) {
        if (auto text = TVOPlainTextFromRtf(data->bytes())) {
            items.emplace_back(*text);
            return items;
        }
    }
    if (auto text = decodedUtf8Text(data->bytes())) addTextAndUrl(items, *text);
    return items;
}

std::optional<QImage> TVOPasteboardContentManager::imageFromSharedItems(
    const std::vector<TVOSharedItem>& items) {
    for (const TVOSharedItem& item : items)
        if (const auto* image = std::get_if<QImage>(&item)) return *image;
    return std::nullopt;
}

bool TVOPasteboardContentManager::copyReceivedContentToPasteboard(
    const TVOPasteboardContent& content) {
    bool written = false;
    if (const auto* text = std::get_if<std::string>(&content)) {
        std::optional<std::string> url;
        if (auto parsed = urlFromString(*text)) url = parsed->toString().toStdString();
        written = pasteboard_->writeText(*text, url);
    } else if (const auto* dictionary = std::get_if<velmora::VncPasteboardDictionary>(&content)) {
        TVOPasteboardItem item;
        for (const auto& [type, representation] : *dictionary)
            if (!representation.data.empty()) item.emplace_back(type, representation.data.copy());
        if (item.empty()) return false;
        written = pasteboard_->writeItem(item);
    } else if (const auto* image = std::get_if<QImage>(&content)) {
        written = !image->isNull() && pasteboard_->writeImage(*image);
    }
    if (!written) return false;
    pasteboardChangeCount_ = pasteboard_->changeCount();
    registerLocalPasteboardChecksum();
    return true;
}

std::optional<QUrl> TVOPasteboardContentManager::urlFromString(const std::string& text) {
    if (text.empty() || text.size() > 4096) return std::nullopt;
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.scheme().isEmpty()) return std::nullopt;
    // Plain words with a colon ("note:") are no links: ask for something after the scheme.
    if (url.host().isEmpty() && url.path().isEmpty()) return std::nullopt;
    if (text.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
    return url;
}
