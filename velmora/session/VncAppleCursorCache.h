// The cursors an Apple server has sent (pseudo-encoding 1104), by the server's identifier,
// so that a later rectangle can show one again by identifier alone. Bounded: beyond
// kMaxCursors entries or kMaxImageBytes of images the least recently used go first. A
// server that names an evicted cursor gets no change of cursor, as for an unknown one.
// Session queue only.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>

#include "velmora/render/VncCursor.h"

namespace velmora {

class VncAppleCursorCache {
  public:
    static constexpr size_t kMaxCursors = 64;
    static constexpr uint64_t kMaxImageBytes = 32ull << 20;

    // Stores `cursor` under `identifier`, replacing an older one.
    void insert(uint32_t identifier, VncCursor cursor);
    // The cursor stored under `identifier` (which becomes the most recently used), if any.
    std::optional<VncCursor> find(uint32_t identifier);
    size_t size() const { return entries_.size(); }
    uint64_t imageBytes() const { return imageBytes_; }

  private:
    struct Entry {
        uint32_t identifier;
        VncCursor cursor;
        uint64_t bytes;
    };
    void evict();

    std::list<Entry> entries_;  // most recently used first
    std::unordered_map<uint32_t, std::list<Entry>::iterator> index_;
    uint64_t imageBytes_ = 0;
};

}  // namespace velmora
