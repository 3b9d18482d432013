/*
 * Runs an open-addressing hash table through its public calls, with 16-byte items, callbacks and
 * an allocator supplied here. The Table wrapper owns one table and a Memory record; every resize
 * goes through allocate, which keeps the byte balance, and the wrapper's destructor expects that
 * balance to be back at zero. The first tests work small cases by hand with exact loads,
 * capacities and return codes. The last one drives random operations against a std::map and
 * verifies the table after each step. Slots can move on any insert, remove or resize, so the tests
 * look items up again rather than keep pointers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>

#include "velmora/adaptive-codec-apple/GencHash.h"
#include "velmora/adaptive-codec-apple/GencLinearProbingHashTable.h"

using namespace velmora;

namespace {

// 16 bytes; key 0 marks an empty slot.
struct Item {
    uint32_t key;
    // Fills the gap before the 8-byte value explicitly, so Item{key, 0, value} sets all 16 bytes.
    uint32_t pad;
    uint64_t value;
};
// The byte totals expected from genc_lpht_can_insert_item are slot counts times this 16.
static_assert(sizeof(Item) == 16);

// Returns a pointer into the slot itself, so the key is valid only while the item stays there.
const void* itemKey(const void* item, void*) {
    return &static_cast<const Item*>(item)->key;
}
// Since key 0 means empty, an item with key 0 could never be seen as stored; the tests number
// their keys from 1.
bool itemEmpty(const void* item, void*) {
    return static_cast<const Item*>(item)->key == 0;
}
void itemClear(void* item, void*) {
    *static_cast<Item*>(item) = Item{};
}

// Counts live bytes and can be told to refuse.
struct Memory {
    int64_t live = 0;
    bool refuse = false;
};

// Follows the realloc pattern: a null pointer allocates, a new size of 0 frees, anything else
// resizes. The user pointer is the Memory of the owning Table.
void* allocate(void* pointer, uint64_t oldSize, uint64_t newSize, void* user) {
    auto* memory = static_cast<Memory*>(user);
    // Freeing comes before the refusal check, so a table can still release its slots while refuse
    // is set.
    if (newSize == 0) {
        std::free(pointer);
        memory->live -= int64_t(oldSize);
        return nullptr;
    }
    if (memory->refuse) return nullptr;
    void* result = std::realloc(pointer, newSize);
    // A failed realloc leaves the old block in place, so the balance changes only on success.
    if (result) memory->live += int64_t(newSize) - int64_t(oldSize);
    return result;
}

// A hash that piles keys into few homes, for long runs that wrap around the end.
uint64_t clusteringHash(const void* key, void*) {
    // The product wraps modulo 2^64 and the shift keeps its top four bits, so there are at most
    // seven different hashes, all below 16. Keys with remainder 1 give 9, those with remainder 2
    // give 3.
    return uint64_t(*static_cast<const uint32_t*>(key) % 7) * 0x9E3779B97F4A7C15ull >> 60;
}

// The 64-bit hash of a 32-bit key.
uint64_t wideHash(const void* key, void*) {
    // Widened into a local first, because the caller's pointer covers only four key bytes; in an
    // Item the next four are pad.
    const uint64_t wide = *static_cast<const uint32_t*>(key);
    return genc_uint64_key_hash(&wide, nullptr);
}

// Homes in the last five slots whatever the capacity: every run wraps around the end.
uint64_t wrappingHash(const void* key, void*) {
    // Counts down from the largest 64-bit value: key 3 gives 2^64 - 4, which modulo 16 slots is
    // slot 12, and key 5 gives the last slot.
    return ~uint64_t{0} - *static_cast<const uint32_t*>(key) % 5;
}

// Owns a table and its allocator record. The table holds a pointer to memory_ inside this object,
// so a Table has to stay where it was built. Check ok() before using it, since a bad capacity is
// reported only there.
class Table {
  public:
    // The default minimum load of 0 switches shrinking off in effect, as no load lies below it.
    explicit Table(uint64_t capacity, uint8_t maxLoad = 70, uint8_t minLoad = 0,
                   genc_lpht_hash_fn hash = genc_uint32_key_hash) {
        ok_ = genc_linear_probing_hash_table_init_ext(
            &table_, hash, itemKey, genc_uint32_keys_equal, itemEmpty, itemClear, allocate,
            &memory_, sizeof(Item), capacity, maxLoad, minLoad);
    }
    ~Table() {
        // Destroying must come first: it returns the slots through allocate, and only then can the
        // balance be zero.
        genc_lpht_destroy(&table_);
        EXPECT_EQ(memory_.live, 0);
    }
    bool ok() const { return ok_; }
    // Reaches the raw struct, for tests that need its slots or its descriptor.
    genc_linear_probing_hash_table* operator->() { return &table_; }
    genc_linear_probing_hash_table* get() { return &table_; }
    Memory& memory() { return memory_; }

    // Returns the slot now holding the item, or null if the key is already present or no room
    // could be made.
    Item* insert(uint32_t key, uint64_t value = 0) {
        Item item{key, 0, value};
        return static_cast<Item*>(genc_lpht_insert_item(&table_, &item));
    }
    Item* find(uint32_t key) { return static_cast<Item*>(genc_lpht_find(&table_, &key)); }
    uint64_t capacity() { return genc_lpht_capacity(&table_); }
    uint64_t count() { return genc_lpht_count(&table_); }

  private:
    Memory memory_;
    genc_linear_probing_hash_table table_{};
    bool ok_ = false;
};

TEST(GencLinearProbingHashTable, InitNeedsAPowerOfTwo) {
    // The temporary is destroyed at the end of the statement, so this also covers destroying a
    // table whose init failed.
    EXPECT_FALSE(Table(0).ok());
    EXPECT_FALSE(Table(300).ok());
    Table table(256);
    ASSERT_TRUE(table.ok());
    EXPECT_EQ(table.count(), 0u);
    EXPECT_EQ(table.capacity(), 256u);
    EXPECT_EQ(genc_lpht_first_item(table.get()), nullptr);
}

TEST(GencLinearProbingHashTable, GrowsOnlyAboveTheMaximumLoad) {
    Table table(256);
    for (uint32_t key = 1; key <= 181; ++key) {
        ASSERT_NE(table.insert(key), nullptr);
        // 179 → 69 %, 180 → 70 %, 181 → 70 % by integer division: all within 70.
        ASSERT_EQ(table.capacity(), 256u) << "after insert " << key;
    }
    Item next{182, 0, 0};
    // Only asks: one free slot would do, but 182 of 256 is 71 %, so the answer is 2 with the size
    // of the grown table, 8192 bytes.
    const auto query = genc_lpht_can_insert_item(table.get(), &next);
    EXPECT_EQ(query.code, 2);
    EXPECT_EQ(query.bytes, 512u * 16);
    ASSERT_NE(table.insert(182), nullptr);  // 71 %: doubles
    EXPECT_EQ(table.capacity(), 512u);
    EXPECT_EQ(table.count(), 182u);
    EXPECT_TRUE(genc_lpht_verify(table.get()));
    for (uint32_t key = 1; key <= 182; ++key) ASSERT_NE(table.find(key), nullptr);
}

TEST(GencLinearProbingHashTable, GrowthJumpsByThePowerTheLoadNeeds) {
    // A maximum of 10 % on 16 slots: the second item is 12 %, g = 1, 10 × 2 ≥ 12 → × 2.
    Table table(16, 10);
    ASSERT_NE(table.insert(1), nullptr);
    EXPECT_EQ(table.capacity(), 16u);
    ASSERT_NE(table.insert(2), nullptr);
    EXPECT_EQ(table.capacity(), 32u);
    // Room for 40 items at once from 32 slots: 125 %, g = 12, s = 3, 10 × 8 < 125 → × 16.
    EXPECT_EQ(genc_lphtl_reserve_space(&table->table, &table->desc, table->user_data, 40), 1);
    // 32 × 16. With 256 slots 40 items would still be 15 %, above the maximum of 10; with 512 they
    // are 7 %.
    EXPECT_EQ(table.capacity(), 512u);
    EXPECT_TRUE(genc_lpht_verify(table.get()));
}

// The codes seen here and above: 0 for a null item, 1 for a plain insert, 2 when a free slot
// exists but growth is due, 3 when the table is full and must grow, 4 when it is full and will not
// grow.
TEST(GencLinearProbingHashTable, CanInsertCodes) {
    Table table(4, 100);
    Item item{9, 0, 0};
    EXPECT_EQ(genc_lpht_can_insert_item(table.get(), nullptr).code, 0);
    EXPECT_EQ(genc_lpht_can_insert_item(table.get(), &item).code, 1);
    for (uint32_t key = 1; key <= 3; ++key) table.insert(key);
    // The fourth makes 100 %: growth is due, but 100 × 2^0 already covers it, so it takes
    // the last free slot.
    auto query = genc_lpht_can_insert_item(table.get(), &item);
    EXPECT_EQ(query.code, 1);
    EXPECT_EQ(query.bytes, 0u);
    ASSERT_NE(table.insert(4), nullptr);
    EXPECT_EQ(table.capacity(), 4u);
    // Full: the fifth needs 125 %, a doubling.
    query = genc_lpht_can_insert_item(table.get(), &item);
    EXPECT_EQ(query.code, 3);
    EXPECT_EQ(query.bytes, 8u * 16);

    // Growth refused: the insert fails and the table stays as it was.
    table.memory().refuse = true;
    EXPECT_EQ(table.insert(5), nullptr);
    EXPECT_EQ(table.count(), 4u);
    EXPECT_EQ(table.capacity(), 4u);
    EXPECT_TRUE(genc_lpht_verify(table.get()));
    table.memory().refuse = false;
    // The same key goes in once memory is available, so the refused attempt left no trace of it.
    EXPECT_NE(table.insert(5), nullptr);
    EXPECT_EQ(table.capacity(), 8u);

    // A maximum above 100 % never asks to grow: a full table answers 4.
    Table loose(4, 255);
    for (uint32_t key = 1; key <= 4; ++key) ASSERT_NE(loose.insert(key), nullptr);
    EXPECT_EQ(genc_lpht_can_insert_item(loose.get(), &item).code, 4);
    // Key 9 is not in the table, so this null means no room, not a duplicate.
    EXPECT_EQ(loose.insert(9), nullptr);
}

TEST(GencLinearProbingHashTable, DuplicateKeysAreRefusedOrUpdated) {
    Table table(256);
    ASSERT_NE(table.insert(7, 100), nullptr);
    // The refused insert must leave the stored value alone, which the lookup of 100 below
    // confirms.
    EXPECT_EQ(table.insert(7, 200), nullptr);
    EXPECT_EQ(table.count(), 1u);
    EXPECT_EQ(table.find(7)->value, 100u);
    Item update{7, 0, 300};
    Item* slot = static_cast<Item*>(genc_lpht_insert_or_update_item(table.get(), &update));
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->value, 300u);
    EXPECT_EQ(table.count(), 1u);
    Item fresh{8, 0, 1};
    EXPECT_NE(genc_lpht_insert_or_update_item(table.get(), &fresh), nullptr);
    EXPECT_EQ(table.count(), 2u);
    EXPECT_EQ(genc_lpht_insert_item(table.get(), nullptr), nullptr);
}

TEST(GencLinearProbingHashTable, RemovingFromARunOfCollisionsKeepsTheRestFindable) {
    // Every key hashes to the same home: one run of 10, wrapping past the end of 16 slots.
    auto sameHome = [](const void*, void*) -> uint64_t { return 12; };
    Table table(16, 100, 0, sameHome);
    // Keys 1 to 4 take slots 12 to 15, and keys 5 to 10 go on in slots 0 to 5.
    for (uint32_t key = 1; key <= 10; ++key) ASSERT_NE(table.insert(key), nullptr);
    const uint32_t five = 5;
    // The home bucket comes from the hash alone: key 5 was placed in slot 0, yet its home is 12.
    EXPECT_EQ(genc_lpht_get_bucket_for_key(table.get(), &five), 12u);
    // Key 4 sat in the last slot, in the middle of the run. If its slot simply became empty, a
    // probe starting at 12 would stop there and miss the keys behind it.
    genc_lpht_remove(table.get(), table.find(4));
    genc_lpht_remove(table.get(), table.find(6));
    EXPECT_EQ(table.count(), 8u);
    EXPECT_EQ(table.find(4), nullptr);
    for (uint32_t key : {1, 2, 3, 5, 7, 8, 9, 10}) ASSERT_NE(table.find(key), nullptr) << key;
    EXPECT_TRUE(genc_lpht_verify(table.get()));
    // A null or empty slot is ignored.
    genc_lpht_remove(table.get(), nullptr);
    // Slot 8 lies outside the run, which never reached past slot 5 after wrapping.
    Item* anEmptySlot = reinterpret_cast<Item*>(table->table.slots) + 8;
    ASSERT_EQ(anEmptySlot->key, 0u);
    genc_lpht_remove(table.get(), anEmptySlot);
    EXPECT_EQ(table.count(), 8u);
}

TEST(GencLinearProbingHashTable, ShrinksBelowTheMinimumLoad) {
    Table table(64, 70, 20);
    for (uint32_t key = 1; key <= 40; ++key) table.insert(key);
    EXPECT_EQ(table.capacity(), 64u);
    // 12 of 64 is 18 %: below 20, shrink by ⌊log2(20 / 18)⌋ = 0 — nothing yet.
    for (uint32_t key = 1; key <= 28; ++key) genc_lpht_remove(table.get(), table.find(key));
    EXPECT_EQ(table.capacity(), 64u);
    // 6 of 64 is 9 %: shrink by ⌊log2(20 / 9)⌋ = 1.
    for (uint32_t key = 29; key <= 34; ++key) genc_lpht_remove(table.get(), table.find(key));
    // Six of 32 slots is 18 %, and ⌊log2(20 / 18)⌋ is 0, so the table does not halve again.
    EXPECT_EQ(table.capacity(), 32u);
    EXPECT_EQ(table.count(), 6u);
    for (uint32_t key = 35; key <= 40; ++key) ASSERT_NE(table.find(key), nullptr);
    EXPECT_TRUE(genc_lpht_verify(table.get()));
}

TEST(GencLinearProbingHashTable, ResizeAndRefusedMemoryLeaveTheTableWhole) {
    Table table(64);
    for (uint32_t key = 1; key <= 20; ++key) table.insert(key, key * 3);
    EXPECT_EQ(genc_lpht_resize(table.get(), 16), 0);  // below the count
    EXPECT_EQ(genc_lpht_resize(table.get(), 64), 1);
    EXPECT_EQ(genc_lpht_resize(table.get(), 32), 1);
    EXPECT_EQ(table.capacity(), 32u);
    EXPECT_EQ(genc_lpht_resize(table.get(), 300), 1);  // ⌊log2(300 / 32)⌋ = 3
    EXPECT_EQ(table.capacity(), 256u);

    table.memory().refuse = true;
    // 32 slots would hold the 20 items, as they did above, so this failure comes from the refused
    // memory: shrinking allocates too.
    EXPECT_EQ(genc_lpht_resize(table.get(), 32), 0);
    EXPECT_EQ(genc_lpht_grow_by(table.get(), 1), 0);
    EXPECT_EQ(table.capacity(), 256u);
    table.memory().refuse = false;
    EXPECT_EQ(table.count(), 20u);
    for (uint32_t key = 1; key <= 20; ++key) ASSERT_EQ(table.find(key)->value, key * 3);
    EXPECT_TRUE(genc_lpht_verify(table.get()));

    uint64_t seen = 0;
    for (void* item = genc_lpht_first_item(table.get()); item;
         item = genc_lpht_next_item(table.get(), item)) {
        ++seen;
    }
    EXPECT_EQ(seen, 20u);
    genc_lpht_clear(table.get());
    EXPECT_EQ(table.count(), 0u);
    EXPECT_EQ(table.find(5), nullptr);
}

// Random inserts, updates, removes and resizes against a plain map, checking the table's
// own verify routine after every step.
TEST(GencLinearProbingHashTable, RandomSequencesKeepEveryItemAtItsPlace) {
    struct Setup {
        uint8_t maxLoad, minLoad;
        genc_lpht_hash_fn hash;
        uint32_t keyRange;
    };
    // The mix pairs wide key ranges, which force growth, with narrow ones, where duplicates and
    // removals of present keys are common.
    const Setup setups[] = {{70, 0, genc_uint32_key_hash, 5000},
                            {70, 20, genc_uint32_key_hash, 300},
                            {90, 30, clusteringHash, 200},
                            {100, 0, clusteringHash, 64},
                            {80, 0, wrappingHash, 150},
                            {95, 25, wrappingHash, 40},
                            {50, 10, wideHash, 1000}};
    for (const auto& setup : setups) {
        for (uint32_t seed = 1; seed <= 12; ++seed) {
            // mt19937 yields the same sequence for a seed everywhere, so the seed and step printed
            // on failure are enough to replay a run.
            std::mt19937 random(seed);
            Table table(4, setup.maxLoad, setup.minLoad, setup.hash);
            ASSERT_TRUE(table.ok());
            std::map<uint32_t, uint64_t> model;
            for (int step = 0; step < 1500; ++step) {
                // The 1 keeps key 0, the empty mark, out of the table.
                const uint32_t key = 1 + random() % setup.keyRange;
                const int action = int(random() % 100);
                if (action < 50) {
                    // Must be read before the model changes: the insert has to succeed exactly
                    // when the key was absent.
                    const bool fresh = !model.count(key);
                    Item* slot = table.insert(key, step);
                    ASSERT_EQ(slot != nullptr, fresh);
                    if (fresh) model[key] = uint64_t(step);
                } else if (action < 60) {
                    Item item{key, 0, uint64_t(step)};
                    ASSERT_NE(genc_lpht_insert_or_update_item(table.get(), &item), nullptr);
                    model[key] = uint64_t(step);
                } else if (action < 92) {
                    // For an absent key find gives null, which remove ignores, and erase does
                    // nothing either, so both sides still agree.
                    genc_lpht_remove(table.get(), table.find(key));
                    model.erase(key);
                } else if (action < 96) {
                    // The limit keeps repeated growth from running away, above all in setups with
                    // a minimum load of 0, where removals never shrink the table.
                    if (table.capacity() < 4096) genc_lpht_grow_by(table.get(), int(random() % 3));
                } else {
                    // Asks for 1 to 2048 slots. A size below the count is refused, so the result
                    // is not checked; the table must be whole either way.
                    genc_lpht_resize(table.get(), uint64_t(1) << (random() % 12));
                }
                ASSERT_TRUE(genc_lpht_verify(table.get()))
                    << "seed " << seed << " step " << step << " action " << action;
                ASSERT_EQ(table.count(), model.size())
                    << "seed " << seed << " step " << step << " action " << action << " max "
                    << int(setup.maxLoad) << " min " << int(setup.minLoad);
            }
            // The counts already match, so finding every model key with its value also rules out
            // extra items. Values are step numbers, which would expose a stale one.
            for (const auto& [key, value] : model) {
                Item* item = table.find(key);
                ASSERT_NE(item, nullptr);
                ASSERT_EQ(item->value, value);
            }
        }
    }
}

}  // namespace
