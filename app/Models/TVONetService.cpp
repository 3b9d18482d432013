/*
 * Converts between the wire form of a TXT record, a run of strings each led by a one-byte length,
 * and a map from key to value bytes.
 */
#include "app/Models/TVONetService.h"

#include <algorithm>

std::optional<TVONetService::TXTRecord> TVONetService::dictionaryFromTXTRecordData(
    std::span<const uint8_t> data) {
    TXTRecord record;
    size_t position = 0;
    while (position < data.size()) {
        const size_t length = data[position++];
        // Compared with what is left rather than added to `position`; equal is allowed, so the
        // last string may end exactly at the end.
        if (length > data.size() - position) return std::nullopt;
        const std::span<const uint8_t> entry = data.subspan(position, length);
        position += length;
        const auto equals = std::find(entry.begin(), entry.end(), '=');
        std::string key(entry.begin(), equals);
        if (key.empty()) continue;
        platform::Data value;
        if (equals != entry.end()) value.assign(equals + 1, entry.end());
        record.emplace(std::move(key), std::move(value));  // the first one wins
    }
    return record;
}

platform::Data TVONetService::dataFromTXTRecordDictionary(const TXTRecord& record) {
    platform::Data data;
    for (const auto& [key, value] : record) {
        platform::Data entry(key.begin(), key.end());
        entry.push_back('=');
        entry.insert(entry.end(), value.begin(), value.end());
        // The length must fit one byte. The cut falls at the end of "key=value", so the value
        // loses bytes first.
        entry.resize(std::min<size_t>(entry.size(), 255));
        data.push_back(static_cast<uint8_t>(entry.size()));
        data.insert(data.end(), entry.begin(), entry.end());
    }
    return data;
}
