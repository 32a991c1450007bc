/*
 * Wraps each onboard-profiles function in request(), which sends it without caching. On a failure
 * it logs under the method's name, and when the reply is shorter than the method needs it sets
 * CommandResponseTooShort. Getters decode fixed reply offsets. Profiles, sectors, addresses and
 * counts go out as 16-bit big-endian fields. BeginWrite, WriteData and EndWrite share no state
 * here, so the order of those calls rests with the caller. Device events arrive through
 * onFeatureReport and are passed on to Report listeners.
 */
#include "Feature8100OnboardProfiles.h"

#include <functional>

#include "ErrorCode.h"
#include "xlog.h"

namespace devio {

namespace {}  // namespace

DEVIO_FEATURE(8100, Feature8100OnboardProfiles)

bool Feature8100OnboardProfiles::request(int fn, const char* name, const std::vector<Byte>& params,
                                         std::vector<Byte>& reply, std::size_t needed)
{
    // When the send fails, no error is set here, only a trace naming the function.
    if (!sendFeatureCommand(fn, params, reply, NoCache)) {
        xTrace2a(kTag, 3, name, "Feature8100OnboardProfiles::%s failed", name);
        return false;
    }
    // A `needed` of 0 means any reply length is accepted, so only a failed send can fail those
    // commands.
    if (reply.size() < needed) {
        xTrace2a(kTag, 3, name, "Feature8100OnboardProfiles::%s returned too few bytes (%zu)", name, reply.size());
        setError(CommandResponseTooShort);
        return false;
    }
    return true;
}

bool Feature8100OnboardProfiles::GetOnboardProfilesInfo(OnboardProfilesInfo& info)
{
    std::vector<Byte> r;
    if (!request(kGetOnboardProfilesInfo, "GetOnboardProfilesInfo", {}, r, 10))
        return false;
    info.memoryModel = r[0];
    info.profileFormat = r[1];
    info.macroFormat = r[2];
    info.profileCount = r[3];
    info.profileCountOob = r[4];
    info.buttonCount = r[5];
    info.sectorCount = r[6];
    info.sectorSize = be16(r, 7);
    // Both flags need their two-bit field to be exactly binary 10. For example, byte 9 = 0x0A sets
    // both flags, while 0x03 or 0x0F sets neither.
    info.mechanicalLayoutFlag = (r[9] & 0x03) == 0x02;
    info.variousInfoFlag = (r[9] & 0x0C) == 0x08;
    return true;
}

bool Feature8100OnboardProfiles::SetOnboardMode(bool onboard)
{
    std::vector<Byte> r;
    // Onboard mode is requested with 1 and host mode with 2, never 0.
    return request(kSetOnboardMode, "SetOnboardMode", {Byte(onboard ? 1 : 2)}, r, 0);
}

bool Feature8100OnboardProfiles::IsOnboardMode(bool& onboard)
{
    std::vector<Byte> r;
    if (!request(kIsOnboardMode, "IsOnboardMode", {}, r, 1))
        return false;
    // Any reply value other than 1, including 2, reads as not onboard.
    onboard = r[0] == 1;
    return true;
}

bool Feature8100OnboardProfiles::SetActiveProfile(ProfileId profile)
{
    std::vector<Byte> params, r;
    // Only the low 16 bits are sent, so profile 0x10002 goes out as 0x0002.
    put16(params, int(profile & 0xFFFF));
    return request(kSetActiveProfile, "SetActiveProfile", params, r, 0);
}

bool Feature8100OnboardProfiles::GetActiveProfile(ProfileId& profile)
{
    std::vector<Byte> r;
    if (!request(kGetActiveProfile, "GetActiveProfile", {}, r, 2))
        return false;
    // Only two bytes are read, so the upper 16 bits of the returned ProfileId are always zero.
    profile = be16(r, 0);
    xTrace2a(kTag, 3, __PRETTY_FUNCTION__, "Feature8100OnboardProfiles::GetActiveProfile returned 0x%x",
             unsigned(profile));
    return true;
}

bool Feature8100OnboardProfiles::ReadData(int sector, int address, std::vector<Byte>& data)
{
    std::vector<Byte> params, r;
    put16(params, sector);
    put16(params, address);
    if (!sendFeatureCommand(kReadData, params, r, NoCache)) {
        xTrace2a(kTag, 3, __PRETTY_FUNCTION__, "Feature8100OnboardProfiles::ReadData failed");
        return false;
    }
    // ReadData checks the length itself rather than through request(), requiring 16 bytes, and it
    // logs successful reads too.
    if (r.size() < 16) {
        xTrace2a(kTag, 3, __PRETTY_FUNCTION__, "Feature8100OnboardProfiles::ReadData returned too few bytes (%d)",
                 int(r.size()));
        setError(CommandResponseTooShort);
        return false;
    }
    xTrace2a(kTag, 3, __PRETTY_FUNCTION__,
             "Feature8100OnboardProfiles::ReadData read %d bytes from sector %d sectorAddr %d", int(r.size()), sector,
             address);
    // `data` is replaced only on success. It receives the whole reply, which may be longer than 16
    // bytes.
    data = std::move(r);
    return true;
}

bool Feature8100OnboardProfiles::BeginWrite(int sector, int address, int count)
{
    std::vector<Byte> params, r;
    put16(params, sector);
    put16(params, address);
    put16(params, count);
    return request(kBeginWrite, "BeginWrite", params, r, 0);
}

bool Feature8100OnboardProfiles::WriteData(const std::vector<Byte>& data, int& result)
{
    // Empty or oversized data is rejected before anything is sent.
    if (data.empty() || data.size() > 16) {
        xTrace2a(kTag, 3, __PRETTY_FUNCTION__, "Feature8100OnboardProfiles::WriteData invalid parameter");
        setError(ErrInvalidArgument);
        return false;
    }
    std::vector<Byte> params(data);
    // Short data is padded with zeros, so 5 bytes are followed by 11 zeros.
    params.resize(16, 0);
    std::vector<Byte> r;
    if (!request(kWriteData, "WriteData", params, r, 2))
        return false;
    // The result is reply bytes 0-1, read big-endian.
    result = int(be16(r, 0));
    return true;
}

bool Feature8100OnboardProfiles::EndWrite()
{
    std::vector<Byte> r;
    return request(kEndWrite, "EndWrite", {}, r, 0);
}

bool Feature8100OnboardProfiles::ExecuteMacro(int first, int second)
{
    std::vector<Byte> params, r;
    put16(params, first);
    put16(params, second);
    return request(kExecuteMacro, "ExecuteMacro", params, r, 0);
}

bool Feature8100OnboardProfiles::GetCRC(int sector, std::vector<Byte>& crc)
{
    std::vector<Byte> params, r;
    put16(params, sector);
    // No minimum length is required here, so `crc` can come back empty; it receives the whole
    // reply.
    if (!request(kGetCRC, "GetCRC", params, r, 0))
        return false;
    crc = std::move(r);
    return true;
}

bool Feature8100OnboardProfiles::GetActiveProfileResolution(int& resolution)
{
    std::vector<Byte> r;
    if (!request(kGetActiveProfileResolution, "GetActiveProfileResolution", {}, r, 1))
        return false;
    // The resolution is a single reply byte, 0 to 255.
    resolution = r[0];
    return true;
}

bool Feature8100OnboardProfiles::SetActiveProfileResolution(int resolution)
{
    std::vector<Byte> r;
    // Only the low 8 bits are sent, so a resolution of 300 goes out as 44.
    return request(kSetActiveProfileResolution, "SetActiveProfileResolution", {Byte(resolution & 0xFF)}, r, 0);
}

void Feature8100OnboardProfiles::onFeatureReport(int event, const std::vector<Byte>& data)
{
    using Self = Producer<IFeature8100OnboardProfiles::Report>;
    // An empty event is ignored for every event number.
    if (data.empty())
        return;
    // Event 0 needs two bytes, and a shorter event 0 is dropped. Event 1 needs one byte, already
    // guaranteed by the empty check. Other event numbers are ignored.
    if (event == 0 && data.size() >= 2) {
        const ProfileId profile = be16(data, 0);
        // std::bind fixes the decoded profile as the argument, leaving only the Report pointer
        // open for produce to supply.
        Self::produce(std::bind(&Report::onProfileActivated, std::placeholders::_1, profile),
                      "Feature8100OnboardProfiles::Report::onProfileActivated");
    } else if (event == 1) {
        const int step = data[0];
        Self::produce(std::bind(&Report::onActiveProfileResolutionChanged, std::placeholders::_1, step),
                      "Feature8100OnboardProfiles::Report::onActiveProfileResolutionChanged");
    }
}

}  // namespace devio
