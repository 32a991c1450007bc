// Blowfish (16 rounds, P-array and S-boxes from the hexadecimal digits of pi)
// with ECB, CBC and 64-bit CFB modes. Blocks are read and written as two
// 32-bit halves, each big-endian. Misuse (key length, buffer size) throws
// std::runtime_error.
#pragma once

#include <cstddef>
#include <cstdint>

namespace blowfish {

struct Block {
    uint32_t L = 0;
    uint32_t R = 0;
};

inline bool operator==(const Block& a, const Block& b) { return a.L == b.L && a.R == b.R; }

// The keyed P-array and the four S-boxes.
struct Pad {
    uint32_t P[18];
    uint32_t S[4][256];
};

// Key of 1 to 56 bytes.
Pad generatePad(const void* key, size_t length);

namespace core {

Block encipherBlock(const Pad& pad, Block block);
Block decipherBlock(const Pad& pad, Block block);

Block readBlock(const uint8_t* bytes);
void writeBlock(const Block& block, uint8_t* bytes);

// Walks a buffer in 8-byte blocks; the size must be a multiple of 8.
class BlockIterator {
public:
    BlockIterator(const void* data, size_t size);
    bool done() const { return offset_ >= size_; }
    Block current() const { return readBlock(data_ + offset_); }
    size_t offset() const { return offset_; }
    void next() { offset_ += 8; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};

}  // namespace core

// `in` and `out` may be the same buffer. The chaining block (null: zero) is the
// initialisation vector on entry and holds the last ciphertext block on return.
void encrypt_ECB(const Pad& pad, const void* in, void* out, size_t size);
void decrypt_ECB(const Pad& pad, const void* in, void* out, size_t size);
void encrypt_CBC(const Pad& pad, const void* in, void* out, size_t size, Block* chaining);
void decrypt_CBC(const Pad& pad, const void* in, void* out, size_t size, Block* chaining);
void encrypt_CFB(const Pad& pad, const void* in, void* out, size_t size, Block* chaining);
void decrypt_CFB(const Pad& pad, const void* in, void* out, size_t size, Block* chaining);

}  // namespace blowfish
