/*
 * Checks how framebuffer memory is laid out between inaccessible pages and how freed mappings are
 * kept for reuse. The fixture sets a process-wide limit on spare mappings, and its tests free a
 * buffer, make another and compare addresses to tell reuse from a new mapping. Contents are
 * checked as well, since a reused mapping must not show old pixels. The last test uses the limit
 * already in force and covers a screen-sized buffer.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "velmora/render/VncFramebufferMemory.h"

using namespace velmora;

namespace {

// Kept mappings for the length of one test, the default after it.
class SpareMappingsTest : public ::testing::Test {
  protected:
    void SetUp() override { VncFramebufferMemory::keepSpareMappings(2); }
    void TearDown() override {
        // Zero first drops the mappings this test left behind; restoring the default alone could
        // hand them to a later test.
        VncFramebufferMemory::keepSpareMappings(0);
        VncFramebufferMemory::keepSpareMappings(VncFramebufferMemory::kDefaultSpareMappings);
    }

    static std::shared_ptr<VncFramebufferMemory> make(uint64_t width, uint64_t height) {
        std::string error;
        auto memory = VncFramebufferMemory::create(width, height, 4, &error);
        EXPECT_TRUE(memory) << error;
        return memory;
    }
    // mincore also fails for an address that is not page-aligned, so pass only buffers that begin
    // on a page, as 64x64 ones (16 KiB) do with 4 KiB pages.
    static bool isMapped(uint8_t* bytes) {
        unsigned char resident;
        return mincore(bytes, 1, &resident) == 0;
    }
    static bool allZero(const VncFramebufferMemory& memory) {
        return std::all_of(memory.bytes(), memory.bytes() + memory.length(),
                           [](uint8_t b) { return b == 0; });
    }
};

}  // namespace

TEST_F(SpareMappingsTest, AKeptMappingComesBackZeroedForTheSameNumberOfPages) {
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    struct Case {
        uint64_t width, height, nextWidth, nextHeight;
        bool reused;
    } cases[] = {
        {64, 64, 64, 64, true},   // the same size
        {64, 64, 32, 128, true},  // another shape of as many bytes
        {64, 64, 64, 60, true},   // fewer bytes on as many pages: they end at the same page
        {64, 64, 64, 72, false},  // more pages
        {64, 64, 8, 8, false},    // fewer pages
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " then " << c.nextWidth
                                          << "x" << c.nextHeight);
        auto first = make(c.width, c.height);
        // Fresh pages are zero anyway; the pattern makes a reused mapping that was not cleared
        // fail allZero.
        std::memset(first->bytes(), 0xA5, first->length());
        // Ends are compared because starts can differ on the same pages: with 4 KiB pages, 64x60
        // takes 15360 bytes of four pages and starts 1024 bytes in.
        const uint8_t* firstEnd = first->bytes() + first->length();
        first.reset();
        auto next = make(c.nextWidth, c.nextHeight);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->bytes() + next->length() == firstEnd, c.reused);
        EXPECT_EQ(next->length(), c.nextWidth * c.nextHeight * 4);
        EXPECT_TRUE(allZero(*next));
        // The pixels still end where the inaccessible page begins.
        EXPECT_EQ(uintptr_t(next->bytes() + next->length()) % page, 0u);
        next.reset();
        VncFramebufferMemory::keepSpareMappings(0);  // the next case starts with none kept
        VncFramebufferMemory::keepSpareMappings(2);
    }
}

TEST_F(SpareMappingsTest, TheNewestAreKeptAndNoneOnceNoneAreAskedFor) {
    VncFramebufferMemory::keepSpareMappings(1);
    // Both must be alive together, or b would take over a's mapping.
    auto a = make(64, 64), b = make(64, 64);
    uint8_t* aBytes = a->bytes();
    uint8_t* bBytes = b->bytes();
    a.reset();
    b.reset();  // kept in place of a, which is unmapped
    EXPECT_FALSE(isMapped(aBytes));
    EXPECT_TRUE(isMapped(bBytes));
    auto c = make(64, 64);
    EXPECT_EQ(c->bytes(), bBytes);
    VncFramebufferMemory::keepSpareMappings(0);
    // c held the only spare when the limit fell to zero, so its mapping goes only on this release.
    c.reset();
    EXPECT_FALSE(isMapped(bBytes));
}

TEST_F(SpareMappingsTest, AReusedMappingKeepsItsGuardPages) {
    auto first = make(64, 64);
    uint8_t* bytes = first->bytes();
    first.reset();
    auto memory = make(64, 64);
    const uint64_t length = memory->length();
    // Without this match, the checks below could pass on a new mapping's guards.
    EXPECT_EQ(memory->bytes(), bytes);
    EXPECT_DEATH(bytes[length] = 1, "");
    EXPECT_DEATH(bytes[-1] = 1, "");  // 16 KiB: the pixels begin on a page
}

TEST(VncFramebufferMemory, AScreenSizedBufferStartsOnAHugePageBetweenItsGuards) {
    std::string error;
    // 3 MiB, one and a half 2 MiB huge pages, so the end guard falls inside a huge page.
    auto memory = VncFramebufferMemory::create(1024, 768, 4, &error);
    ASSERT_TRUE(memory) << error;
    uint8_t* bytes = memory->bytes();
    const uint64_t length = memory->length();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % (uintptr_t(2) << 20), 0u);
    EXPECT_TRUE(std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0; }));
    std::memset(bytes, 0x5A, length);  // every pixel page writable
    EXPECT_DEATH(bytes[length] = 1, "");
    EXPECT_DEATH(bytes[-1] = 1, "");
}
