/*
 * Hashes through BCrypt, piece by piece or over a whole file. The constructor, Update and Finish
 * share m_ok: after one step fails the later ones leave BCrypt alone and Finish returns false, so
 * callers need to check only that result. Sha256OfFile feeds one Sha256 from a fixed buffer.
 */
#include "sha256.h"

#include <algorithm>
#include <memory>
#include <new>

namespace {

// An NTSTATUS is negative for warnings and errors; zero and informational codes count as success.
bool Succeeded(os::NTSTATUS status) {
    return status >= 0;
}

} // namespace

Sha256::Sha256() {
    if (!Succeeded(os::BCryptOpenAlgorithmProvider(&m_algorithm, os::BCRYPT_SHA256_ALGORITHM,
                                                   nullptr, 0))) {
        m_algorithm = nullptr;
        return;
    }
    // With no object buffer given, BCrypt allocates the hash object itself.
    if (!Succeeded(os::BCryptCreateHash(m_algorithm, &m_hash, nullptr, 0, nullptr, 0, 0))) {
        m_hash = nullptr;
        return;
    }
    m_ok = true;
}

Sha256::~Sha256() {
    // The hash goes before the provider it was created from.
    if (m_hash != nullptr)
        os::BCryptDestroyHash(m_hash);
    if (m_algorithm != nullptr)
        os::BCryptCloseAlgorithmProvider(m_algorithm, 0);
}

void Sha256::Update(const uint8_t* data, size_t length) {
    // BCrypt takes 32-bit lengths.
    constexpr size_t kMost = size_t{1} << 30;
    // A length of 2.5 GiB goes in as 1, 1 and 0.5 GiB.
    while (m_ok && length > 0) {
        size_t n = std::min(length, kMost);
        m_ok = Succeeded(os::BCryptHashData(m_hash, data, static_cast<os::ULONG>(n), 0));
        data += n;
        length -= n;
    }
}

bool Sha256::Finish(Sha256Digest* digest) {
    m_ok =
        m_ok && Succeeded(os::BCryptFinishHash(m_hash, digest->data(), os::SHA256_DIGEST_BYTES, 0));
    bool ok = m_ok;
    m_ok = false; // a finished hash takes nothing more
    return ok;
}

namespace {

struct File {
    os::HANDLE h;
    ~File() {
        if (os::IsValidHandle(h))
            os::CloseHandle(h);
    }
};

} // namespace

bool Sha256OfFile(const char16_t* path, Sha256Digest* digest) {
    // Without write sharing the open fails while a writer has the file open.
    File file{os::CreateFileW(path, os::GENERIC_READ, os::FILE_SHARE_READ, nullptr,
                              os::OPEN_EXISTING, os::FILE_FLAG_SEQUENTIAL_SCAN, nullptr)};
    if (!os::IsValidHandle(file.h))
        return false;
    constexpr os::DWORD kPiece = 65536;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kPiece]);
    if (!buffer)
        return false;
    Sha256 hash;
    for (;;) {
        os::DWORD got = 0;
        if (!os::ReadFile(file.h, buffer.get(), kPiece, &got, nullptr))
            return false;
        // A successful read of zero bytes is the end of the file, so an empty file still gets a
        // digest.
        if (got == 0)
            break;
        hash.Update(buffer.get(), got);
    }
    return hash.Finish(digest);
}

std::string DigestHex(const Sha256Digest& digest) {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : digest) {
        text += kHex[b >> 4];
        text += kHex[b & 0xF];
    }
    return text;
}
