// Blowfish-CBC decryption of a 1 MiB buffer: the receiver library's cipher
// against OpenSSL's on the same data, key and vector. Each runs 15 times for
// at least 0.2 s, the repetitions of both interleaved in a random order;
// prints both median rates and their ratio.
//
// Aim: at least OpenSSL's rate (a ratio of 1 or more).
#include "PackagingUtils.h"
#include "blowfish.h"

#include <benchmark/benchmark.h>

#include "../common/Summary.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#ifdef BENCH_WITH_OPENSSL
#include <openssl/evp.h>
#include <openssl/provider.h>
#endif

namespace {

// 1 << 20 = 1,048,576 bytes, a whole number of 8-byte Blowfish blocks, so neither cipher needs
// padding; turning OpenSSL's padding off relies on this.
constexpr size_t kSize = 1 << 20;
const uint8_t kIv[8] = {0x5e, 0xc0, 0xa1, 0xd3, 0x7b, 0x24, 0xf9, 0x68};

// The shared test vector: plaintext and its ciphertext from the library's own CBC encryption. Both
// benchmarks decrypt `cipher` and compare the result with `plain`.
struct Data {
    std::string key = CPackagingUtils::PackageKey();
    std::vector<uint8_t> plain = std::vector<uint8_t>(kSize);
    std::vector<uint8_t> cipher = std::vector<uint8_t>(kSize);

    Data()
    {
        // The fixed seed gives the same plaintext on every run. Each byte keeps the low 8 bits of
        // a 32-bit draw.
        std::mt19937 random(42);
        for (auto& byte : plain)
            byte = uint8_t(random());
        const auto pad = blowfish::generatePad(key.data(), key.size());
        // The chain block starts as the vector and is passed by pointer to the CBC call.
        blowfish::Block chain = blowfish::core::readBlock(kIv);
        blowfish::encrypt_CBC(pad, plain.data(), cipher.data(), kSize, &chain);
    }
};

const Data& TheData()
{
    // The function-local static is built on the first call. Each benchmark calls this before its
    // timed loop, so generating and encrypting the data is never timed.
    static const Data data;
    return data;
}

void BM_Library_BlowfishCbcDecrypt(benchmark::State& state)
{
    const Data& data = TheData();
    // The key schedule is built once, outside the loop, so only decryption is timed.
    const auto pad = blowfish::generatePad(data.key.data(), data.key.size());
    std::vector<uint8_t> out(kSize);
    for (auto _ : state) {
        // The chain is rebuilt from `kIv` on every pass, so each pass decrypts from the same
        // starting vector.
        blowfish::Block chain = blowfish::core::readBlock(kIv);
        blowfish::decrypt_CBC(pad, data.cipher.data(), out.data(), kSize, &chain);
        // These keep the compiler from dropping or reordering the writes into `out`.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Only the last pass's output is checked, after timing ends.
    if (out != data.plain)
        state.SkipWithError("library decryption gave wrong plaintext");
    // This yields the "bytes_per_second" counter that `Summarise` reads.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_Library_BlowfishCbcDecrypt)->Unit(benchmark::kMicrosecond)->MinTime(0.2)->Repetitions(15);

#ifdef BENCH_WITH_OPENSSL
void BM_OpenSSL_BlowfishCbcDecrypt(benchmark::State& state)
{
    const Data& data = TheData();
    // Blowfish sits in OpenSSL 3's legacy provider. Explicitly loading one provider stops the
    // default one from loading on its own, so it is loaded too.
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Blowfish keys vary in length, so the cipher is set first, then the key length, then the key.
    if (legacy == nullptr || cipher == nullptr || ctx == nullptr ||
        !EVP_DecryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr) ||
        !EVP_CIPHER_CTX_set_key_length(ctx, int(data.key.size())) ||
        !EVP_DecryptInit_ex2(ctx, nullptr, reinterpret_cast<const uint8_t*>(data.key.data()), kIv, nullptr)) {
        state.SkipWithError("Blowfish-CBC is not offered by this OpenSSL (legacy provider missing)");
    } else {
        // With padding off and 1 MiB of whole blocks, the update writes all the plaintext and no
        // final call is needed.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        std::vector<uint8_t> out(kSize);
        bool ok = true;
        for (auto _ : state) {
            int length = 0;
            // Reinitialising with only the vector resets the chain while keeping the key.
            ok = EVP_DecryptInit_ex2(ctx, nullptr, nullptr, kIv, nullptr) &&
                 EVP_DecryptUpdate(ctx, out.data(), &length, data.cipher.data(), int(kSize)) && length == int(kSize);
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
        if (!ok || out != data.plain)
            state.SkipWithError("OpenSSL decryption gave wrong plaintext");
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    if (base)
        OSSL_PROVIDER_unload(base);
    if (legacy)
        OSSL_PROVIDER_unload(legacy);
}
BENCHMARK(BM_OpenSSL_BlowfishCbcDecrypt)->Unit(benchmark::kMicrosecond)->MinTime(0.2)->Repetitions(15);
#endif

// The rates of both (medians when repeated) and their ratio.
void Summarise(const bench::SummaryReporter& reporter)
{
    double library = 0, openssl = 0;
    for (const auto& [name, run] : reporter.runs()) {
        // Dividing by 1024 × 1024 turns the median rate into MiB per second: 104,857,600 B/s
        // prints as 100.0.
        const double rate = reporter.counter(name, "bytes_per_second") / (1024.0 * 1024.0);
        std::printf("%-40s %10.1f MB/s\n", name.c_str(), rate);
        // Names are matched by substring, and "Library" is tested first.
        if (name.find("Library") != std::string::npos)
            library = rate;
        else if (name.find("OpenSSL") != std::string::npos)
            openssl = rate;
    }
    // A skipped or failed OpenSSL run has no summary run, so its rate stays 0 and no ratio is
    // printed.
    if (library > 0 && openssl > 0)
        std::printf("ratio library / OpenSSL: %.2f\n", library / openssl);
    else
        std::printf("ratio library / OpenSSL: not available (OpenSSL Blowfish-CBC skipped)\n");
}

}  // namespace

int main(int argc, char** argv)
{
    bench::SummaryReporter reporter;
    bench::RunAll(argc, argv, reporter);
    Summarise(reporter);
    return 0;
}
