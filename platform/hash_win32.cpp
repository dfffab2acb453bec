// SHA-256 on Windows itself: BCrypt's primitives.
#include "win32_types.h"

#include <bcrypt.h>

namespace os {
namespace {

// bcrypt.dll is no known DLL: imported, it would be looked for beside the program before
// the program could restrict the search. It is loaded from the system folder only, on
// first use, and kept for the life of the process.
struct BCrypt {
    decltype(&::BCryptOpenAlgorithmProvider) openAlgorithmProvider = nullptr;
    decltype(&::BCryptCloseAlgorithmProvider) closeAlgorithmProvider = nullptr;
    decltype(&::BCryptCreateHash) createHash = nullptr;
    decltype(&::BCryptHashData) hashData = nullptr;
    decltype(&::BCryptFinishHash) finishHash = nullptr;
    decltype(&::BCryptDestroyHash) destroyHash = nullptr;
};

template <typename Function> void Bind(::HMODULE library, const char* name, Function* function) {
    // Through the type that converts to every function type without a warning.
    *function =
        reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(library, name)));
}

const BCrypt& Library() {
    static const BCrypt bcrypt = [] {
        BCrypt b;
        ::HMODULE library = ::LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (library == nullptr)
            return b;
        Bind(library, "BCryptOpenAlgorithmProvider", &b.openAlgorithmProvider);
        Bind(library, "BCryptCloseAlgorithmProvider", &b.closeAlgorithmProvider);
        Bind(library, "BCryptCreateHash", &b.createHash);
        Bind(library, "BCryptHashData", &b.hashData);
        Bind(library, "BCryptFinishHash", &b.finishHash);
        Bind(library, "BCryptDestroyHash", &b.destroyHash);
        return b;
    }();
    return bcrypt;
}

} // namespace

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, const WCHAR* algorithmId,
                                     const WCHAR* implementation, ULONG flags) {
    auto call = Library().openAlgorithmProvider;
    return call ? call(algorithm, win32::W(algorithmId), win32::W(implementation), flags)
                : STATUS_NOT_FOUND;
}
NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags) {
    auto call = Library().closeAlgorithmProvider;
    return call ? call(algorithm, flags) : STATUS_NOT_FOUND;
}
NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, UCHAR* object,
                          ULONG objectLength, UCHAR* secret, ULONG secretLength, ULONG flags) {
    auto call = Library().createHash;
    return call ? call(algorithm, hash, object, objectLength, secret, secretLength, flags)
                : STATUS_NOT_FOUND;
}
NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, const UCHAR* input, ULONG inputLength,
                        ULONG flags) {
    // BCrypt only reads the input; its declaration lacks the const.
    auto call = Library().hashData;
    return call ? call(hash, const_cast<UCHAR*>(input), inputLength, flags) : STATUS_NOT_FOUND;
}
NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, UCHAR* output, ULONG outputLength, ULONG flags) {
    auto call = Library().finishHash;
    return call ? call(hash, output, outputLength, flags) : STATUS_NOT_FOUND;
}
NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash) {
    auto call = Library().destroyHash;
    return call ? call(hash) : STATUS_NOT_FOUND;
}

} // namespace os
