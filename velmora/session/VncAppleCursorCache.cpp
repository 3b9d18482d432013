/*
 * Keeps cursors by identifier within bounds on count and image bytes, dropping the least recently
 * used first. The list holds the entries, newest in front, and the index holds iterators into it,
 * so the two and the byte total must change together.
 */
#include "velmora/session/VncAppleCursorCache.h"

namespace velmora {

void VncAppleCursorCache::insert(uint32_t identifier, VncCursor cursor) {
    // A reused identifier gives back its old bytes first, so they are not counted twice.
    if (auto old = index_.find(identifier); old != index_.end()) {
        imageBytes_ -= old->second->bytes;
        entries_.erase(old->second);
        index_.erase(old);
    }
    const uint64_t bytes = cursor.image ? cursor.image->byteCount() : 0;
    entries_.push_front({identifier, std::move(cursor), bytes});
    index_[identifier] = entries_.begin();
    imageBytes_ += bytes;
    evict();
}

std::optional<VncCursor> VncAppleCursorCache::find(uint32_t identifier) {
    auto found = index_.find(identifier);
    if (found == index_.end()) return std::nullopt;
    // Splicing relinks the node without copying it, and the iterator in the index stays valid.
    entries_.splice(entries_.begin(), entries_, found->second);
    return found->second->cursor;
}

void VncAppleCursorCache::evict() {
    // The newest entry always stays, even when it alone exceeds the byte bound.
    while (entries_.size() > 1 && (entries_.size() > kMaxCursors || imageBytes_ > kMaxImageBytes)) {
        const Entry& last = entries_.back();
        imageBytes_ -= last.bytes;
        // The identifier is read through a reference into the list, so this must precede pop_back.
        index_.erase(last.identifier);
        entries_.pop_back();
    }
}

}  // namespace velmora
