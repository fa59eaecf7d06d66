#include "platform/sha256.h"

#include <cstdio>
#include <limits>
#include <stdexcept>
#include <windows.h>

#include <bcrypt.h>

namespace orlo::platform {
namespace {

// CNG fails only when the system itself is broken; a digest of zeros would pass for a real
// one, so the caller gets an exception instead.
[[noreturn]] void fail(const char *what, NTSTATUS status) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
    throw std::runtime_error(std::string("SHA-256 ") + what + " failed with status " + code);
}

class HashHandle {
  public:
    HashHandle() {
        const NTSTATUS status = BCryptCreateHash(algorithm(), &m_handle, nullptr, 0, nullptr, 0, 0);
        if (!BCRYPT_SUCCESS(status)) {
            fail("set-up", status);
        }
    }
    HashHandle(const HashHandle &) = delete;
    HashHandle &operator=(const HashHandle &) = delete;
    ~HashHandle() { BCryptDestroyHash(m_handle); }
    BCRYPT_HASH_HANDLE get() const { return m_handle; }

  private:
    // Opening the provider is the expensive part; one handle serves every thread.
    static BCRYPT_ALG_HANDLE algorithm() {
        static const BCRYPT_ALG_HANDLE handle = [] {
            BCRYPT_ALG_HANDLE opened = nullptr;
            const NTSTATUS status =
                BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
            if (!BCRYPT_SUCCESS(status)) {
                fail("provider", status);
            }
            return opened;
        }();
        return handle;
    }

    BCRYPT_HASH_HANDLE m_handle = nullptr;
};

} // namespace

Sha256Digest sha256(std::string_view bytes) {
    HashHandle hash;
    // The length parameter is 32 bits wide, so larger inputs go in pieces.
    constexpr std::size_t max_piece = std::numeric_limits<ULONG>::max();
    while (!bytes.empty()) {
        const std::size_t piece = bytes.size() < max_piece ? bytes.size() : max_piece;
        // BCryptHashData only reads its input, though its parameter is not const.
        auto *data = reinterpret_cast<PUCHAR>(const_cast<char *>(bytes.data()));
        const NTSTATUS status = BCryptHashData(hash.get(), data, static_cast<ULONG>(piece), 0);
        if (!BCRYPT_SUCCESS(status)) {
            fail("update", status);
        }
        bytes.remove_prefix(piece);
    }
    Sha256Digest digest{};
    const NTSTATUS status =
        BCryptFinishHash(hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0);
    if (!BCRYPT_SUCCESS(status)) {
        fail("finish", status);
    }
    return digest;
}

} // namespace orlo::platform
