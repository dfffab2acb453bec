// SHA-256 of the host side: BCrypt's primitives over the system's nettle library.
// Only the algorithm the program asks for is known.
#include "os.h"

#include <nettle/sha2.h>

#include <new>
#include <string_view>

namespace os {
namespace {

// Runs one SHA-256 computation per hash handle: creating sets up a nettle context on the heap,
// each data call feeds it, finishing writes the digest and locks the handle, and destroying frees
// it. The algorithm handle is just the address of g_sha256, which is compared and never read
// through.
constexpr NTSTATUS kSuccess = 0;

struct Algorithm {};
Algorithm g_sha256; // providers hold no state: every open gives the one

struct Hash {
    sha256_ctx context;
    bool finished = false;
};

} // namespace

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, const WCHAR* algorithmId,
                                     const WCHAR* implementation, ULONG flags) {
    if (algorithm == nullptr || algorithmId == nullptr || implementation != nullptr || flags != 0)
        return STATUS_INVALID_PARAMETER;
    if (std::u16string_view(algorithmId) != BCRYPT_SHA256_ALGORITHM)
        return STATUS_NOT_FOUND;
    *algorithm = &g_sha256;
    return kSuccess;
}

NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG) {
    return algorithm == &g_sha256 ? kSuccess : STATUS_INVALID_PARAMETER;
}

NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, UCHAR* object,
                          ULONG objectLength, UCHAR*, ULONG secretLength, ULONG flags) {
    // A secret is refused by its length, since the context below has no place for a key and would
    // yield a plain digest.
    if (algorithm != &g_sha256 || hash == nullptr || object != nullptr || objectLength != 0 ||
        secretLength != 0 || flags != 0)
        return STATUS_INVALID_PARAMETER;
    Hash* h = new (std::nothrow) Hash;
    if (h == nullptr)
        return STATUS_NO_MEMORY;
    sha256_init(&h->context);
    *hash = h;
    return kSuccess;
}

NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, const UCHAR* input, ULONG inputLength, ULONG) {
    Hash* h = static_cast<Hash*>(hash);
    if (h == nullptr || h->finished)
        return STATUS_INVALID_PARAMETER;
    sha256_update(&h->context, inputLength, input);
    return kSuccess;
}

// As BCrypt: a finished hash takes no more data.
NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, UCHAR* output, ULONG outputLength, ULONG) {
    Hash* h = static_cast<Hash*>(hash);
    if (h == nullptr || h->finished || output == nullptr || outputLength != SHA256_DIGEST_BYTES)
        return STATUS_INVALID_PARAMETER;
    // nettle resets the context once the digest is out, so without the flag set next, later data
    // would quietly start a new hash.
    sha256_digest(&h->context, SHA256_DIGEST_SIZE, output);
    h->finished = true;
    return kSuccess;
}

// Takes a hash in either state, finished or not. The handle is the pointer itself, so it must not
// be used again afterwards.
NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash) {
    if (hash == nullptr)
        return STATUS_INVALID_PARAMETER;
    delete static_cast<Hash*>(hash);
    return kSuccess;
}

} // namespace os
