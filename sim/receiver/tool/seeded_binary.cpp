// Writes `size` pseudo-random bytes made from a seed: the binaries that objcopy
// turns into the receiver bootloader tests' Intel HEX images, and the signatures.
//   dfu-seeded-binary <seed> <size> <output file>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <seed> <size> <output file>\n", argv[0]);
        return 2;
    }
    std::mt19937 random(static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 0)));
    std::vector<unsigned char> bytes(std::strtoul(argv[2], nullptr, 0));
    for (auto& byte : bytes)
        byte = static_cast<unsigned char>(random());
    std::FILE* out = std::fopen(argv[3], "wb");
    if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fclose(out) != 0) {
        std::perror(argv[3]);
        return 1;
    }
    return 0;
}
