/*
 * Wraps each 0x1C00 function in one request through exchange, which sends with NoCache and checks
 * that the reply is long enough. Every getter first sets its outputs to a marker (0, -1,
 * 0xFFFFFFFF or the all-0xFF PersistentAction) and overwrites them only on success. The setters
 * and resets read no reply bytes, so their result reports only whether the exchange succeeded.
 */
#include "Feature1C00PersistentRemappableAction.h"

namespace devio {

DEVIO_FEATURE(1C00, Feature1C00PersistentRemappableAction)

bool Feature1C00PersistentRemappableAction::exchange(int fn, const std::vector<Byte>& params, std::vector<Byte>& reply,
                                                     std::size_t min)
{
    // The error is set only here; the length check is left to need.
    if (!sendFeatureCommand(fn, params, reply, NoCache)) {
        setError(ErrGeneric);
        return false;
    }
    return need(reply, min);
}

bool Feature1C00PersistentRemappableAction::getFeatureInfo(unsigned int& info)
{
    info = 0;
    std::vector<Byte> reply;
    if (!exchange(kGetFeatureInfo, {}, reply, 2))
        return false;
    info = be16(reply, 0);
    return true;
}

bool Feature1C00PersistentRemappableAction::getCount(int& first, int& second)
{
    // -1 marks both counts as unread when the request fails.
    first = -1;
    second = -1;
    std::vector<Byte> reply;
    if (!exchange(kGetCount, {}, reply, 2))
        return false;
    first = reply[0];
    second = reply[1];
    return true;
}

bool Feature1C00PersistentRemappableAction::getCidInfo(Byte first, Byte second, unsigned int& controlId)
{
    controlId = 0xFFFFFFFF;
    std::vector<Byte> reply;
    if (!exchange(kGetCidInfo, {first, second}, reply, 2))
        return false;
    controlId = be16(reply, 0);
    return true;
}

bool Feature1C00PersistentRemappableAction::getPersistentAction(unsigned int controlId, Byte byte,
                                                                PersistentAction& action)
{
    action = PersistentAction{};
    std::vector<Byte> params, reply;
    // Only the low 16 bits of the id are sent; 0x10050 goes out as 0x0050.
    put16(params, controlId & 0xFFFF);
    params.push_back(byte);
    // Eight reply bytes are required, one for each byte that PersistentAction reads below.
    if (!exchange(kGetPersistentAction, params, reply, 8))
        return false;
    action.first = be16(reply, 0);
    action.second = reply[2];
    action.third = reply[3];
    action.fourth = be16(reply, 4);
    action.fifth[0] = reply[6];
    action.fifth[1] = reply[7];
    return true;
}

bool Feature1C00PersistentRemappableAction::setPersistentAction(unsigned int controlId, Byte second, Byte third,
                                                                unsigned int value, Byte fifth)
{
    std::vector<Byte> params, reply;
    put16(params, controlId & 0xFFFF);
    params.push_back(second);
    params.push_back(third);
    // The value is cut to 16 bits as well; 0x12345 is sent as 0x2345. With this value, the request
    // is seven bytes in all.
    put16(params, value & 0xFFFF);
    params.push_back(fifth);
    // 0 is given as the minimum reply length because no reply byte is read.
    return exchange(kSetPersistentAction, params, reply, 0);
}

bool Feature1C00PersistentRemappableAction::resetPersistentAction(unsigned int controlId, Byte byte)
{
    std::vector<Byte> params, reply;
    put16(params, controlId & 0xFFFF);
    params.push_back(byte);
    return exchange(kResetPersistentAction, params, reply, 0);
}

bool Feature1C00PersistentRemappableAction::resetToFactorySettings(Byte byte)
{
    std::vector<Byte> reply;
    return exchange(kResetToFactorySettings, {byte}, reply, 0);
}

}  // namespace devio
