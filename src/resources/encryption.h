// Symmetric encryption: AES-256 in CBC mode with PKCS #7 padding.
//
// The ciphertext is the bare encryption of the padded plaintext: no header, IV,
// length or authentication tag. n plaintext bytes give 16 * (n / 16 + 1) bytes (a
// full padding block when n is a multiple of 16). Keys are 32 bytes, IVs 16 bytes;
// every call starts afresh from the given IV.
//
// Decrypting input that is empty, not a whole number of blocks, or whose padding is
// wrong (a wrong key or IV, a damaged or truncated file) throws the cipher
// library's exception, a std::exception; nothing here catches it.
//
// The overloads without key arguments use EncryptionKeyManager's current pair.
// Lengths are int: inputs must stay below 2 GiB (a longer file is refused).
// Everything here may run on several threads at once.
#pragma once

#include <string>
#include <vector>

namespace vantor {

// Replaces `out` by the ciphertext of `length` bytes at `data`.
void encryptSymmetric(const void* data, int length, std::vector<unsigned char>& out, const unsigned char* key,
                      const unsigned char* iv);
void encryptSymmetric(const void* data, int length, std::vector<unsigned char>& out);

// Appends the plaintext of `length` bytes at `data` to `out`. On failure `out` is
// left as it was.
void decryptSymmetric(const void* data, int length, std::string& out, const unsigned char* key,
                      const unsigned char* iv);
void decryptSymmetric(const void* data, int length, std::string& out);

namespace detail {
// `size` as an int cipher length; a failed check when it does not fit.
int cipherLength(size_t size);
}  // namespace detail

// Byte-container forms (e.g. std::vector<unsigned char> for both): `out` is replaced
// by the plaintext of the bytes of `in`.
template <typename In, typename Out>
void decryptSymmetric(const In& in, Out& out, const unsigned char* key, const unsigned char* iv) {
    std::string plain;
    decryptSymmetric(in.data(), detail::cipherLength(in.size() * sizeof(typename In::value_type)), plain, key, iv);
    out.assign(plain.begin(), plain.end());
}

template <typename In, typename Out>
void decryptSymmetric(const In& in, Out& out) {
    std::string plain;
    decryptSymmetric(in.data(), detail::cipherLength(in.size() * sizeof(typename In::value_type)), plain);
    out.assign(plain.begin(), plain.end());
}

// Encrypts the file at `path` in place with the manager's pair. A file that cannot
// be read, or whose ciphertext cannot be fully written back, is a failed check
// ("Could not open file for reading, file: ", "Could not write file: "); a file
// that cannot be read is left untouched.
void encryptFileSymmetric(const std::string& path);

// The decryption of the whole file at `path`. A file that cannot be read is a
// failed check; a bad ciphertext throws as above.
std::vector<unsigned char> getDecryptedFileContent(const std::string& path, const unsigned char* key,
                                                   const unsigned char* iv);
std::vector<unsigned char> getDecryptedFileContent(const std::string& path);

// Decrypts the file at `path` in place with the manager's pair; failures as above.
void decryptFileSymmetric(const std::string& path);

}  // namespace vantor
