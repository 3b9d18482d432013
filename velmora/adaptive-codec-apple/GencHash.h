// Integer hash functions (Thomas Wang's) and the key callbacks of the generic hash table
// built on them.
#pragma once

#include <cstdint>

namespace velmora {

uint32_t genc_hash_uint32(uint32_t x);
uint64_t genc_hash_uint64(uint64_t x);

// Key callbacks: `key` points at the key; the user data is unused.
uint64_t genc_uint32_key_hash(const void* key, void* userData);
uint64_t genc_uint64_key_hash(const void* key, void* userData);
// Hashes the pointer itself.
uint64_t genc_pointer_key_hash(const void* key, void* userData);
bool genc_uint32_keys_equal(const void* a, const void* b, void* userData);
bool genc_uint64_keys_equal(const void* a, const void* b, void* userData);
bool genc_pointer_keys_equal(const void* a, const void* b, void* userData);

}  // namespace velmora
