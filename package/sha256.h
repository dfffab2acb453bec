// SHA-256 through the platform's own hashing (BCrypt on Windows), for pinning files by
// their content.
#pragma once

#include "platform/os.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

using Sha256Digest = std::array<uint8_t, os::SHA256_DIGEST_BYTES>;

// One digest, fed piece by piece. Any failure of the platform makes Finish fail.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Update(const uint8_t* data, size_t length);
    // The digest of everything given; once only. False when the platform failed.
    bool Finish(Sha256Digest* digest);

private:
    os::BCRYPT_ALG_HANDLE m_algorithm = nullptr;
    os::BCRYPT_HASH_HANDLE m_hash = nullptr;
    bool m_ok = false;
};

// The digest of a file's whole content, read through the platform while no one may
// write it; false when it cannot be opened or read whole.
bool Sha256OfFile(const char16_t* path, Sha256Digest* digest);

// 64 lower-case hex digits.
std::string DigestHex(const Sha256Digest& digest);
