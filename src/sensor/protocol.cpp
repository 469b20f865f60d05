#include "sensor/protocol.h"

#include "sensor/csfProtocol.h"
#include "sensor/headerProtocols.h"
#include "sensor/trailerProtocols.h"

const Protocol* protocolForType(int typeCode) {
    // Never destroyed: detached threads may still hold one while the process exits.
    static const Protocol* const catalogue[] = {
        new KunWeiProtocol,      new XJCProtocol,    new LinkTouchSTProtocol,
        new SRIProtocol,         new LinkTouchLTProtocol, new KunWeiEXProtocol,
        new AidinProtocol,       new XJCXDProtocol,  new ROBOTIQFTProtocol,
    };
    static const Protocol* const none = new CSFProtocol;
    constexpr int count = static_cast<int>(sizeof catalogue / sizeof catalogue[0]);
    return typeCode >= 0 && typeCode < count ? catalogue[typeCode] : none;
}
