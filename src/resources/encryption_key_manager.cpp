/*
 * Implements a key/IV pair stored by copy and a lazily created singleton that holds the pair used
 * by default.
 */
#include "resources/encryption_key_manager.h"

#include "resources/keys.h"

namespace vantor {

// Always copies exactly 32 and 16 bytes, so both pointers must reach that far.
EncryptionKey::EncryptionKey(const unsigned char* key, const unsigned char* iv)
    : key_(key, key + 32), iv_(iv, iv + 16) {}

void EncryptionKey::setData(const unsigned char* key, const unsigned char* iv) {
    key_.assign(key, key + 32);
    iv_.assign(iv, iv + 16);
}

EncryptionKeyManager::EncryptionKeyManager() : key_(keys::defaultSslKey, keys::defaultSslIv) {}

EncryptionKeyManager& EncryptionKeyManager::getInstance() {
    // A function-local static is initialised once, thread-safely, on the first call.
    static EncryptionKeyManager instance;
    return instance;
}

void EncryptionKeyManager::setKey(const unsigned char* key, const unsigned char* iv) { key_.setData(key, iv); }

void EncryptionKeyManager::resetToDefault() { key_.setData(keys::defaultSslKey, keys::defaultSslIv); }

}  // namespace vantor
