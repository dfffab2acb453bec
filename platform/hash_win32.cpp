// SHA-256 on Windows itself: BCrypt's primitives.
#include "win32_types.h"

#include <bcrypt.h>

namespace os {

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, const WCHAR* algorithmId,
                                     const WCHAR* implementation, ULONG flags) {
    return ::BCryptOpenAlgorithmProvider(algorithm, win32::W(algorithmId), win32::W(implementation),
                                         flags);
}
NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags) {
    return ::BCryptCloseAlgorithmProvider(algorithm, flags);
}
NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, UCHAR* object,
                          ULONG objectLength, UCHAR* secret, ULONG secretLength, ULONG flags) {
    return ::BCryptCreateHash(algorithm, hash, object, objectLength, secret, secretLength, flags);
}
NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, const UCHAR* input, ULONG inputLength,
                        ULONG flags) {
    // BCrypt only reads the input; its declaration lacks the const.
    return ::BCryptHashData(hash, const_cast<UCHAR*>(input), inputLength, flags);
}
NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, UCHAR* output, ULONG outputLength, ULONG flags) {
    return ::BCryptFinishHash(hash, output, outputLength, flags);
}
NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash) {
    return ::BCryptDestroyHash(hash);
}

} // namespace os
