// The signature file of a receiver update: read from disk as the update worker
// reads firmware files (whole, non-empty, within the size cap), then checked
// by every HID engine beside a sound image, and cut into the lines the
// bootloader takes: 16 bytes each from address 0 up to 256, each the file's
// own bytes at its address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "CDFUPureHid.h"
#include "DFUConfiguration.h"
#include "DFUFactory.h"
#include "FSRepository.h"
#include "FuzzSupport.h"

namespace {

constexpr std::uint32_t kEngines[] = {DFU_CAP_PURE_HID, DFU_CAP_WENDLE_HID, DFU_CAP_MINTRA_BRASSEL};
// A sound image: two 16-byte lines at 0 and 16, then the end record.
constexpr char kImage[] =
    ":10000000000102030405060708090A0B0C0D0E0F78\r\n"
    ":10001000101112131415161718191A1B1C1D1E1F68\r\n"
    ":00000001FF\r\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrepareProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const std::uint32_t engine = fuzz::Pick(in, kEngines);
    const std::string text = in.ConsumeRemainingBytesAsString();

    SFirmware signature;
    const std::string path = fuzz::WriteFile("signature.bin", text);
    signature.fileName = path;
    FSRepository repository(fuzz::PrivateFolder().c_str());
    const DJ_STATUS read = repository.GetFirmware(&signature);
    if ((read == DJ_SUCCESS) != !text.empty() ||
        (read == DJ_SUCCESS &&
         (signature.size != text.size() || std::memcmp(signature.data.get(), text.data(), text.size()) != 0)))
        std::abort();  // the file was not read as it is

    SFirmware firmware;
    firmware.size = sizeof kImage - 1;
    firmware.data = std::make_unique<std::uint8_t[]>(firmware.size);
    std::memcpy(firmware.data.get(), kImage, firmware.size);

    std::unique_ptr<DFUProtocol> protocol = DFUFactory::MakeProtocol(engine, nullptr, 1);
    auto* hid = dynamic_cast<CDFUPureHid*>(protocol.get());
    if (hid == nullptr)
        std::abort();
    ReceiverImage image;
    image.firmware = firmware;
    image.signature = signature;
    const DJ_STATUS checked = ParseReceiverImage(image, hid->LineRules());
    DataLines lines;
    const DJ_STATUS cut = hid->FilterSignedHexData(signature.data.get(), signature.size, lines);
    const std::size_t expected = std::min<std::size_t>(signature.size / 16, 17);
    if ((checked == DJ_SUCCESS) != (expected > 0) || (cut == DJ_SUCCESS) != (expected > 0) || lines.size() != expected)
        std::abort();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].count != 16 || lines[i].address != i * 16 ||
            std::memcmp(lines[i].data, signature.data.get() + i * 16, 16) != 0)
            std::abort();
    return 0;
}
