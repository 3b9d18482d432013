// The codecs of the session: one table from encoding number to the codec class that
// decodes it. A codec joins with one line here (and its include); an encoding without a
// line is a pseudo-encoding or unknown to the update handler.
#include <functional>
#include <map>
#include <memory>

#include "velmora/adaptive-codec-apple/VncCodecAppleAdaptiveDCT.h"
#include "velmora/codecs/VncCodecRaw.h"
#include "velmora/codecs/VncCodecTight.h"
#include "velmora/codecs/VncCodecZRLE.h"
#include "velmora/codecs/VncCodecZlib.h"
#include "velmora/session/VncClient.h"

namespace velmora {

namespace {

using VncCodecFactory = std::shared_ptr<VncCodec> (*)();

template <typename Codec>
std::shared_ptr<VncCodec> make() {
    return std::make_shared<Codec>();
}

const std::map<int32_t, VncCodecFactory>& codecTable() {
    static const std::map<int32_t, VncCodecFactory> table = {
        {kVncEncodingRaw, make<VncCodecRaw>},
        {kVncEncodingZlib, make<VncCodecZlib>},
        {kVncEncodingTight, make<VncCodecTight>},
        {kVncEncodingZRLE, make<VncCodecZRLE>},
        {kVncEncodingAppleAdaptiveDCT, make<VncCodecAppleAdaptiveDCT>},
    };
    return table;
}

}  // namespace

// Session queue. One codec per encoding for the session's life, so that its state (zlib
// streams, caches) spans updates.
VncCodec* VncClient::_codecForType(int32_t encoding) {
    auto found = codecs_.find(encoding);
    if (found == codecs_.end()) {
        const auto& table = codecTable();
        auto factory = table.find(encoding);
        if (factory == table.end()) return nullptr;
        found = codecs_.emplace(encoding, factory->second()).first;
    }
    const VncSize size = decodingScreenSize();
    found->second->setFramebufferWidth(static_cast<uint32_t>(size.width),
                                       static_cast<uint32_t>(size.height));
    return found->second.get();
}

}  // namespace velmora
