// A small generic hash table: open addressing with linear probing over one block of
// fixed-size slots, items stored by value. The table learns everything about its items
// through callbacks (hash, key, equality, empty slot, clearing, memory), so it needs no
// per-item allocation. The capacity is a power of two; removal shifts items back instead
// of leaving tombstones.
//
// The `genc_lphtl_` operations work on a light table and take the descriptor and user data
// as arguments; the `genc_lpht_` operations work on a full table that carries both.
// No locking: a table belongs to one thread at a time.
#pragma once

#include <cstdint>

namespace velmora {

struct genc_linear_probing_hash_table_desc {
    uint64_t (*hash)(const void* key, void* userData);
    const void* (*get_key)(const void* item, void* userData);
    bool (*keys_equal)(const void* a, const void* b, void* userData);
    bool (*is_empty)(const void* item, void* userData);
    void (*clear)(void* item, void* userData);
    // Null with old size 0 allocates; new size 0 frees; otherwise resizes keeping contents.
    void* (*allocator)(void* pointer, uint64_t oldSize, uint64_t newSize, void* userData);
    uint64_t item_size;
    uint8_t max_load;  // percent
    uint8_t min_load;  // percent; 0 never shrinks on removal
};

struct genc_linear_probing_hash_table_light {
    uint64_t capacity;
    uint64_t count;
    uint8_t* slots;
};

struct genc_linear_probing_hash_table {
    genc_linear_probing_hash_table_light table;
    genc_linear_probing_hash_table_desc desc;
    void* user_data;
};

// The answer of a can-insert query.
struct genc_lpht_can_insert_result {
    int code;        // 0 no item, 1 fits, 2 needs growth, 3 full and needs growth, 4 full
    uint64_t bytes;  // the grown block's size for codes 2 and 3
};

using genc_lpht_hash_fn = uint64_t (*)(const void*, void*);
using genc_lpht_get_key_fn = const void* (*)(const void*, void*);
using genc_lpht_keys_equal_fn = bool (*)(const void*, const void*, void*);
using genc_lpht_is_empty_fn = bool (*)(const void*, void*);
using genc_lpht_clear_fn = void (*)(void*, void*);
using genc_lpht_allocator_fn = void* (*)(void*, uint64_t, uint64_t, void*);

void genc_linear_probing_hash_table_desc_init(
    genc_linear_probing_hash_table_desc* desc, genc_lpht_hash_fn hash, genc_lpht_get_key_fn getKey,
    genc_lpht_keys_equal_fn keysEqual, genc_lpht_is_empty_fn isEmpty, genc_lpht_clear_fn clear,
    genc_lpht_allocator_fn allocator, uint64_t itemSize, uint8_t maxLoad, uint8_t minLoad);

// Maximum load 70, minimum load 0. The capacity must be a non-zero power of two.
bool genc_linear_probing_hash_table_init(genc_linear_probing_hash_table* table,
                                         genc_lpht_hash_fn hash, genc_lpht_get_key_fn getKey,
                                         genc_lpht_keys_equal_fn keysEqual,
                                         genc_lpht_is_empty_fn isEmpty, genc_lpht_clear_fn clear,
                                         genc_lpht_allocator_fn allocator, void* userData,
                                         uint64_t itemSize, uint64_t capacity);
bool genc_linear_probing_hash_table_init_ext(
    genc_linear_probing_hash_table* table, genc_lpht_hash_fn hash, genc_lpht_get_key_fn getKey,
    genc_lpht_keys_equal_fn keysEqual, genc_lpht_is_empty_fn isEmpty, genc_lpht_clear_fn clear,
    genc_lpht_allocator_fn allocator, void* userData, uint64_t itemSize, uint64_t capacity,
    uint8_t maxLoad, uint8_t minLoad);
bool genc_linear_probing_hash_table_light_init(genc_linear_probing_hash_table_light* table,
                                               const genc_linear_probing_hash_table_desc* desc,
                                               void* userData, uint64_t capacity);

// Light forms.
uint64_t genc_lphtl_count(const genc_linear_probing_hash_table_light* table);
uint64_t genc_lphtl_capacity(const genc_linear_probing_hash_table_light* table);
void genc_lphtl_clear(genc_linear_probing_hash_table_light* table,
                      const genc_linear_probing_hash_table_desc* desc, void* userData);
void genc_lphtl_destroy(genc_linear_probing_hash_table_light* table,
                        const genc_linear_probing_hash_table_desc* desc, void* userData);
void genc_lphtl_zero(genc_linear_probing_hash_table_light* table);
void* genc_lphtl_insert_item(genc_linear_probing_hash_table_light* table,
                             const genc_linear_probing_hash_table_desc* desc, void* userData,
                             const void* item);
void* genc_lphtl_insert_or_update_item(genc_linear_probing_hash_table_light* table,
                                       const genc_linear_probing_hash_table_desc* desc,
                                       void* userData, const void* item);
int genc_lphtl_reserve_space(genc_linear_probing_hash_table_light* table,
                             const genc_linear_probing_hash_table_desc* desc, void* userData,
                             uint64_t neededCount);
genc_lpht_can_insert_result genc_lphtl_can_insert_item(
    const genc_linear_probing_hash_table_light* table,
    const genc_linear_probing_hash_table_desc* desc, void* userData, const void* item);
void* genc_lphtl_find(const genc_linear_probing_hash_table_light* table,
                      const genc_linear_probing_hash_table_desc* desc, void* userData,
                      const void* key);
void* genc_lphtl_find_or_empty(const genc_linear_probing_hash_table_light* table,
                               const genc_linear_probing_hash_table_desc* desc, void* userData,
                               const void* key, int* found);
uint64_t genc_lphtl_get_bucket_for_key(const genc_linear_probing_hash_table_light* table,
                                       const genc_linear_probing_hash_table_desc* desc,
                                       void* userData, const void* key);
void genc_lphtl_remove(genc_linear_probing_hash_table_light* table,
                       const genc_linear_probing_hash_table_desc* desc, void* userData, void* slot);
int genc_lphtl_grow_by(genc_linear_probing_hash_table_light* table,
                       const genc_linear_probing_hash_table_desc* desc, void* userData, int k);
int genc_lphtl_shrink_by(genc_linear_probing_hash_table_light* table,
                         const genc_linear_probing_hash_table_desc* desc, void* userData, int k);
void* genc_lphtl_first_item(const genc_linear_probing_hash_table_light* table,
                            const genc_linear_probing_hash_table_desc* desc, void* userData);
void* genc_lphtl_next_item(const genc_linear_probing_hash_table_light* table,
                           const genc_linear_probing_hash_table_desc* desc, void* userData,
                           const void* item);

// Full forms: the light operation with the table's own descriptor and user data.
uint64_t genc_lpht_count(const genc_linear_probing_hash_table* table);
uint64_t genc_lpht_capacity(const genc_linear_probing_hash_table* table);
void genc_lpht_clear(genc_linear_probing_hash_table* table);
void genc_lpht_destroy(genc_linear_probing_hash_table* table);
void* genc_lpht_insert_item(genc_linear_probing_hash_table* table, const void* item);
void* genc_lpht_insert_or_update_item(genc_linear_probing_hash_table* table, const void* item);
genc_lpht_can_insert_result genc_lpht_can_insert_item(const genc_linear_probing_hash_table* table,
                                                      const void* item);
void* genc_lpht_find(const genc_linear_probing_hash_table* table, const void* key);
uint64_t genc_lpht_get_bucket_for_key(const genc_linear_probing_hash_table* table, const void* key);
void genc_lpht_remove(genc_linear_probing_hash_table* table, void* slot);
int genc_lpht_grow_by(genc_linear_probing_hash_table* table, int k);
int genc_lpht_shrink_by(genc_linear_probing_hash_table* table, int k);
// 0 when the wanted capacity is below the count; else grows or shrinks by whole powers of
// two towards it.
int genc_lpht_resize(genc_linear_probing_hash_table* table, uint64_t wantedCapacity);
// YES when every item is found at its own slot by a lookup of its own key.
bool genc_lpht_verify(const genc_linear_probing_hash_table* table);
void* genc_lpht_first_item(const genc_linear_probing_hash_table* table);
void* genc_lpht_next_item(const genc_linear_probing_hash_table* table, const void* item);

}  // namespace velmora
