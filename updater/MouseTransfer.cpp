/*
 * Loads the mouse's two firmware images, main and radio, from a forced folder or from the bundle,
 * and records why any file could not be used. It then serves an image as 16-byte packets and turns
 * each status the mouse sends back into the controller's next step. PrepareWriters must run before
 * any extraction, because ExtractFirmware fills only writers that already exist. BeginFile selects
 * the image being sent. NextPacket, PacketAccepted and Status then move its offset and the attempt
 * flags together. The static Answer functions run on the request thread and touch no member state.
 */
#include "MouseTransfer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "AppText.h"
#include "Feature0000Root.h"
#include "platform/Foundation/NSBundle.h"
#include "platform/io/Files.h"

namespace {

// Every packet is exactly this many bytes, and offsets and byte counts advance by it.
constexpr std::uint32_t kPacketSize = 16;
// An image file larger than this is not a mouse image.
constexpr std::size_t kMaxImageSize = std::size_t{16} << 20;

struct ImageFile {
    DFUMouseFileType type;
    const char* resource;  // in the bundle's resource folder
    const char* pattern;   // in the -forcedir= folder
};
// The leading slash of each pattern is appended straight to the folder; ForcedFolderUsable skips
// it with pattern + 1 when it names a missing file.
constexpr ImageFile kImages[] = {
    {DFU_FILE_MAIN, "firmware/MPM01_B0023.dfu", "/MPM*.dfu"},
    {DFU_FILE_RADIO, "firmware/RQI0104_B0019_gaming_cc2543.dfu", "/RQI*.dfu"},
};

}  // namespace

MouseTransfer::MouseTransfer(bool acceptTestImages) : acceptTestImages_(acceptTestImages) {}

// --- loading ----------------------------------------------------------------------

void MouseTransfer::PrepareWriters()
{
    writers.clear();
    // This adds 4096 to totalBytes beyond any image, and no packet ever sends that share, so
    // SetFailPoint does not use totalBytes. Nothing here resets totalBytes or totalPackets.
    totalBytes += 4096;
    writers[DFU_FILE_MAIN] = std::make_shared<DFUWriter>();
    writers[DFU_FILE_RADIO] = std::make_shared<DFUWriter>();
}

namespace {

// The file name of the image of this update (the bundle's).
std::string ImageName(const ImageFile& image) { return FileName(image.resource); }

}  // namespace

void MouseTransfer::extractResourcesFromDir(const std::string& folder)
{
    // One image per file type: the only match, or the image of this update
    // among several.
    for (const auto& image : kImages) {
        // EscapeGlob stops glob characters in the folder's own name from acting as wildcards.
        const std::vector<std::string> candidates = FindFiles(EscapeGlob(folder) + image.pattern);
        const std::string path = PickImage(candidates, ImageName(image));
        // A path is picked, or no file matched (the pattern is recorded as tried), or several
        // matched and none has the bundle image's name.
        if (!path.empty())
            ExtractFirmware(path, image.type);
        else if (candidates.empty())
            problems_.tried.push_back(folder + image.pattern);
        else
            problems_.several.push_back({folder, candidates, ImageName(image)});
    }
}

bool MouseTransfer::ForcedFolderUsable(const std::string& folder, bool needImages, bool needReceiverImage,
                                       std::string& why)
{
    // The error_code overloads return false or an end iterator instead of throwing, so a folder
    // that cannot be read shows up as a problem.
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        why = LoadText("IDS_FORCEDIR_NOT_FOUND") + " " + folder;
        return false;
    }
    std::vector<std::string> needed;
    std::string several;
    std::string path;
    if (needImages)
        for (const auto& image : kImages) {
            const std::vector<std::string> candidates = FindFiles(EscapeGlob(folder) + image.pattern);
            if (candidates.empty())
                needed.push_back(image.pattern + 1);
            else if (PickImage(candidates, ImageName(image)).empty())
                several += (several.empty() ? "" : "\n") + SeveralImagesText({folder, candidates, ImageName(image)});
        }
    if (needReceiverImage && !FindFirstFile(EscapeGlob(folder) + "/*.hex", path))
        needed.push_back("*.hex");
    if (needed.empty() && several.empty())
        return true;
    // When only the several-images texts apply, they are the whole reason. When images are also
    // missing, they are appended after the list of what was needed and what was found.
    why = several;
    if (needed.empty())
        return false;
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        found.push_back(entry.path().filename().string());
    // Sorted so the listing does not depend on the order the directory returns.
    std::sort(found.begin(), found.end());
    why = LoadText("IDS_FORCEDIR_INCOMPLETE") + " " + folder + "\n" + LoadText("IDS_FORCEDIR_NEEDED") + " " +
          NameSome(needed) + "\n" + LoadText("IDS_FORCEDIR_FOUND") + " " +
          (found.empty() ? LoadText("IDS_FORCEDIR_NOTHING") : NameSome(found)) + (why.empty() ? "" : "\n" + why);
    return false;
}

void MouseTransfer::ExtractAllFirmwareFiles()
{
    const std::string resources = NSBundle::mainBundle().resourcePath();
    for (const auto& image : kImages) {
        auto writer = writers[image.type];
        // Only writers still at size 0 are filled, so an image already loaded is never replaced by
        // the bundle's copy. operator[] inserts a null entry for a missing type, which this check
        // then skips.
        if (writer && writer->size == 0)
            ExtractFirmware(resources + "/" + image.resource, image.type);
    }
}

bool MouseTransfer::ExtractFirmware(const std::string& path, DFUMouseFileType type)
{
    auto found = writers.find(type);
    // PrepareWriters must have created the writer; without one the file is not even read.
    if (found == writers.end() || !found->second)
        return false;
    std::vector<std::uint8_t> data;
    std::uint32_t size = 0;
    if (!extractResource(path, data, size))
        return false;
    auto& writer = *found->second;
    writer.path = path;
    writer.data = std::move(data);
    writer.size = size;
    // The count rounds up: 40 bytes gives 3 packets. packet(), however, never sends the 8-byte
    // tail.
    writer.packets = size / kPacketSize + (size % kPacketSize ? 1 : 0);
    writer.offset = 0;
    // The totals only grow, and each loaded image adds its size and packet count.
    totalBytes += writer.size;
    totalPackets += writer.packets;
    return true;
}

bool MouseTransfer::extractResource(const std::string& path, std::vector<std::uint8_t>& data, std::uint32_t& size)
{
    // A file that is there but cannot be used is named with the reason.
    std::vector<std::uint8_t> bytes;
    const char* unusable = nullptr;
    // Missing files go to tried, other read failures and too-short files go to unusable under a
    // text key, and test images go to refused. Each failure returns false with data left
    // untouched.
    switch (extractResourceFromFile(path, bytes)) {
        case platform::io::ReadStatus::Ok:
            // Not even one packet: nothing of it could be sent.
            if (bytes.empty())
                unusable = "IDS_IMAGE_EMPTY";
            else if (bytes.size() < kPacketSize)
                unusable = "IDS_IMAGE_TOO_SHORT";
            break;
        case platform::io::ReadStatus::Missing:
            problems_.tried.push_back(path);
            return false;
        case platform::io::ReadStatus::NotRegular:
            unusable = "IDS_IMAGE_NOT_A_FILE";
            break;
        case platform::io::ReadStatus::TooLarge:
            unusable = "IDS_IMAGE_TOO_LARGE";
            break;
        case platform::io::ReadStatus::Failed:
            unusable = "IDS_IMAGE_UNREADABLE";
            break;
    }
    if (unusable) {
        problems_.unusable.emplace_back(unusable, path);
        return false;
    }
    // A test image never reaches a real mouse.
    if (!acceptTestImages_ && IsTestImage(bytes)) {
        problems_.refused.push_back(path);
        return false;
    }
    // The size goes into 32 bits. The read was bounded by kMaxImageSize, which is 16 MiB.
    size = static_cast<std::uint32_t>(bytes.size());
    data = std::move(bytes);
    return true;
}

bool MouseTransfer::IsTestImage(const std::vector<std::uint8_t>& bytes)
{
    return bytes.size() >= sizeof kTestFirmwareMarker &&
           std::memcmp(bytes.data(), kTestFirmwareMarker, sizeof kTestFirmwareMarker) == 0;
}

platform::io::ReadStatus MouseTransfer::extractResourceFromFile(const std::string& path,
                                                                std::vector<std::uint8_t>& data)
{
    // Only regular files of a plausible size are read whole: the type and
    // the size are looked at before anything is read.
    std::string text;
    const auto status = platform::io::ReadRegularFile(path, kMaxImageSize, text);
    // The buffer is copied whatever the status; callers use it only after Ok.
    data.assign(text.begin(), text.end());
    return status;
}

bool MouseTransfer::ImagesLoaded() const
{
    if (FirmwareDataNotFound())
        return false;
    // Both the main and the radio writer must hold a non-empty image.
    for (auto type : {DFU_FILE_MAIN, DFU_FILE_RADIO}) {
        const auto found = writers.find(type);
        if (found == writers.end() || !found->second || found->second->size == 0)
            return false;
    }
    return true;
}

// --- the transfer ---------------------------------------------------------------------

std::vector<devio::Byte> MouseTransfer::packet(unsigned n) const
{
    // Only whole packets: a remainder shorter than 16 bytes is never sent.
    if (writers.empty() || totalPackets == 0 || !currentWriter)
        return {};
    // The sum is computed in 64 bits so offset plus 16 cannot wrap. With a size of 40, offsets 0
    // and 16 give packets, but at offset 32 the sum of 48 exceeds 40 and nothing is returned. n
    // only bounds the request; the bytes come from the writer's offset.
    if (std::uint64_t(currentWriter->offset) + kPacketSize > currentWriter->size || n > totalPackets)
        return {};
    const auto begin = currentWriter->data.begin() + currentWriter->offset;
    return std::vector<devio::Byte>(begin, begin + kPacketSize);
}

void MouseTransfer::BeginFile(DFUMouseFileType type)
{
    // Only the main image starts an attempt. The radio image follows within the same attempt and
    // keeps any refusal noted so far.
    if (type == DFU_FILE_MAIN) {
        // An attempt begins: what the mouse said of the images in the last one is over.
        refusal = 0;
        refusedType = DFU_FILE_NONE;
    }
    currentFileType = type;
    auto found = writers.find(type);
    // With no writer for the type, currentWriter is null and packet() returns nothing, so sending
    // stops at once.
    currentWriter = found == writers.end() ? nullptr : found->second;
    attemptRunning_ = true;
}

std::optional<MouseTransfer::Packet> MouseTransfer::NextPacket(unsigned packetNumber)
{
    Packet next;
    next.data = packet(packetNumber + 1);
    if (next.data.empty())
        return std::nullopt;
    // The first packet of an image is the one at offset 0; Send starts such a packet with DfuStart
    // instead of a numbered send.
    next.first = currentWriter->offset == 0;
    next.number = packetNumber;
    // Status acts only on this number: 0 after the first packet, otherwise one past the number
    // handed in.
    lastSentPacket = next.first ? 0 : packetNumber + 1;
    lastStatusHandled = false;
    return next;
}

bool MouseTransfer::FaultDue()
{
    // The bytes sent, not the bar (which moves every 10th packet): the last
    // packet of the radio image reaches every fail point.
    if (bytesSent + kPacketSize < mouseFailPoint)
        return false;
    faultInjected = true;
    return true;
}

bool MouseTransfer::PacketAccepted()
{
    currentWriter->offset += kPacketSize;
    bytesSent += kPacketSize;
    // True on every 10th accepted packet, which is when the caller moves the progress bar.
    if (++acceptedPackets < 10)
        return false;
    acceptedPackets = 0;
    return true;
}

MouseTransfer::Step MouseTransfer::Status(unsigned packetNumber, const std::vector<devio::Byte>& reply)
{
    // A repeated or late status (the reply and the device's own event) is
    // not acted on twice.
    if (reply.size() < 5 || !attemptRunning_ || packetNumber != lastSentPacket || lastStatusHandled)
        return Step::None;
    const devio::DfuStatus status = reply[4];
    // lastStatusHandled stays false here, so a later status for the same packet is still taken.
    if (status == 3)
        return Step::None;  // busy: the next status event continues
    lastStatusHandled = true;
    // After an injected fault, packetAnswered has already chosen the retry, and this status must
    // not send on.
    if (status == 1 && faultInjected)
        return Step::None;
    if (status == 1 && !packet(packetNumber + 1).empty())
        return Step::NextPacket;
    // Finishing the main image keeps the attempt running while the controller moves on to the
    // radio image.
    if (status == 2 && currentFileType != DFU_FILE_RADIO)
        return Step::NextImage;
    // The attempt ends here. Status 1 with no packet left gives ImageShort, status 2 on the radio
    // image gives ImagesDone, and any other status is noted as a refusal and gives Retry.
    attemptRunning_ = false;
    if (status == 1)
        return Step::ImageShort;  // the mouse waits for more than the file holds
    if (status != 2)
        NoteRefusal(status);
    return status == 2 ? Step::ImagesDone : Step::Retry;
}

bool MouseTransfer::RetryDfu()
{
    faultInjected = false;
    attemptRunning_ = false;
    ++mouseAttempts;
    currentFileType = DFU_FILE_NONE;
    // Offsets go back to 0, but bytesSent is kept.
    for (auto type : {DFU_FILE_MAIN, DFU_FILE_RADIO})
        if (auto found = writers.find(type); found != writers.end() && found->second)
            found->second->offset = 0;
    // Returns true while attempts remain; on false the caller reports the fault and ends the run.
    return mouseAttempts < kAttempts;
}

void MouseTransfer::ResetDfuProgress()
{
    for (auto& [type, writer] : writers)
        if (writer)
            writer->offset = 0;
    bytesSent = 0;
    currentFileType = DFU_FILE_NONE;
    attemptRunning_ = false;
}

void MouseTransfer::SetFailPoint(unsigned percent)
{
    // Not totalBytes: its restore share is never sent, and a point within it
    // would let the attempt pass without the failure asked for.
    std::uint64_t sent = 0;
    for (const auto& [type, writer] : writers)
        if (writer)
            sent += writer->size / kPacketSize * kPacketSize;
    mouseFailPoint = static_cast<std::uint32_t>(percent * sent / 100);
}

void MouseTransfer::NoteRefusal(devio::DfuStatus status)
{
    refusal = status;
    refusedType = currentFileType;
}

std::string MouseTransfer::ImageFaultPath(bool cutShort) const
{
    // A short image is the one being sent; a refusal names the image that was current when it was
    // noted, and only if a nonzero refusal is held.
    const DFUMouseFileType type = cutShort ? currentFileType : refusedType;
    const auto found = writers.find(type);
    if ((!cutShort && !refusal) || found == writers.end() || !found->second)
        return {};
    return found->second->path;
}

std::string MouseTransfer::ImageFault(bool cutShort) const
{
    const std::string path = ImageFaultPath(cutShort);
    if (path.empty())
        return {};
    // A FileProblems is built only so the refusal or cut-short text is worded by reason(), as for
    // other unusable files.
    FileProblems problem;
    if (cutShort) {
        problem.unusable.emplace_back("IDS_IMAGE_CUT_SHORT", path);
    } else {
        char status[8];
        std::snprintf(status, sizeof status, "0x%02X", unsigned(refusal));
        problem.unusable.emplace_back("IDS_IMAGE_REFUSED", path + " (status " + status + ")");
    }
    return problem.reason();
}

// --- the request thread's steps -------------------------------------------------------

MouseTransfer::Answer MouseTransfer::EnterBootloader(devio::IFeature00c2DFUControl& control)
{
    // The error is cleared first, so failure holds only this request's error, and 0 when it
    // succeeded.
    devio::clearError();
    Answer answer;
    answer.ok = control.startDFU(true, 0);
    answer.failure = answer.ok ? 0 : devio::errcode;
    return answer;
}

MouseTransfer::Answer MouseTransfer::Send(devio::IFeature00d0DFU& feature, const Packet& packet)
{
    devio::clearError();
    Answer answer;
    if (packet.first) {
        devio::DfuStatus status = 0;
        std::vector<devio::Byte> reply;
        // A first packet fails if the call fails or if the returned status is an error. Only the
        // error status is kept in refused, for NoteRefusal.
        answer.ok = feature.DfuStart(packet.data, status, &reply) && !IsDfuError(status);
        if (IsDfuError(status))
            answer.refused = status;
    } else {
        answer.ok = feature.DFUSendPacket(packet.number, packet.data);
    }
    answer.failure = answer.ok ? 0 : devio::errcode;
    return answer;
}

MouseTransfer::Answer MouseTransfer::Restart(devio::IFeature00d0DFU& feature)
{
    devio::clearError();
    Answer answer;
    answer.ok = feature.Restart(0);
    answer.failure = answer.ok ? 0 : devio::errcode;
    return answer;
}

MouseTransfer::Answer MouseTransfer::Ping(devio::IDevice& mouse)
{
    devio::clearError();
    Answer answer;
    auto root = mouse.feature<devio::IFeature0000Root>();
    // A mouse without the root feature counts as not answering, and failure then holds whatever
    // error the lookup left.
    answer.ok = root && root->Ping(0x5A);
    answer.failure = answer.ok ? 0 : devio::errcode;
    return answer;
}
