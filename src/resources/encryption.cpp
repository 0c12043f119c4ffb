#include "resources/encryption.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

#include <fstream>
#include <iterator>
#include <limits>

#include "core/check.h"
#include "resources/encryption_key_manager.h"

namespace vantor {

namespace detail {

int cipherLength(size_t size) {
    CHECK_LE(size, static_cast<size_t>(std::numeric_limits<int>::max())) << "Data too large for encryption";
    return static_cast<int>(size);
}

}  // namespace detail

namespace {

const size_t keyLength = 32;

std::string readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    CHECK(in.is_open()) << "Could not open file for reading, file: " << path;
    std::string bytes;
    bool readFailed = false;
    try {
        // note: the file buffer throws when the read itself fails (a directory, an
        // I/O error) rather than setting a stream flag.
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        readFailed = true;
    }
    CHECK(!readFailed && !in.bad()) << "Could not read file: " << path;
    return bytes;
}

void writeFileBytes(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    CHECK(out.is_open()) << "Could not open file for writing, file: " << path;
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    CHECK(!out.fail()) << "Could not write file: " << path;
}

}  // namespace

void encryptSymmetric(const void* data, int length, std::vector<unsigned char>& out, const unsigned char* key,
                      const unsigned char* iv) {
    CHECK_GE(length, 0);
    CryptoPP::AES::Encryption cipher(key, keyLength);
    CryptoPP::CBC_Mode_ExternalCipher::Encryption mode(cipher, iv);
    std::string sink;
    CryptoPP::StreamTransformationFilter filter(mode, new CryptoPP::StringSink(sink));
    filter.Put(static_cast<const CryptoPP::byte*>(data), static_cast<size_t>(length));
    filter.MessageEnd();
    out.assign(sink.begin(), sink.end());
}

void encryptSymmetric(const void* data, int length, std::vector<unsigned char>& out) {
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
    out.append(plain);
}

void decryptSymmetric(const void* data, int length, std::string& out) {
    const EncryptionKey& pair = EncryptionKeyManager::getInstance().getKey();
    decryptSymmetric(data, length, out, pair.getKey(), pair.getIv());
}

void encryptFileSymmetric(const std::string& path) {
    const std::string plain = readFileBytes(path);
    std::vector<unsigned char> cipher;
    encryptSymmetric(plain.data(), detail::cipherLength(plain.size()), cipher);
    writeFileBytes(path, cipher.data(), cipher.size());
}

std::vector<unsigned char> getDecryptedFileContent(const std::string& path, const unsigned char* key,
                                                   const unsigned char* iv) {
    const std::string cipher = readFileBytes(path);
    std::string plain;
    decryptSymmetric(cipher.data(), detail::cipherLength(cipher.size()), plain, key, iv);
    return std::vector<unsigned char>(plain.begin(), plain.end());
}

std::vector<unsigned char> getDecryptedFileContent(const std::string& path) {
    const EncryptionKey& pair = EncryptionKeyManager::getInstance().getKey();
    return getDecryptedFileContent(path, pair.getKey(), pair.getIv());
}

void decryptFileSymmetric(const std::string& path) {
    const std::vector<unsigned char> plain = getDecryptedFileContent(path);
    writeFileBytes(path, plain.data(), plain.size());
}

}  // namespace vantor
