/*
 * Implements the shared helpers declared in FeatureSettings.h. get and readByte are built on
 * Feature::query. request and send are built on sendFeatureCommand, and claim on set_configured.
 * Each helper returns false on failure, tracing when given a site. An ErrorSaver is held while
 * each failure trace runs.
 */
#include "FeatureSettings.h"

namespace devio {
namespace settings {

bool get(Feature& feature, int fn, const std::vector<Byte>& params, std::vector<Byte>& reply, std::size_t min,
         Cached cached, const TraceSite* traceFailure)
{
    // A minimum of 0 is raised to 1, so any successful get leaves reply[0] in range for readByte.
    if (feature.query(fn, params, reply, min > 0 ? min : 1, cached))
        return true;
    if (traceFailure) {
        const ErrorSaver keep;
        std::size_t offset = 0, classLength = 0, nameLength = 0;
        // This finds the operation inside the full signature. The trace then prints nameLength
        // characters starting at offset.
        xlog_extract_class_func(traceFailure->function, offset, classLength, nameLength);
        xTrace2a(traceFailure->tag, 2, traceFailure->function, "%.*s failed", static_cast<int>(nameLength),
                 traceFailure->function + offset);
    }
    return false;
}

bool readByte(Feature& feature, int fn, const std::vector<Byte>& params, Byte& value, Cached cached)
{
    std::vector<Byte> reply;
    if (!get(feature, fn, params, reply, 1, cached))
        return false;
    value = reply[0];
    return true;
}

bool request(Feature& feature, const TraceSite& site, int level, const char* operation, int fn,
             const std::vector<Byte>& params, std::vector<Byte>& reply, std::size_t min, Cached cached)
{
    if (!feature.sendFeatureCommand(fn, params, reply, cached)) {
        const ErrorSaver keep;
        xTrace2a(site.tag, level, site.function, "%s::%s failed", site.tag, operation);
        return false;
    }
    // A min of 0 accepts any reply, including an empty one.
    if (reply.size() < min) {
        xTrace2a(site.tag, level, site.function, "%s::%s response too short", site.tag, operation);
        setError(CommandResponseTooShort);
        return false;
    }
    return true;
}

bool claim(Feature& feature, const TraceSite& site)
{
    if (feature.set_configured())
        return true;
    const ErrorSaver keep;
    xTrace2a(site.tag, 2, site.function, "set_configured failed");
    return false;
}

bool send(Feature& feature, const TraceSite& site, int fn, const std::vector<Byte>& params, std::size_t minReply)
{
    std::vector<Byte> reply;
    // Settings are always sent with NoCache, so every call reaches the device.
    if (!feature.sendFeatureCommand(fn, params, reply, NoCache)) {
        const ErrorSaver keep;
        xTrace2a(site.tag, 2, site.function, "sendFeatureCommand failed");
        return false;
    }
    // A minReply of 0 disables the length check.
    if (reply.size() < minReply) {
        xTrace2a(site.tag, 2, site.function, "sendFeatureCommand failed, CommandResponseTooShort");
        setError(CommandResponseTooShort);
        return false;
    }
    return true;
}

}  // namespace settings
}  // namespace devio
