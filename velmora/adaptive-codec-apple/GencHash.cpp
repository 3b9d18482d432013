#include "velmora/adaptive-codec-apple/GencHash.h"

#include <cstring>

namespace velmora {

uint32_t genc_hash_uint32(uint32_t x) {
    x = ~x + (x << 15);
    x ^= x >> 12;
    x *= 5;
    x ^= x >> 4;
    x *= 2057;
    x ^= x >> 16;
    return x;
}

uint64_t genc_hash_uint64(uint64_t x) {
    x = ~x + (x << 21);
    x ^= x >> 24;
    x *= 265;
    x ^= x >> 14;
    x *= 21;
    x ^= x >> 28;
    x += x << 31;
    return x;
}

uint64_t genc_uint32_key_hash(const void* key, void*) {
    uint32_t value;
    std::memcpy(&value, key, sizeof value);
    return genc_hash_uint32(value);
}

uint64_t genc_uint64_key_hash(const void* key, void*) {
    uint64_t value;
    std::memcpy(&value, key, sizeof value);
    return genc_hash_uint64(value);
}

uint64_t genc_pointer_key_hash(const void* key, void*) {
    return genc_hash_uint64(reinterpret_cast<uintptr_t>(key));
}

bool genc_uint32_keys_equal(const void* a, const void* b, void*) {
    return std::memcmp(a, b, sizeof(uint32_t)) == 0;
}

bool genc_uint64_keys_equal(const void* a, const void* b, void*) {
    return std::memcmp(a, b, sizeof(uint64_t)) == 0;
}

bool genc_pointer_keys_equal(const void* a, const void* b, void*) {
    return a == b;
}

}  // namespace velmora
