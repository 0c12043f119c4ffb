/*
 * Tests the symmetric AES helpers in vantor: pointer forms that take an explicit key and IV,
 * container forms that use the key manager's current pair, the manager's setKey and
 * resetToDefault, and file helpers that encrypt or decrypt a file in place. Ciphertexts are
 * checked against known answers, with padding that always adds between 1 and 16 bytes to reach a
 * multiple of 16. Failing decryption must throw without touching the output. The manager is a
 * process-wide instance, so a test that changes its key restores the default pair before it ends.
 */
#include <gtest/gtest.h>

#include <cryptopp/cryptlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "resources/encoding.h"
#include "resources/encryption.h"
#include "resources/encryption_key_manager.h"
#include "test_support.h"

namespace {

// Reads two hex digits at a time; an odd trailing digit is ignored because of the i + 1 bound.
std::vector<unsigned char> fromHex(const std::string& hex) {
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string hex(const std::vector<unsigned char>& bytes) { return vantor::base16Encode(bytes.data(), bytes.size(), false); }

// The AES-256 key and IV of the CBC example vectors of NIST SP 800-38A (F.2.5).
const std::vector<unsigned char> nistKey = fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const std::vector<unsigned char> nistIv = fromHex("000102030405060708090a0b0c0d0e0f");

// Copy of the NIST key with the low bit of its last byte flipped, so it differs by exactly one
// bit.
std::vector<unsigned char> otherKey() {
    std::vector<unsigned char> key = nistKey;
    key.back() ^= 1;
    return key;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Ciphertexts worked out with an independent AES implementation; the first block of
// the NIST plaintext gives the published block f58c4c04..., the rest is padding.
TEST(Encryption, KnownAnswersWithPadding) {
    // The sizes show the padding: 0 bytes give one block, 15 bytes give one block, and 16 bytes
    // give two blocks, the second made entirely of padding.
    const struct {
        std::string plainHex;
        std::string cipherHex;
    } cases[] = {
        {"", "7e9248e5d829ca7593f0c549db2f5b8c"},
        {"303132333435363738396162636465", "84c475ded8232dd965502bb7084dbcb1"},
        {"6bc1bee22e409f96e93d7e117393172a", "f58c4c04d6e5f1ba779eabfb5f7bfbd6485a5c81519cf378fa36d42b8547edc0"},
    };
    for (const auto& c : cases) {
        const std::vector<unsigned char> plain = fromHex(c.plainHex);
        std::vector<unsigned char> cipher = {1, 2, 3};  // replaced, not appended to
        vantor::encryptSymmetric(plain.data(), static_cast<int>(plain.size()), cipher, nistKey.data(), nistIv.data());
        EXPECT_EQ(hex(cipher), c.cipherHex) << c.plainHex.size() / 2 << " bytes";

        std::string back;
        // The string form appends to back, which starts empty here, so the result is the plaintext
        // alone.
        vantor::decryptSymmetric(cipher.data(), static_cast<int>(cipher.size()), back, nistKey.data(), nistIv.data());
        EXPECT_EQ(back, std::string(plain.begin(), plain.end()));
    }
}

// The empty and 15-byte inputs are not whole blocks; the wrong-key cases decrypt to bytes whose
// padding is rejected. In every case out must still read "kept", so no partial plaintext may be
// appended before the throw.
TEST(Encryption, BadCiphertextThrowsAndLeavesOutputAlone) {
    const std::vector<unsigned char> sixteenBytes = fromHex("7e9248e5d829ca7593f0c549db2f5b8c");
    const std::vector<unsigned char> fifteenBytes(sixteenBytes.begin(), sixteenBytes.end() - 1);
    const std::vector<unsigned char> twoBlocks =
        fromHex("f58c4c04d6e5f1ba779eabfb5f7bfbd6485a5c81519cf378fa36d42b8547edc0");
    const std::vector<unsigned char> wrongKey = otherKey();
    struct Case {
        const char* what;
        std::vector<unsigned char> cipher;
        const unsigned char* key;
    };
    const Case cases[] = {
        {"empty", {}, nistKey.data()},
        {"15 bytes", fifteenBytes, nistKey.data()},
        {"one block under another key", sixteenBytes, wrongKey.data()},
        {"two blocks under another key", twoBlocks, wrongKey.data()},
    };
    for (const Case& c : cases) {
        std::string out = "kept";
        EXPECT_THROW(vantor::decryptSymmetric(c.cipher.data(), static_cast<int>(c.cipher.size()), out, c.key,
                                              nistIv.data()),
                     CryptoPP::InvalidCiphertext)
            << c.what;
        EXPECT_EQ(out, "kept") << c.what;
    }
}

// The vector forms replace their output, whereas the string form adds after the text that is
// already there.
TEST(Encryption, DecryptAppendsToExistingText) {
    std::vector<unsigned char> cipher;
    vantor::encryptSymmetric("abc", 3, cipher, nistKey.data(), nistIv.data());
    std::string out = "prefix:";
    vantor::decryptSymmetric(cipher.data(), static_cast<int>(cipher.size()), out, nistKey.data(), nistIv.data());
    EXPECT_EQ(out, "prefix:abc");
}

TEST(Encryption, ContainerFormsReplaceTheOutput) {
    const std::string text = "container round trip";
    std::vector<unsigned char> cipher;
    // Without key and IV arguments, the container forms take the pair from EncryptionKeyManager.
    vantor::encryptSymmetric(text.data(), static_cast<int>(text.size()), cipher);
    std::vector<unsigned char> plain = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    // The 24-byte vector is longer than the plaintext, so equality shows the old contents were
    // dropped rather than overwritten in part.
    vantor::decryptSymmetric(cipher, plain);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), text);

    // Passing the manager's pair explicitly must give the same plaintext as the defaulted form.
    const vantor::EncryptionKey& pair = vantor::EncryptionKeyManager::getInstance().getKey();
    std::vector<unsigned char> again;
    vantor::decryptSymmetric(cipher, again, pair.getKey(), pair.getIv());
    EXPECT_EQ(again, plain);
}

TEST(EncryptionKeyManager, SetKeyHidesOldFilesUntilReset) {
    vantor::EncryptionKeyManager& manager = vantor::EncryptionKeyManager::getInstance();
    const std::string text = "written under the default pair";
    std::vector<unsigned char> cipher;
    vantor::encryptSymmetric(text.data(), static_cast<int>(text.size()), cipher);

    // After setKey, the defaulted forms use the new pair, so text made under the default pair
    // fails to decrypt.
    manager.setKey(nistKey.data(), nistIv.data());
    // getKey() is read as 32 bytes, the AES-256 key length.
    EXPECT_EQ(std::vector<unsigned char>(manager.getKey().getKey(), manager.getKey().getKey() + 32), nistKey);
    std::string plain;
    EXPECT_THROW(vantor::decryptSymmetric(cipher.data(), static_cast<int>(cipher.size()), plain), std::exception);
    // resetToDefault has to run before the test ends, because the manager is shared with every
    // later test; EXPECT failures do not stop the test, so it always runs.
    manager.resetToDefault();

    vantor::decryptSymmetric(cipher.data(), static_cast<int>(cipher.size()), plain);
    EXPECT_EQ(plain, text);
}

TEST(EncryptionFile, InPlaceEncryptionStacksAndUndoes) {
    vantor_test::TempDir dir;
    const std::string path = dir.file("texture.jpg");
    const std::string content(1000, 'x');
    writeFile(path, content);

    vantor::encryptFileSymmetric(path);
    // 1000 bytes pad up to 1008. The next pass starts from a multiple of 16, so it adds a full
    // block and gives 1024.
    EXPECT_EQ(readFile(path).size(), 1008u);
    vantor::encryptFileSymmetric(path);
    EXPECT_EQ(readFile(path).size(), 1024u);

    // One decryption gives the once-encrypted file, a second one the original.
    const std::vector<unsigned char> once = vantor::getDecryptedFileContent(path);
    EXPECT_EQ(once.size(), 1008u);
    vantor::decryptFileSymmetric(path);
    vantor::decryptFileSymmetric(path);
    EXPECT_EQ(readFile(path), content);
}

// A missing file must fail with a check that names it, and the encrypt helper must not create the
// file.
TEST(EncryptionFile, UnreadableFileIsReportedAndNotCreated) {
    vantor_test::TempDir dir;
    const std::string path = dir.file("missing.png");
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::encryptFileSymmetric(path); },
                                            "Could not open file for reading, file: " + path));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::getDecryptedFileContent(path); },
                                            "Could not open file for reading, file: " + path));
}

// A directory opens but cannot be read, so the message differs from the missing-file case, and the
// directory must survive.
TEST(EncryptionFile, DirectoryIsAReadFailure) {
    vantor_test::TempDir dir;
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::encryptFileSymmetric(dir.path()); },
                                            "Could not read file: " + dir.path()));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path()));
}

}  // namespace
