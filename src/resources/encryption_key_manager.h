// The process-wide key pair used for encrypted model files.
#pragma once

#include <vector>

namespace vantor {

// One AES-256 key (32 bytes) and its CBC initialisation vector (16 bytes).
class EncryptionKey {
public:
    // Copies 32 bytes from `key` and 16 bytes from `iv`.
    EncryptionKey(const unsigned char* key, const unsigned char* iv);

    // Replaces both with 32 bytes from `key` and 16 bytes from `iv`.
    void setData(const unsigned char* key, const unsigned char* iv);

    // The 32 key bytes and the 16 IV bytes; valid while the object lives and its
    // data is not replaced.
    const unsigned char* getKey() const { return key_.data(); }
    const unsigned char* getIv() const { return iv_.data(); }

private:
    std::vector<unsigned char> key_;
    std::vector<unsigned char> iv_;
};

// Holds the key pair that the encryption functions without key arguments use. It
// starts with the build's default pair (build settings VANTOR_DEFAULT_SSL_KEY and
// VANTOR_DEFAULT_SSL_IV). There is no lock: change the pair only while no
// encryption runs.
class EncryptionKeyManager {
public:
    // The process-wide instance, created on first use.
    static EncryptionKeyManager& getInstance();

    EncryptionKey& getKey() { return key_; }

    // Replaces the pair with 32 bytes from `key` and 16 bytes from `iv`.
    void setKey(const unsigned char* key, const unsigned char* iv);

    // Restores the build's default pair.
    void resetToDefault();

private:
    EncryptionKeyManager();
    EncryptionKeyManager(const EncryptionKeyManager&) = delete;
    EncryptionKeyManager& operator=(const EncryptionKeyManager&) = delete;

    EncryptionKey key_;
};

}  // namespace vantor
