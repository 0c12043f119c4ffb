// Fuzz target: Encrypted resources through the encrypted policy. Byte 0 is the mode:
// even, the rest is the stored form; odd, the rest is plain content that the target
// encrypts first (so that the decompression is reached). Byte 1 picks the resource
// name, which decides whether the content is gzip-compressed.
#include "fuzz_support.h"

#include <memory>

#include "resources/resource.h"
#include "resources/resource_policy.h"
#include "resources/resource_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vantor_fuzz::quietLogging();
    if (size < 2) return 0;
    static const char* const kNames[] = {"face_model.pb", "textures/skin.png", "templates/head.bin",
                                         "params/model.json"};
    const std::string name = kNames[data[1] % 4];
    std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);
    vantor_fuzz::runReader([&] {
        // note: a caller's limit on the inflated size, well below the fuzzer's memory limit.
        vantor::ResourcePolicyEncrypted policy(true, new vantor::ResourceEncryptor, size_t(8) << 20);
        if (data[0] % 2 == 1) bytes = vantor::ResourceEncryptor().encryptResource(name, bytes);
        std::unique_ptr<vantor::Resource> resource = std::make_unique<vantor::ResourceInMemory>(std::move(bytes), true);
        policy.convertToPlainResource(name, resource);
        if (resource->good()) resource->extractData();
    });
    return 0;
}
