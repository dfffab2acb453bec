// SHA-256 through the platform (BCrypt under Wine, nettle on the host) against the
// standard test vectors, whole and piece by piece, and over files.
#include "package/sha256.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds the message to one Sha256 in slices of piece bytes and returns the digest as hex, or
// "failed" when Finish refuses, a text that matches no expected digest. piece must not be zero, or
// the loop would stand still. An empty message makes no Update call, so its digest comes from a
// fresh hash.
std::string Digest(const std::string& message, size_t piece) {
    Sha256 hash;
    const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
    // The last slice is cut to what is left: 56 bytes in pieces of 3 give 18 full slices and one
    // of 2.
    for (size_t at = 0; at < message.size(); at += piece)
        hash.Update(bytes + at, std::min(piece, message.size() - at));
    Sha256Digest digest{};
    return hash.Finish(&digest) ? DigestHex(digest) : "failed";
}

struct Vector {
    const char* what;
    std::string message;
    const char* digest;
};

const Vector kVectors[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"a million a", std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, GivesTheStandardVectorsWholeAndInPieces) {
    for (const Vector& v : kVectors) {
        // One more than the length puts the whole message in one Update and stays non-zero for the
        // empty one.
        EXPECT_EQ(Digest(v.message, v.message.size() + 1), v.digest) << v.what;
        for (size_t piece : {1, 3, 63, 64, 65, 4096}) {
            // A piece as long as the message would repeat the whole run, so "abc" is split only
            // into single bytes.
            if (piece < v.message.size()) {
                EXPECT_EQ(Digest(v.message, piece), v.digest)
                    << v.what << " in pieces of " << piece;
            }
        }
    }
}

TEST(Sha256, FinishesOnce) {
    Sha256 hash;
    hash.Update(reinterpret_cast<const uint8_t*>("abc"), 3);
    Sha256Digest first{}, second{};
    ASSERT_TRUE(hash.Finish(&first));
    // The vectors are picked by position here and below, so reordering the table changes what
    // these tests compare.
    EXPECT_EQ(DigestHex(first), kVectors[1].digest);
    EXPECT_FALSE(hash.Finish(&second));
}

TEST(Sha256, OfAFileIsOfItsWholeContent) {
    qvtest::TempDir dir;
    // Larger than one read, and not a multiple of it.
    std::string million(1000000, 'a');
    qvtest::WriteText(dir / "a.bin", million);
    qvtest::WriteText(dir / "empty.bin", "");
    Sha256Digest digest{};
    ASSERT_TRUE(Sha256OfFile(qvtest::ProgramPath(dir / "a.bin").c_str(), &digest));
    EXPECT_EQ(DigestHex(digest), kVectors[3].digest);
    // The same digest is reused, so the empty file's result has to replace the one left by the
    // million bytes.
    ASSERT_TRUE(Sha256OfFile(qvtest::ProgramPath(dir / "empty.bin").c_str(), &digest));
    EXPECT_EQ(DigestHex(digest), kVectors[0].digest);
    EXPECT_FALSE(Sha256OfFile(qvtest::ProgramPath(dir / "missing.bin").c_str(), &digest));
    EXPECT_FALSE(Sha256OfFile(qvtest::ProgramPath(dir.path()).c_str(), &digest));
}

} // namespace
