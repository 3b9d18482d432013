// The general pasteboard as the clipboard bridge and the session window see it: items of
// typed data under pasteboard type identifiers ("public.utf8-plain-text", "public.png"),
// a change count, and writes that replace the whole content. TVOQtPasteboard puts it over
// QClipboard; TVOMemoryPasteboard keeps it in memory (tests, and runs without a GUI).
//
// Main thread only.
#pragma once

#include <QImage>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/values/Data.h"
#include "velmora/clipboard/VncLocalPasteboard.h"

class QClipboard;
class QMimeData;

// One item to write: (type identifier, data) in the order of preference.
using TVOPasteboardItem = std::vector<std::pair<std::string, platform::Data>>;

class TVOPasteboard : public velmora::VncLocalPasteboard {
  public:
    // Changes when the content changes. A write of ours moves it too, at once, so a reader
    // can take the new value and never see that write as someone else's change.
    virtual int64_t changeCount() const = 0;
    // Every type of every item, in order, without repeats.
    std::vector<std::string> types() const;
    // The data of the first item that has `type`.
    std::optional<platform::Data> dataForType(const std::string& type) const;
    // The plain text; empty when there is none.
    virtual std::string string() const = 0;
    // The picture on the pasteboard, if any.
    virtual std::optional<QImage> image() const = 0;

    // Each write clears the pasteboard first; true when the content was written.
    virtual bool writeItem(const TVOPasteboardItem& item) = 0;
    // A text, preceded by the URL it spells when it is one.
    virtual bool writeText(const std::string& text, const std::optional<std::string>& url) = 0;
    virtual bool writeImage(const QImage& image) = 0;

    // The desktop's clipboard when a GUI application runs, else one in memory.
    static std::shared_ptr<TVOPasteboard> general();
};

// The MIME type a pasteboard type is written under, and the type a MIME format is read as.
// Types without a MIME type of their own travel under their identifier, so a content
// received from a Mac comes back whole. Empty answers: the format is none of ours.
std::string TVOMimeTypeForPasteboardType(const std::string& type);
std::string TVOPasteboardTypeForMimeType(const std::string& mimeType);

class TVOMemoryPasteboard : public TVOPasteboard {
  public:
    int64_t changeCount() const override { return changeCount_; }
    std::string string() const override;
    std::optional<QImage> image() const override;
    bool writeItem(const TVOPasteboardItem& item) override;
    bool writeText(const std::string& text, const std::optional<std::string>& url) override;
    bool writeImage(const QImage& image) override;

    // VncLocalPasteboard.
    size_t itemCount() const override { return items_.empty() ? 0 : 1; }
    std::vector<std::string> typesOfItem(size_t item) const override;
    std::optional<platform::Data> dataOfItem(size_t item, const std::string& type) const override;

    // Another program's copy: replaces the content and counts as a change.
    void copyFromElsewhere(const TVOPasteboardItem& item);
    // Writes fail from now on (a clipboard that refuses).
    void setRefusesWrites(bool refuses) { refusesWrites_ = refuses; }

  private:
    TVOPasteboardItem items_;
    int64_t changeCount_ = 0;
    bool refusesWrites_ = false;
};

// Over QClipboard (the clipboard selection, not the primary one). Reads the content on
// every call; counts every change of owner or content that did not come from its own
// writes.
class TVOQtPasteboard : public TVOPasteboard {
  public:
    explicit TVOQtPasteboard(QClipboard* clipboard);
    // Takes the application's clipboard on the next turn of the event loop (or at the first
    // use before that).
    static std::shared_ptr<TVOQtPasteboard> deferred();
    ~TVOQtPasteboard() override;
    TVOQtPasteboard(const TVOQtPasteboard&) = delete;
    TVOQtPasteboard& operator=(const TVOQtPasteboard&) = delete;

    int64_t changeCount() const override;
    std::string string() const override;
    std::optional<QImage> image() const override;
    bool writeItem(const TVOPasteboardItem& item) override;
    bool writeText(const std::string& text, const std::optional<std::string>& url) override;
    bool writeImage(const QImage& image) override;

    size_t itemCount() const override;
    std::vector<std::string> typesOfItem(size_t item) const override;
    std::optional<platform::Data> dataOfItem(size_t item, const std::string& type) const override;

  private:
    struct State;
    static void attach(const std::shared_ptr<State>& state, QClipboard* clipboard);
    QClipboard* clipboard() const;
    bool write(QMimeData* data);
    std::shared_ptr<State> state_;
};
