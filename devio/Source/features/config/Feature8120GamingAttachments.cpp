/*
 * Reads and subscribes to gaming attachments. Both list queries go through readList, which sends
 * the function, clears the last error and parses the reply with parseForAttachments. Event 0
 * passes through the same parser before reaching Report listeners, so a malformed event still
 * notifies with an empty list.
 */
#include "Feature8120GamingAttachments.h"

#include "FeatureSettings.h"

namespace devio {

DEVIO_FEATURE(8120, Feature8120GamingAttachments)

bool Feature8120GamingAttachments::isValidAttachmentId(int id) { return id >= 1 && id <= 4; }

std::vector<IFeature8120GamingAttachments::AttachmentId> Feature8120GamingAttachments::parseForAttachments(
    const std::vector<Byte>& data)
{
    // Byte 0 is the count, and it must fit in the bytes after it. {2, 1, 3} is valid, while {3, 1,
    // 3} fails.
    if (data.empty() || data[0] > data.size() - 1) {
        setError(CommandResponseTooShort);
        return {};
    }
    std::vector<AttachmentId> ids;
    // Any bytes after the counted IDs are ignored.
    for (std::size_t i = 1; i <= data[0]; ++i) {
        if (!isValidAttachmentId(data[i])) {
            setError(ErrInvalidArgument);
            return {};
        }
        ids.push_back(static_cast<AttachmentId>(data[i]));
    }
    return ids;
}

std::vector<IFeature8120GamingAttachments::AttachmentId> Feature8120GamingAttachments::readList(int fn)
{
    std::vector<Byte> reply;
    if (!sendFeatureCommand(fn, {}, reply, NoCache))
        return {};
    // Clearing the error before parsing makes any error left afterwards come from the parse. A
    // failed send returns before this point, keeping the send's error.
    clearError();
    return parseForAttachments(reply);
}

std::vector<IFeature8120GamingAttachments::AttachmentId> Feature8120GamingAttachments::supportedAttachments()
{
    return readList(kSupportedAttachments);
}

std::vector<IFeature8120GamingAttachments::AttachmentId> Feature8120GamingAttachments::currentAttachments()
{
    return readList(kCurrentAttachments);
}

bool Feature8120GamingAttachments::subscribe(std::vector<AttachmentId>& ids)
{
    // The count byte goes first and the IDs follow. Any invalid ID returns before command() is
    // reached.
    std::vector<Byte> params{static_cast<Byte>(ids.size())};
    for (AttachmentId id : ids) {
        if (!isValidAttachmentId(id)) {
            setError(ErrInvalidArgument);
            return false;
        }
        params.push_back(static_cast<Byte>(id));
    }
    return command(kSubscribe, params);
}

// The input thread's last error holds 2 or 46 after a malformed event, which
// still produces its (empty) list.
void Feature8120GamingAttachments::onFeatureReport(int event, const std::vector<Byte>& data)
{
    if (event != 0 || data.empty())
        return;
    const std::vector<AttachmentId> ids = parseForAttachments(data);
    Producer<Report>::produce([ids](Report* s) { s->onAttachmentChanged(ids); },
                              "Feature8120GamingAttachments::Report::onAttachmentChanged");
}

}  // namespace devio
