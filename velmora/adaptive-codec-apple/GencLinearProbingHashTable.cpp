#include "velmora/adaptive-codec-apple/GencLinearProbingHashTable.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace velmora {

namespace {

using Light = genc_linear_probing_hash_table_light;
using Desc = genc_linear_probing_hash_table_desc;

uint8_t* slotAt(const Light* t, const Desc* d, uint64_t index) {
    return t->slots + index * d->item_size;
}

bool emptyAt(const Light* t, const Desc* d, void* user, uint64_t index) {
    return d->is_empty(slotAt(t, d, index), user);
}

uint64_t homeOf(const Light* t, const Desc* d, void* user, const void* item) {
    return d->hash(d->get_key(item, user), user) & (t->capacity - 1);
}

uint64_t indexOf(const Light* t, const Desc* d, const void* slot) {
    return uint64_t(static_cast<const uint8_t*>(slot) - t->slots) / d->item_size;
}

bool bytesFor(uint64_t capacity, uint64_t itemSize, uint64_t* bytes) {
    return !__builtin_mul_overflow(capacity, itemSize, bytes);
}

void clearRange(Light* t, const Desc* d, void* user, uint64_t from, uint64_t to) {
    for (uint64_t i = from; i < to; ++i) d->clear(slotAt(t, d, i), user);
}

// ⌊log2 x⌋ for x > 0.
int floorLog2(uint64_t x) {
    return 63 - std::countl_zero(x);
}

// The growth step for a load above the maximum: the smallest s with max × 2^s ≥ load,
// starting from ⌊log2(load / max)⌋.
int growthShift(uint64_t load, uint8_t maxLoad) {
    const uint64_t maximum = std::max<uint64_t>(maxLoad, 1);
    const uint64_t g = load / maximum;
    int s = g ? floorLog2(g) : -1;
    const unsigned __int128 scaled =
        s >= 0 ? (unsigned __int128)maximum << s : (unsigned __int128)maximum / 2;
    const bool below = s >= 0 ? scaled < load : maximum < 2 * load;
    if (below) ++s;
    return s;
}

// capacity × 2^k, lowering k while that overflows; the capacity itself when k ≤ 0.
uint64_t grownCapacity(uint64_t capacity, int k) {
    while (k > 0 && (k >= 64 || capacity > (UINT64_MAX >> k))) --k;
    return k > 0 ? capacity << k : capacity;
}

// Places an item into the first empty slot of its probe sequence, without growing.
void* place(Light* t, const Desc* d, void* user, const void* item) {
    int found = 0;
    void* slot = genc_lphtl_find_or_empty(t, d, user, d->get_key(item, user), &found);
    if (!slot || found) return nullptr;
    std::memcpy(slot, item, d->item_size);
    t->count++;
    return slot;
}

}  // namespace

void genc_linear_probing_hash_table_desc_init(
    Desc* desc, genc_lpht_hash_fn hash, genc_lpht_get_key_fn getKey,
    genc_lpht_keys_equal_fn keysEqual, genc_lpht_is_empty_fn isEmpty, genc_lpht_clear_fn clear,
    genc_lpht_allocator_fn allocator, uint64_t itemSize, uint8_t maxLoad, uint8_t minLoad) {
    desc->hash = hash;
    desc->get_key = getKey;
    desc->keys_equal = keysEqual;
    desc->is_empty = isEmpty;
    desc->clear = clear;
    desc->allocator = allocator;
    desc->item_size = itemSize;
    desc->max_load = maxLoad;
    desc->min_load = minLoad;
}

bool genc_linear_probing_hash_table_init(genc_linear_probing_hash_table* table,
                                         genc_lpht_hash_fn hash, genc_lpht_get_key_fn getKey,
                                         genc_lpht_keys_equal_fn keysEqual,
                                         genc_lpht_is_empty_fn isEmpty, genc_lpht_clear_fn clear,
                                         genc_lpht_allocator_fn allocator, void* userData,
                                         uint64_t itemSize, uint64_t capacity) {
    return genc_linear_probing_hash_table_init_ext(table, hash, getKey, keysEqual, isEmpty, clear,
                                                   allocator, userData, itemSize, capacity, 70, 0);
}

bool genc_linear_probing_hash_table_init_ext(
    genc_linear_probing_hash_table* table, genc_lpht_hash_fn hash, genc_lpht_get_key_fn getKey,
    genc_lpht_keys_equal_fn keysEqual, genc_lpht_is_empty_fn isEmpty, genc_lpht_clear_fn clear,
    genc_lpht_allocator_fn allocator, void* userData, uint64_t itemSize, uint64_t capacity,
    uint8_t maxLoad, uint8_t minLoad) {
    genc_linear_probing_hash_table_desc_init(&table->desc, hash, getKey, keysEqual, isEmpty, clear,
                                             allocator, itemSize, maxLoad, minLoad);
    table->user_data = userData;
    return genc_linear_probing_hash_table_light_init(&table->table, &table->desc, userData,
                                                     capacity);
}

bool genc_linear_probing_hash_table_light_init(Light* table, const Desc* desc, void* userData,
                                               uint64_t capacity) {
    genc_lphtl_zero(table);
    uint64_t bytes = 0;
    if (capacity == 0 || !std::has_single_bit(capacity) || desc->item_size == 0 ||
        !bytesFor(capacity, desc->item_size, &bytes)) {
        return false;
    }
    auto* slots = static_cast<uint8_t*>(desc->allocator(nullptr, 0, bytes, userData));
    if (!slots) return false;
    table->slots = slots;
    table->capacity = capacity;
    table->count = 0;
    clearRange(table, desc, userData, 0, capacity);
    return true;
}

uint64_t genc_lphtl_count(const Light* table) {
    return table->count;
}
uint64_t genc_lphtl_capacity(const Light* table) {
    return table->capacity;
}

void genc_lphtl_clear(Light* table, const Desc* desc, void* userData) {
    clearRange(table, desc, userData, 0, table->capacity);
    table->count = 0;
}

void genc_lphtl_destroy(Light* table, const Desc* desc, void* userData) {
    if (table->slots) {
        desc->allocator(table->slots, table->capacity * desc->item_size, 0, userData);
    }
    genc_lphtl_zero(table);
}

void genc_lphtl_zero(Light* table) {
    table->capacity = 0;
    table->count = 0;
    table->slots = nullptr;
}

int genc_lphtl_reserve_space(Light* table, const Desc* desc, void* userData, uint64_t neededCount) {
    const uint64_t load = table->capacity ? neededCount * 100 / table->capacity : 100;
    if (load < 100 && load <= desc->max_load) return 1;
    return genc_lphtl_grow_by(table, desc, userData, growthShift(load, desc->max_load));
}

void* genc_lphtl_insert_item(Light* table, const Desc* desc, void* userData, const void* item) {
    if (!item) return nullptr;
    genc_lphtl_reserve_space(table, desc, userData, table->count + 1);
    return place(table, desc, userData, item);
}

void* genc_lphtl_insert_or_update_item(Light* table, const Desc* desc, void* userData,
                                       const void* item) {
    if (!item) return nullptr;
    genc_lphtl_reserve_space(table, desc, userData, table->count + 1);
    int found = 0;
    void* slot =
        genc_lphtl_find_or_empty(table, desc, userData, desc->get_key(item, userData), &found);
    if (!slot) return nullptr;
    std::memcpy(slot, item, desc->item_size);
    if (!found) table->count++;
    return slot;
}

genc_lpht_can_insert_result genc_lphtl_can_insert_item(const Light* table, const Desc* desc, void*,
                                                       const void* item) {
    if (!item) return {0, 0};
    const uint64_t load = table->capacity ? (table->count + 1) * 100 / table->capacity : 100;
    if (load < 100 && load <= desc->max_load) return {1, 0};
    const bool full = table->count >= table->capacity;
    const uint64_t grown = grownCapacity(table->capacity, growthShift(load, desc->max_load));
    uint64_t bytes = 0;
    if (grown > table->capacity && bytesFor(grown, desc->item_size, &bytes)) {
        return {full ? 3 : 2, bytes};
    }
    return {full ? 4 : 1, 0};
}

void* genc_lphtl_find_or_empty(const Light* table, const Desc* desc, void* userData,
                               const void* key, int* found) {
    *found = 0;
    if (table->capacity == 0) return nullptr;
    const uint64_t mask = table->capacity - 1;
    const uint64_t home = desc->hash(key, userData) & mask;
    uint64_t i = home;
    do {
        uint8_t* slot = slotAt(table, desc, i);
        if (desc->is_empty(slot, userData)) return slot;
        if (desc->keys_equal(desc->get_key(slot, userData), key, userData)) {
            *found = 1;
            return slot;
        }
        i = (i + 1) & mask;
    } while (i != home);
    return nullptr;
}

void* genc_lphtl_find(const Light* table, const Desc* desc, void* userData, const void* key) {
    int found = 0;
    void* slot = genc_lphtl_find_or_empty(table, desc, userData, key, &found);
    return found ? slot : nullptr;
}

uint64_t genc_lphtl_get_bucket_for_key(const Light* table, const Desc* desc, void* userData,
                                       const void* key) {
    return desc->hash(key, userData) & (table->capacity - 1);
}

void genc_lphtl_remove(Light* table, const Desc* desc, void* userData, void* slot) {
    if (!slot || desc->is_empty(slot, userData)) return;
    const uint64_t mask = table->capacity - 1;
    uint64_t hole = indexOf(table, desc, slot);
    desc->clear(slot, userData);
    table->count--;

    // Backward shift: pull each later item of the run into the hole when the hole lies on
    // its probe path, so no lookup ever crosses an empty slot to reach its item.
    for (uint64_t j = (hole + 1) & mask; !emptyAt(table, desc, userData, j); j = (j + 1) & mask) {
        uint8_t* item = slotAt(table, desc, j);
        const uint64_t home = homeOf(table, desc, userData, item);
        if (((j - home) & mask) >= ((j - hole) & mask)) {
            std::memcpy(slotAt(table, desc, hole), item, desc->item_size);
            desc->clear(item, userData);
            hole = j;
        }
    }

    const uint64_t load = table->count * 100 / table->capacity;
    if (load > 0 && load < desc->min_load) {
        genc_lphtl_shrink_by(table, desc, userData, floorLog2(desc->min_load / load));
    }
}

int genc_lphtl_grow_by(Light* table, const Desc* desc, void* userData, int k) {
    const uint64_t oldCapacity = table->capacity;
    const uint64_t newCapacity = grownCapacity(oldCapacity, k);
    if (newCapacity <= oldCapacity) return 0;
    uint64_t newBytes = 0;
    if (!bytesFor(newCapacity, desc->item_size, &newBytes)) return 0;
    auto* slots = static_cast<uint8_t*>(
        desc->allocator(table->slots, oldCapacity * desc->item_size, newBytes, userData));
    if (!slots) return 0;
    table->slots = slots;
    table->capacity = newCapacity;
    clearRange(table, desc, userData, oldCapacity, newCapacity);

    // Re-place in place: an item moves to the first empty slot of its new probe sequence
    // when that comes before its current slot. The pass runs on into the new half until
    // it meets an empty slot there, since runs that wrapped may continue beyond it.
    const uint64_t mask = newCapacity - 1;
    for (uint64_t i = 0; i < newCapacity; ++i) {
        uint8_t* item = slotAt(table, desc, i);
        if (desc->is_empty(item, userData)) {
            if (i >= oldCapacity) break;
            continue;
        }
        for (uint64_t j = homeOf(table, desc, userData, item); j != i; j = (j + 1) & mask) {
            uint8_t* target = slotAt(table, desc, j);
            if (desc->is_empty(target, userData)) {
                std::memcpy(target, item, desc->item_size);
                desc->clear(item, userData);
                break;
            }
        }
    }
    return 1;
}

int genc_lphtl_shrink_by(Light* table, const Desc* desc, void* userData, int k) {
    const uint64_t oldCapacity = table->capacity;
    while (k > 0 && (k >= 64 || (oldCapacity >> k) == 0 || (oldCapacity >> k) < table->count)) {
        --k;
    }
    if (k <= 0) return 0;
    const uint64_t newCapacity = oldCapacity >> k;
    auto* slots =
        static_cast<uint8_t*>(desc->allocator(nullptr, 0, newCapacity * desc->item_size, userData));
    if (!slots) return 0;

    const Light old = *table;
    table->slots = slots;
    table->capacity = newCapacity;
    table->count = 0;
    clearRange(table, desc, userData, 0, newCapacity);
    for (uint64_t i = 0; i < oldCapacity; ++i) {
        const uint8_t* item = old.slots + i * desc->item_size;
        if (desc->is_empty(item, userData)) continue;
        if (!place(table, desc, userData, item)) {
            desc->allocator(slots, newCapacity * desc->item_size, 0, userData);
            *table = old;
            return 0;
        }
    }
    desc->allocator(old.slots, oldCapacity * desc->item_size, 0, userData);
    return 1;
}

void* genc_lphtl_first_item(const Light* table, const Desc* desc, void* userData) {
    for (uint64_t i = 0; i < table->capacity; ++i) {
        if (!emptyAt(table, desc, userData, i)) return slotAt(table, desc, i);
    }
    return nullptr;
}

void* genc_lphtl_next_item(const Light* table, const Desc* desc, void* userData, const void* item) {
    for (uint64_t i = indexOf(table, desc, item) + 1; i < table->capacity; ++i) {
        if (!emptyAt(table, desc, userData, i)) return slotAt(table, desc, i);
    }
    return nullptr;
}

uint64_t genc_lpht_count(const genc_linear_probing_hash_table* t) {
    return t->table.count;
}

uint64_t genc_lpht_capacity(const genc_linear_probing_hash_table* t) {
    return t->table.capacity;
}

void genc_lpht_clear(genc_linear_probing_hash_table* t) {
    genc_lphtl_clear(&t->table, &t->desc, t->user_data);
}

void genc_lpht_destroy(genc_linear_probing_hash_table* t) {
    genc_lphtl_destroy(&t->table, &t->desc, t->user_data);
}

void* genc_lpht_insert_item(genc_linear_probing_hash_table* t, const void* item) {
    return genc_lphtl_insert_item(&t->table, &t->desc, t->user_data, item);
}

void* genc_lpht_insert_or_update_item(genc_linear_probing_hash_table* t, const void* item) {
    return genc_lphtl_insert_or_update_item(&t->table, &t->desc, t->user_data, item);
}

genc_lpht_can_insert_result genc_lpht_can_insert_item(const genc_linear_probing_hash_table* t,
                                                      const void* item) {
    return genc_lphtl_can_insert_item(&t->table, &t->desc, t->user_data, item);
}

void* genc_lpht_find(const genc_linear_probing_hash_table* t, const void* key) {
    return genc_lphtl_find(&t->table, &t->desc, t->user_data, key);
}

uint64_t genc_lpht_get_bucket_for_key(const genc_linear_probing_hash_table* t, const void* key) {
    return genc_lphtl_get_bucket_for_key(&t->table, &t->desc, t->user_data, key);
}

void genc_lpht_remove(genc_linear_probing_hash_table* t, void* slot) {
    genc_lphtl_remove(&t->table, &t->desc, t->user_data, slot);
}

int genc_lpht_grow_by(genc_linear_probing_hash_table* t, int k) {
    return genc_lphtl_grow_by(&t->table, &t->desc, t->user_data, k);
}

int genc_lpht_shrink_by(genc_linear_probing_hash_table* t, int k) {
    return genc_lphtl_shrink_by(&t->table, &t->desc, t->user_data, k);
}

int genc_lpht_resize(genc_linear_probing_hash_table* t, uint64_t wantedCapacity) {
    const uint64_t capacity = t->table.capacity;
    if (wantedCapacity < t->table.count) return 0;
    if (wantedCapacity == capacity) return 1;
    if (wantedCapacity < capacity) {
        return genc_lpht_shrink_by(t, wantedCapacity ? floorLog2(capacity / wantedCapacity) : 64);
    }
    if (capacity == 0) return 0;
    return genc_lpht_grow_by(t, floorLog2(wantedCapacity / capacity));
}

bool genc_lpht_verify(const genc_linear_probing_hash_table* t) {
    const Light* table = &t->table;
    for (uint64_t i = 0; i < table->capacity; ++i) {
        uint8_t* item = slotAt(table, &t->desc, i);
        if (t->desc.is_empty(item, t->user_data)) continue;
        if (genc_lpht_find(t, t->desc.get_key(item, t->user_data)) != item) return false;
    }
    return true;
}

void* genc_lpht_first_item(const genc_linear_probing_hash_table* t) {
    return genc_lphtl_first_item(&t->table, &t->desc, t->user_data);
}

void* genc_lpht_next_item(const genc_linear_probing_hash_table* t, const void* item) {
    return genc_lphtl_next_item(&t->table, &t->desc, t->user_data, item);
}

}  // namespace velmora
