// Intel HEX images as the receiver's bootloader engines read them: the reader
// at any line length (pieces never longer, never empty, a refusal points into
// the text), every HID engine's check of a file (its lines in the widest
// window and their layout) and its reading inside a fuzzed address window,
// and images written from fuzzed records, which must read back exactly.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CDFUPureHid.h"
#include "DFUConfiguration.h"
#include "DFUFactory.h"
#include "FuzzSupport.h"
#include "IntelHex.h"

namespace {

constexpr std::uint32_t kEngines[] = {DFU_CAP_PURE_HID, DFU_CAP_WENDLE_HID, DFU_CAP_MINTRA_BRASSEL};

// One record: ":" count, address, type, data, checksum, in either case.
std::string record(std::uint8_t type, std::uint16_t address, const std::vector<std::uint8_t>& data, bool lower)
{
    std::string text = ":";
    char digits[3];
    std::uint8_t sum = 0;
    auto put = [&](std::uint8_t byte) {
        std::snprintf(digits, sizeof digits, lower ? "%02x" : "%02X", byte);
        text += digits;
        sum = static_cast<std::uint8_t>(sum + byte);
    };
    put(static_cast<std::uint8_t>(data.size()));
    put(static_cast<std::uint8_t>(address >> 8));
    put(static_cast<std::uint8_t>(address));
    put(type);
    for (std::uint8_t byte : data)
        put(byte);
    put(static_cast<std::uint8_t>(-sum));
    return text;
}

// An image written from the input reads back as the data records it holds.
void roundTrip(FuzzedDataProvider& in)
{
    static const char* const kBlanks[] = {"\r\n", "\n", " ", "\t", "", "\r\n\r\n"};
    const std::size_t capacity = in.ConsumeIntegralInRange<std::size_t>(1, 300);
    std::string text;
    std::vector<IntelHex::Piece> expected;
    std::uint32_t base = 0;
    while (in.remaining_bytes() > 0) {
        const int kind = in.ConsumeIntegralInRange(0, 5);
        const bool lower = in.ConsumeBool();
        const std::uint16_t address = in.ConsumeIntegral<std::uint16_t>();
        if (kind <= 2) {
            // Data inside the record's 64 KiB segment.
            const std::size_t room = 0x10000 - std::size_t(address);
            auto data = in.ConsumeBytes<std::uint8_t>(
                in.ConsumeIntegralInRange<std::size_t>(0, std::min<std::size_t>(room, 255)));
            text += record(0x00, address, data, lower);
            for (std::size_t done = 0; done < data.size(); done += capacity) {
                const std::size_t length = std::min(capacity, data.size() - done);
                expected.push_back({base + address + static_cast<std::uint32_t>(done),
                                    std::vector<std::uint8_t>(data.begin() + std::ptrdiff_t(done),
                                                              data.begin() + std::ptrdiff_t(done + length))});
            }
        } else if (kind <= 4) {
            // A segment (02) or linear (04) base address.
            const std::uint16_t value = in.ConsumeIntegral<std::uint16_t>();
            const std::uint8_t type = kind == 3 ? 0x02 : 0x04;
            text += record(type, 0, {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}, lower);
            base = type == 0x02 ? std::uint32_t(value) << 4 : std::uint32_t(value) << 16;
        } else {
            // A start address (03 or 05, always 4 bytes): no data.
            std::vector<std::uint8_t> start = in.ConsumeBytes<std::uint8_t>(4);
            start.resize(4);
            text += record(in.ConsumeBool() ? 0x03 : 0x05, address, start, lower);
        }
        text += fuzz::Pick(in, kBlanks);
    }
    text += record(0x01, 0, {}, false);
    std::vector<IntelHex::Piece> pieces;
    const IntelHex::Result result =
        IntelHex::Read(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), capacity, pieces);
    if (!result.ok || pieces.size() != expected.size())
        std::abort();
    for (std::size_t i = 0; i < pieces.size(); ++i)
        if (pieces[i].address != expected[i].address || pieces[i].data != expected[i].data)
            std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrepareProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const int mode = in.ConsumeIntegralInRange(0, 2);
    if (mode == 2) {
        roundTrip(in);
        return 0;
    }
    const std::size_t capacity = in.ConsumeIntegralInRange<std::size_t>(0, 64);
    const std::uint32_t engine = fuzz::Pick(in, kEngines);
    const std::uint16_t first = in.ConsumeIntegral<std::uint16_t>(), last = in.ConsumeIntegral<std::uint16_t>();
    const std::vector<std::uint8_t> text = in.ConsumeRemainingBytes<std::uint8_t>();
    if (mode == 0) {
        std::vector<IntelHex::Piece> pieces;
        const IntelHex::Result result = IntelHex::Read(text.data(), text.size(), capacity, pieces);
        if (!result.ok && (result.offset > text.size() || result.reason.empty()))
            std::abort();
        for (const IntelHex::Piece& piece : pieces)
            if (piece.data.empty() || piece.data.size() > std::max<std::size_t>(capacity, 1))
                std::abort();
        return 0;
    }
    // The file as an engine reads it: exactly its size, no terminating NUL.
    std::unique_ptr<DFUProtocol> protocol = DFUFactory::MakeProtocol(engine, nullptr, 1);
    auto* hid = dynamic_cast<CDFUPureHid*>(protocol.get());
    if (hid == nullptr)
        std::abort();
    SFirmware firmware;
    firmware.size = static_cast<std::uint32_t>(text.size());
    firmware.data = std::make_unique<std::uint8_t[]>(text.size());
    if (!text.empty())
        std::memcpy(firmware.data.get(), text.data(), text.size());
    ReceiverImage image;
    image.firmware = firmware;
    ParseReceiverImage(image, hid->LineRules());
    hid->SetAddressWindow(first, last, 0x200);
    DataLines lines;
    if (hid->FilterHexData(firmware.data.get(), firmware.size, lines) == DJ_SUCCESS) {
        for (const DataLine& line : lines)
            if (line.count == 0 || line.count > DataLine::kCapacity || line.address < first ||
                line.address + line.count - 1 > last)
                std::abort();
    }
    return 0;
}
