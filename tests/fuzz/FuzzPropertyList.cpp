// The property-list loader that the keyboard tables, their catalogue and the stored
// settings go through: any bytes, XML or binary, and what is read written back both ways.
#include "platform/values/Error.h"
#include "platform/values/Value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::Error error;
    platform::Value value = platform::Value::fromPlistData({data, size}, &error);
    if (value.isNull()) return 0;
    value.description();
    for (auto format : {platform::PlistFormat::Xml, platform::PlistFormat::Binary}) {
        platform::Data written = value.toPlist(format);
        if (!written.empty()) platform::Value::fromPlistData(written);
    }
    return 0;
}
