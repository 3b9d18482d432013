// A computer found on the local network (Bonjour/DNS-SD), resolved: what a screen is made
// from with TVOScreen::initWithService (stands in for a resolved NSNetService).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "platform/values/Data.h"

class TVONetService {
  public:
    using TXTRecord = std::map<std::string, platform::Data, std::less<>>;

    std::string name;
    // The resolved host name ("desk.local"); none when the resolver gave none.
    std::optional<std::string> hostName;
    // The resolved port; outside 1…65535 counts as unknown.
    int port = 0;
    // The TXT record as it came over the wire: length-prefixed "key=value" strings.
    platform::Data txtRecordData;

    // dictionaryFromTXTRecordData: key -> value bytes. Keys compare as given; a key seen
    // twice keeps its first value, a string without "=" has an empty value, an empty key is
    // skipped. Nothing when a length runs past the end.
    static std::optional<TXTRecord> dictionaryFromTXTRecordData(std::span<const uint8_t> data);
    // The wire form of `record` (strings longer than 255 bytes are cut).
    static platform::Data dataFromTXTRecordDictionary(const TXTRecord& record);
};
