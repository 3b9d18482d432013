// The bound of the Apple cursor cache: by count and by image bytes, least recently used
// first.
#include <gtest/gtest.h>

#include "velmora/session/VncAppleCursorCache.h"

using namespace velmora;

namespace {

// Each pixel takes four bytes in ARGB32, so a cursor of side 4 weighs 64 bytes and one of side 512
// weighs 1 MiB. The tests fill the cache by count or by bytes just by choosing the side.
VncCursor cursorOf(uint32_t side) {
    return VncCursor{VncImage::create(side, side, VncImage::Format::ARGB32), {0, 0}};
}

}  // namespace

TEST(VncAppleCursorCache, KeepsAtMostItsCountDroppingTheLeastRecentlyUsed) {
    VncAppleCursorCache cache;
    for (uint32_t id = 0; id < VncAppleCursorCache::kMaxCursors; ++id)
        cache.insert(id, cursorOf(4));
    // A lookup counts as a use. It moves 0 behind 1 in age, so the insertion below must push out
    // 1, not the first one inserted.
    ASSERT_TRUE(cache.find(0));  // 0 is now the most recently used
    cache.insert(1000, cursorOf(4));
    EXPECT_EQ(cache.size(), VncAppleCursorCache::kMaxCursors);
    EXPECT_TRUE(cache.find(0));
    EXPECT_FALSE(cache.find(1)) << "the least recently used went";
    EXPECT_TRUE(cache.find(1000));
}

TEST(VncAppleCursorCache, KeepsAtMostItsImageBytes) {
    VncAppleCursorCache cache;
    const uint64_t perCursor = 512 * 512 * 4;
    const uint32_t fitting = static_cast<uint32_t>(VncAppleCursorCache::kMaxImageBytes / perCursor);
    // The `<=` inserts one cursor more than fits, so exactly one, identifier 0, has to go.
    for (uint32_t id = 0; id <= fitting; ++id) cache.insert(id, cursorOf(512));
    EXPECT_EQ(cache.size(), fitting);
    EXPECT_LE(cache.imageBytes(), VncAppleCursorCache::kMaxImageBytes);
    EXPECT_FALSE(cache.find(0));
    EXPECT_TRUE(cache.find(fitting));
}

TEST(VncAppleCursorCache, ANewCursorReplacesTheOneUnderItsIdentifier) {
    VncAppleCursorCache cache;
    cache.insert(5, cursorOf(4));
    cache.insert(5, cursorOf(8));
    EXPECT_EQ(cache.size(), 1u);
    // Replacing must also give back the old image's bytes: 256 remain, not 64 + 256.
    EXPECT_EQ(cache.imageBytes(), 8u * 8 * 4);
    EXPECT_EQ(cache.find(5)->image->width(), 8u);
}
