/*
 * Implements AES-256-CBC encryption and decryption through Crypto++ filters, on memory buffers and
 * on whole files. The overloads without key arguments read the pair of the EncryptionKeyManager
 * singleton and forward to the keyed forms. The file functions read the file with readFileBytes,
 * convert its content, and write the result back over the same path.
 */
#include "resources/encryption.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

#include <limits>

#include "core/check.h"
#include "resources/encryption_key_manager.h"
#include "resources/file_bytes.h"
#include "utils/output_file.h"

namespace vantor {

namespace detail {

int cipherLength(size_t size) {
    // The cipher functions take int lengths, so a buffer of more than INT_MAX bytes fails this
    // check rather than being truncated.
    CHECK_LE(size, static_cast<size_t>(std::numeric_limits<int>::max())) << "Data too large for encryption";
    return static_cast<int>(size);
}

}  // namespace detail

namespace {

// 32 key bytes select AES-256. The IV read by the CBC mode is one 16-byte block.
const size_t keyLength = 32;

}  // namespace

void encryptSymmetric(const void* data, int length, std::vector<unsigned char>& out, const unsigned char* key,
                      const unsigned char* iv) {
    CHECK_GE(length, 0);
    CryptoPP::AES::Encryption cipher(key, keyLength);
    CryptoPP::CBC_Mode_ExternalCipher::Encryption mode(cipher, iv);
    std::string sink;
    // For CBC the filter's default padding is PKCS #7. The filter owns the StringSink passed to it
    // and deletes it.
    CryptoPP::StreamTransformationFilter filter(mode, new CryptoPP::StringSink(sink));
    filter.Put(static_cast<const CryptoPP::byte*>(data), static_cast<size_t>(length));
    // MessageEnd pads and flushes the last block. On decryption it checks the padding and throws
    // when the padding is invalid.
    filter.MessageEnd();
    // Assign replaces anything already in `out`.
    out.assign(sink.begin(), sink.end());
}

void encryptSymmetric(const void* data, int length, std::vector<unsigned char>& out) {
    // The key and IV pointers point into the manager's current pair rather than into a copy.
    const EncryptionKey& pair = EncryptionKeyManager::getInstance().getKey();
    encryptSymmetric(data, length, out, pair.getKey(), pair.getIv());
}

void decryptSymmetric(const void* data, int length, std::string& out, const unsigned char* key,
                      const unsigned char* iv) {
    CHECK_GE(length, 0);
    CryptoPP::AES::Decryption cipher(key, keyLength);
    CryptoPP::CBC_Mode_ExternalCipher::Decryption mode(cipher, iv);
    // note: the plaintext is collected apart so that a rejected ciphertext leaves
    // nothing half-decrypted in the caller's string.
    std::string plain;
    CryptoPP::StreamTransformationFilter filter(mode, new CryptoPP::StringSink(plain));
    filter.Put(static_cast<const CryptoPP::byte*>(data), static_cast<size_t>(length));
    filter.MessageEnd();
    // Reached only when MessageEnd did not throw, so `out` grows only by a complete plaintext.
    out.append(plain);
}

void decryptSymmetric(const void* data, int length, std::string& out) {
    const EncryptionKey& pair = EncryptionKeyManager::getInstance().getKey();
    decryptSymmetric(data, length, out, pair.getKey(), pair.getIv());
}

void encryptFileSymmetric(const std::string& path) {
    // A read failure fails the check inside readFileBytes before anything is written, so the file
    // stays as it was.
    const std::string plain = detail::readFileBytes(path);
    std::vector<unsigned char> cipher;
    encryptSymmetric(plain.data(), detail::cipherLength(plain.size()), cipher);
    writeFileAtomically(path, cipher.data(), cipher.size());
}

std::vector<unsigned char> getDecryptedFileContent(const std::string& path, const unsigned char* key,
                                                   const unsigned char* iv) {
    const std::string cipher = detail::readFileBytes(path);
    std::string plain;
    // `plain` starts empty because decryptSymmetric appends rather than replaces.
    decryptSymmetric(cipher.data(), detail::cipherLength(cipher.size()), plain, key, iv);
    return std::vector<unsigned char>(plain.begin(), plain.end());
}

std::vector<unsigned char> getDecryptedFileContent(const std::string& path) {
    const EncryptionKey& pair = EncryptionKeyManager::getInstance().getKey();
    return getDecryptedFileContent(path, pair.getKey(), pair.getIv());
}

void decryptFileSymmetric(const std::string& path) {
    const std::vector<unsigned char> plain = getDecryptedFileContent(path);
    writeFileAtomically(path, plain.data(), plain.size());
}

}  // namespace vantor
