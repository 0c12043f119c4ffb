/*
 * Tests for resource-name mangling, per-resource keys, and the encrypted resource policies built
 * on them. A name is sanitised, and the byte sum of the sanitised name sets the last key byte. The
 * stored name is derived from that key and the name, and content is encrypted under the same key.
 * The policy tests cover how content goes to storage and back: convertToDeformResource prepares it
 * for storage, convertToPlainResource reads it back, and damaged content surfaces as a
 * vantor::Failure that carries the plain name. The image helpers are checked for exact pixels and
 * for their failure messages.
 */
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "resources/encoding.h"
#include "resources/encryption.h"
#include "resources/keys.h"
#include "resources/resource.h"
#include "resources/resource_policy.h"
#include "resources/resource_utils.h"
#include "test_support.h"

namespace {

using vantor::ResourceEncryptor;

// Copies the first 32 bytes of baseKey, so baseKey must hold at least that many, and overwrites
// only the last one.
std::vector<unsigned char> keyWithLastByte(const unsigned char* baseKey, unsigned char last) {
    std::vector<unsigned char> key(baseKey, baseKey + 32);
    key[31] = last;
    return key;
}

// The stored-name format worked out step by step from a sanitised name and the sum
// of its bytes: AES-256-CBC under the base key with that last byte, the 64-bit
// h = h * 33 + byte hash from 7193, little-endian, URL-safe Base64.
std::string referenceStoredName(const std::string& sanitized, unsigned char byteSum) {
    // The byteSum is the sanitised name's byte sum modulo 256: "_0_a_1_b" gives 4 * 95 + 48 + 49 +
    // 97 + 98 = 672, and 672 - 512 = 160.
    const std::vector<unsigned char> key = keyWithLastByte(vantor::keys::defaultResourceKey, byteSum);
    std::vector<unsigned char> cipher;
    vantor::encryptSymmetric(sanitized.data(), static_cast<int>(sanitized.size()), cipher, key.data(),
                             vantor::keys::defaultResourceIv);
    // The hash is unsigned, so multiplying by 33 wraps modulo 2^64 rather than overflowing into
    // undefined behaviour.
    uint64_t h = 7193;
    for (unsigned char b : cipher) h = h * 33 + b;
    unsigned char bytes[8];
    // Shifting by 8 * i takes the least significant byte first, giving the little-endian order.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(h >> (8 * i));
    return "res_" + vantor::base64Encode(bytes, 8, true) + ".bytes";
}

TEST(ResourceEncryptor, StoredNamesOfKnownNames) {
    const struct {
        const char* name;
        const char* sanitized;
        unsigned char byteSum;
    } cases[] = {
        {"/haircuts/short/model.ply", "_0_haircuts_1_short_2_model.ply", 244},
        {"templates/x.ply", "_0_templates_1_x.ply", 167},
        {"a/b", "_0_a_1_b", 160},
        {"zzzz*", "_0_zzzz*", 0},  // sums to a multiple of 256
    };
    // Each case uses a new encryptor, so no cached key from an earlier name can affect the result.
    for (const auto& c : cases) {
        ResourceEncryptor encryptor;
        EXPECT_EQ(encryptor.encryptionKeyForResource(c.name), keyWithLastByte(vantor::keys::defaultResourceKey, c.byteSum))
            << c.name;
        // "_0_zzzz*" sums to 190 + 48 + 488 + 42 = 768, which is exactly 3 * 256. That gives last
        // byte 0 and checks that the sum wraps rather than saturates.
        EXPECT_EQ(encryptor.mangleResourceName(c.name), referenceStoredName(c.sanitized, c.byteSum)) << c.name;
    }
}

TEST(ResourceEncryptor, EquivalentSpellingsShareKeyAndStoredName) {
    ResourceEncryptor encryptor;
    const std::string stored = encryptor.mangleResourceName("a/b");
    const std::vector<unsigned char> key = encryptor.encryptionKeyForResource("a/b");
    // A backslash separator, doubled slashes, and leading or trailing slashes all sanitise to the
    // same "_0_a_1_b".
    for (const char* spelling : {"a\\b", "/a//b/", "a/b/"}) {
        EXPECT_EQ(encryptor.mangleResourceName(spelling), stored) << spelling;
        EXPECT_EQ(encryptor.encryptionKeyForResource(spelling), key) << spelling;
    }
    // These two negative cases show that both the folder names and their order reach the
    // derivation.
    EXPECT_NE(encryptor.mangleResourceName("a/c"), stored);
    EXPECT_NE(encryptor.mangleResourceName("b/a"), stored);
}

TEST(ResourceEncryptor, CacheHitsGiveWhatAFreshDerivationGives) {
    ResourceEncryptor warm;
    const std::string first = warm.mangleResourceName("nets/a.bin");
    // Mangling another name in between replaces the one cached name. The next call for
    // "nets/a.bin" therefore derives afresh, and the call after it is served from the cache.
    warm.mangleResourceName("nets/b.bin");
    EXPECT_EQ(warm.mangleResourceName("nets/a.bin"), first);
    EXPECT_EQ(warm.mangleResourceName("nets/a.bin"), first);  // cache hit

    ResourceEncryptor fresh;
    // A second encryptor with an empty cache must agree with both the re-derived and the cached
    // answers.
    EXPECT_EQ(fresh.mangleResourceName("nets/a.bin"), first);
}

TEST(ResourceEncryptor, OneEncryptorServesSeveralThreads) {
    // Threads alternate between names, so the one-name key cache changes hands all
    // the time; every answer must still be that name's own.
    const std::vector<std::string> names = {"nets/a.bin", "templates/head.ply", "masks/eye.png", "x"};
    std::vector<std::string> expectedNames;
    std::vector<std::string> expectedPlain;
    std::vector<std::string> ciphers;
    // Each expectation comes from its own encryptor, so the reference values never depend on the
    // shared encryptor's cache.
    for (const std::string& name : names) {
        ResourceEncryptor reference;
        expectedNames.push_back(reference.mangleResourceName(name));
        expectedPlain.push_back("content of " + name);
        ciphers.push_back(reference.encryptResource(name, expectedPlain.back()));
    }
    ResourceEncryptor shared;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // Offsetting by t makes the four threads start on different names. With four names
                // and four threads, each iteration has every name requested by some thread.
                const size_t k = static_cast<size_t>(i + t) % names.size();
                // The counter is atomic because all four threads increment it concurrently.
                if (shared.mangleResourceName(names[k]) != expectedNames[k]) ++mismatches;
                try {
                    if (shared.decryptResource(names[k], ciphers[k]) != expectedPlain[k]) ++mismatches;
                } catch (const std::exception&) {
                    ++mismatches;  // decrypted under another name's key
                }
            }
        });
    }
    // The count is read only after every thread has joined, so no increment can be missed.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(ResourceEncryptor, ShortAndLongForms) {
    ResourceEncryptor encryptor;
    // The empty name is included: it still yields the fixed short form.
    for (const std::string name : {"", "x", "models/head/template_with_a_rather_long_name.ply", "AO.jpg"}) {
        const std::string stored = encryptor.mangleResourceName(name);
        // The short form is 4 + 12 + 6 = 22 characters, because 8 hash bytes encode as 12 Base64
        // characters. Those characters are 3 full groups, the last padded with one '=' at index
        // 15.
        ASSERT_EQ(stored.size(), 22u) << name;
        EXPECT_EQ(stored.substr(0, 4), "res_");
        EXPECT_EQ(stored[15], '=');
        EXPECT_EQ(stored.substr(16), ".bytes");
        // URL-safe Base64 uses '-' and '_', so '+' and '/' must never appear. A '/' would also
        // break the name as a file name.
        EXPECT_EQ(stored.find_first_of("+/"), std::string::npos);
    }
    // Up to 15 sanitised bytes give one cipher block: 24 Base64 characters.
    const std::string longForm = encryptor.mangleResourceName("abcdefghijkl", false);  // "_0_" + 12 = 15 bytes
    EXPECT_EQ(longForm.size(), 4u + 24u + 6u);
    // Sixteen sanitised bytes force a second PKCS-padded block. The 32 cipher bytes encode as 44
    // Base64 characters.
    EXPECT_EQ(encryptor.mangleResourceName("abcdefghijklm", false).size(), 4u + 44u + 6u);

    vantor::AnimationResourceEncryptor animation;
    const std::string animationName = animation.mangleResourceName("abcdefghijkl");
    // The animation encryptor uses the same lengths but the suffix ".bin" instead of ".bytes".
    EXPECT_EQ(animationName.size(), 4u + 24u + 4u);
    EXPECT_EQ(animationName.substr(animationName.size() - 4), ".bin");
    EXPECT_NE(animationName.substr(4, 24), longForm.substr(4, 24));  // its own base key
    // The name-to-last-byte rule is shared with the default encryptor; only the base key differs.
    EXPECT_EQ(animation.encryptionKeyForResource("a/b"), keyWithLastByte(vantor::keys::animationResourceKey, 160));
}

TEST(ResourceEncryptor, ContentRoundTripAndFileForm) {
    ResourceEncryptor encryptor;
    const std::string data("binary\0content", 14);
    const std::string cipher = encryptor.encryptResource("a/b.bin", data);
    // Fourteen plain bytes, including an embedded NUL, pad to a single 16-byte cipher block.
    EXPECT_EQ(cipher.size(), 16u);
    EXPECT_EQ(encryptor.decryptResource("a/b.bin", cipher), data);
    // Decrypting under another name's key must throw rather than return garbage.
    EXPECT_THROW(encryptor.decryptResource("a/c.bin", cipher), std::exception);

    vantor_test::TempDir dir;
    encryptor.encryptResource("a/b.bin", dir.file("out.bytes"), std::vector<char>(data.begin(), data.end()));
    // This reads the file through the general decryption helper, using the key the encryptor
    // reports. It shows that the file form is plain cipher under that key and IV.
    EXPECT_EQ(vantor::getDecryptedFileContent(dir.file("out.bytes"), encryptor.encryptionKeyForResource("a/b.bin").data(),
                                              vantor::keys::defaultResourceIv),
              std::vector<unsigned char>(data.begin(), data.end()));
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { encryptor.encryptResource("a/b.bin", dir.file("no/such/folder/out.bytes"), data); },
        "Could not open file for writing, file: " + dir.file("no/such/folder/out.bytes")));
}

TEST(ResourcePolicyEncrypted, WhichNamesAreCompressed) {
    // Raw new: the policy is handed the encryptor pointer and must release it.
    const vantor::ResourcePolicyEncrypted compressing(true, new ResourceEncryptor);
    const vantor::ResourcePolicyEncrypted plainContent(false, new ResourceEncryptor);
    const struct {
        const char* name;
        bool compressedWithFlag;
    } cases[] = {
        {"nets/face_model.pb", false}, {"masks/face.png", false}, {"AO.jpg", false},
        {"nets/model.pb", true},       {"x.PNG", true},           {"image.jpeg", true},
        {"templates/head.ply", true},  {"data.json", true},
    };
    for (const auto& c : cases) {
        // Compression is decided per name. Several png, jpg and pb names are exempt, while "x.PNG"
        // and "image.jpeg" are compressed, so the rule does not simply follow the extension.
        EXPECT_EQ(compressing.isCompressedResource(c.name), c.compressedWithFlag) << c.name;
        // When the policy is built with false, no name is compressed; with true, every name is
        // still encrypted.
        EXPECT_FALSE(plainContent.isCompressedResource(c.name)) << c.name;
        EXPECT_TRUE(compressing.isEncryptedResource(c.name));
    }
}

TEST(ResourcePolicyEncrypted, ConversionsRoundTripAndPassNotGoodResources) {
    vantor::ResourcePolicyEncrypted policy(true, new ResourceEncryptor);
    const std::string content(5000, 'r');
    std::unique_ptr<vantor::Resource> resource = std::make_unique<vantor::ResourceInMemory>(content, true);
    policy.convertToDeformResource("data.json", resource);
    const std::string stored = resource->extractData();
    // Five thousand identical bytes shrink when deflated, so a smaller stored size shows that
    // compression ran before encryption.
    EXPECT_LT(stored.size(), content.size());  // compressed before encryption

    resource = std::make_unique<vantor::ResourceInMemory>(stored, true);
    policy.convertToPlainResource("data.json", resource);
    EXPECT_EQ(resource->extractData(), content);

    std::unique_ptr<vantor::Resource> missing = std::make_unique<vantor::ResourceInMemory>("bytes", false);
    vantor::Resource* before = missing.get();
    policy.convertToPlainResource("data.json", missing);
    // A resource that is not good is passed through untouched: the very same object stays in the
    // pointer.
    EXPECT_EQ(missing.get(), before);
}

// A resource that decrypts but does not inflate is damaged, not missing: the conversion
// throws, naming it. The inflation step on its own still gives a not-good resource.
TEST(ResourcePolicyEncrypted, BadGzipIsADamagedResource) {
    vantor::ResourcePolicyEncrypted policy(true, new ResourceEncryptor);
    ResourceEncryptor encryptor;
    std::unique_ptr<vantor::Resource> resource =
        std::make_unique<vantor::ResourceInMemory>(encryptor.encryptResource("data.json", "not gzip"), true);
    EXPECT_THROW(
        {
            try {
                policy.convertToPlainResource("data.json", resource);
            } catch (const vantor::Failure& e) {
                // rfind with position 0 matches only at the start, so this is a prefix check on
                // the message.
                EXPECT_EQ(std::string(e.what()).rfind("resource 'data.json' is damaged or was packed with other keys", 0), 0u)
                    << e.what();
                // Rethrowing lets EXPECT_THROW see the Failure after its message has been checked.
                throw;
            }
        },
        vantor::Failure);

    vantor::ResourceInMemory notGzip("not gzip", true);
    // Called directly, inflation does not throw on bad input; it returns a resource marked not
    // good.
    std::unique_ptr<vantor::Resource> inflated = policy.uncompressResource(notGzip);
    EXPECT_FALSE(inflated->good());
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { inflated->extractData(); }, "Check failed: good() Could not read resource"));
}

std::string encodeImage(const std::string& extension) {
    cv::Mat image(40, 60, CV_8UC3);
    // The fixed seed 3 yields the same noise image on every run. Noise also compresses poorly, so
    // PNG and JPEG bytes fill the file.
    cv::RNG(3).fill(image, cv::RNG::UNIFORM, 0, 256);
    std::vector<unsigned char> bytes;
    cv::imencode(extension, image, bytes);
    return std::string(bytes.begin(), bytes.end());
}

// The message of the damaged-resource failure that `body` throws; empty when none.
std::string damagedFailure(const std::function<void()>& body) {
    try {
        body();
    } catch (const vantor::Failure& e) {
        return e.what();
    }
    return std::string();
}

// Images are stored without compression, so a byte changed in the middle decrypts
// without complaint: the image's own structure makes the resource damaged, by its
// plain name. Whole images, and contents of other names, pass as they are.
TEST(ResourcePolicyEncrypted, ImageThatIsNotWholeIsADamagedResource) {
    vantor::ResourcePolicyEncrypted policy(true, new ResourceEncryptor);
    ResourceEncryptor encryptor;
    const auto stored = [&](const std::string& name, const std::string& plain) {
        std::unique_ptr<vantor::Resource> resource = std::make_unique<vantor::ResourceInMemory>(plain, true);
        policy.convertToDeformResource(name, resource);
        return resource->extractData();
    };
    const auto read = [&](const std::string& name, const std::string& bytes) {
        std::unique_ptr<vantor::Resource> resource = std::make_unique<vantor::ResourceInMemory>(bytes, true);
        policy.convertToPlainResource(name, resource);
        return resource->extractData();
    };
    for (const std::string extension : {".png", ".jpg"}) {
        SCOPED_TRACE(extension);
        const std::string name = "haircuts/bob/texture" + extension;
        const std::string image = encodeImage(extension);
        EXPECT_EQ(read(name, stored(name, image)), image);

        // A changed byte garbles its cipher block and one byte of the next.
        std::string changed = stored(name, image);
        // Flipping one bit in the middle leaves the padding at the end intact, so decryption
        // itself succeeds.
        changed[changed.size() / 2] ^= 0x01;
        const std::string what = damagedFailure([&] { read(name, changed); });
        EXPECT_EQ(what.rfind("resource '" + name + "' is damaged or was packed with other keys (", 0), 0u) << what;
        // The message names the resource by its plain name, never by its mangled "res_" form.
        EXPECT_EQ(what.find("res_"), std::string::npos) << what;
    }
    // Here ".png" in the name alone triggers the image check, even though the content was never an
    // image.
    EXPECT_EQ(damagedFailure([&] { read("masks/eye.png", stored("masks/eye.png", "no image here")); }),
              "resource 'masks/eye.png' is damaged or was packed with other keys (neither a PNG nor a JPEG image)");
    // Another name is not judged as an image.
    EXPECT_EQ(read("notes.txt", stored("notes.txt", "no image here")), "no image here");
}

TEST(ResourcePolicyEncrypted, PlainContentIsBoundedByTheLimit) {
    // 1 MiB of zeros deflates to about a kilobyte: the limit, not the stored size,
    // decides how far it may inflate.
    const std::string content(1 << 20, '\0');
    const auto stored = [&](size_t limit) {
        vantor::ResourcePolicyEncrypted policy(true, new ResourceEncryptor, limit);
        std::unique_ptr<vantor::Resource> resource = std::make_unique<vantor::ResourceInMemory>(content, true);
        policy.convertToDeformResource("data.json", resource);
        resource = std::make_unique<vantor::ResourceInMemory>(resource->extractData(), true);
        policy.convertToPlainResource("data.json", resource);
        return resource;
    };
    // A limit one byte below the plain size must fail. The exact size must fit, so the limit is
    // inclusive.
    EXPECT_THROW(stored(content.size() - 1), vantor::Failure);
    std::unique_ptr<vantor::Resource> fits = stored(content.size());
    ASSERT_TRUE(fits->good());
    EXPECT_EQ(fits->extractData(), content);
}

TEST(UnityResourcePolicyEncrypted, KeepsTheFolderOfHaircutsAndBlendshapes) {
    const vantor::UnityResourcePolicyEncrypted unity(true, new ResourceEncryptor);
    ResourceEncryptor encryptor;
    EXPECT_EQ(unity.mangleName("/haircuts/short/model.ply"),
              "/haircuts/short/" + encryptor.mangleResourceName("/haircuts/short/model.ply"));
    EXPECT_EQ(unity.mangleName("/blendshapes/set/smile.bin"),
              "/blendshapes/set/" + encryptor.mangleResourceName("/blendshapes/set/smile.bin"));
    // The folder is kept on a plain string prefix, so "/haircutsX" qualifies too. The mangled part
    // still hashes the whole name, folder included.
    EXPECT_EQ(unity.mangleName("/haircutsX/y"), "/haircutsX/" + encryptor.mangleResourceName("/haircutsX/y"));
    EXPECT_EQ(unity.mangleName("templates/x.ply"), encryptor.mangleResourceName("templates/x.ply"));
    // Without the leading slash the name does not match, and only the bare mangled name is
    // returned.
    EXPECT_EQ(unity.mangleName("haircuts/short/model.ply"), encryptor.mangleResourceName("haircuts/short/model.ply"));
}

std::string encodePng(const cv::Mat& image) {
    std::vector<unsigned char> bytes;
    cv::imencode(".png", image, bytes);
    return std::string(bytes.begin(), bytes.end());
}

TEST(ResourceToImage, KeepsChannelsAndDepth) {
    const cv::Mat rgba(3, 2, CV_8UC4, cv::Scalar(1, 2, 3, 4));
    const cv::Mat grey16(2, 5, CV_16UC1, cv::Scalar(40000));
    struct Case {
        cv::Mat image;
        int mode;
    };
    // Even with IMREAD_COLOR the four-channel PNG must come back as CV_8UC4. The 16-bit grey image
    // must keep its depth.
    for (const Case& c : {Case{rgba, cv::IMREAD_COLOR}, Case{grey16, cv::IMREAD_UNCHANGED}}) {
        vantor::ResourceInMemory resource(encodePng(c.image), true);
        const cv::Mat decoded = vantor::resourceToImage(resource, c.mode);
        ASSERT_EQ(decoded.type(), c.image.type());
        // An infinity-norm distance of 0 demands exactly equal pixels.
        EXPECT_EQ(cv::norm(decoded, c.image, cv::NORM_INF), 0.0);
    }
    // Bytes that do not decode are a damaged resource, by the resource's name.
    for (const std::string bytes : {"no image here", ""}) {
        vantor::ResourceInMemory garbage(bytes, true);
        garbage.name = "masks/eye.png";
        EXPECT_EQ(damagedFailure([&] { vantor::resourceToImage(garbage, cv::IMREAD_UNCHANGED); }),
                  "resource 'masks/eye.png' is damaged or was packed with other keys (its content does not decode as "
                  "an image)");
    }
    // The byte-level decoder reports a failure as an empty Mat instead of throwing.
    EXPECT_TRUE(vantor::bytesToImage("no image here").empty());
    vantor::ResourceInMemory bad(encodePng(rgba), false);
    // A resource that is not good fails its read check before any decoding is attempted.
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { vantor::resourceToImage(bad, cv::IMREAD_UNCHANGED); },
                                            "Could not read resource"));
}

}  // namespace
