/*
 * Round-trips a document through fbxfile's binary encoder and decoder, and checks that malformed
 * bytes are refused. sampleDocument builds a tree that uses every property kind, including a
 * 1000-element double array and nodes with no properties. expectSameNode compares two trees
 * recursively, field by field. The corruption cases overwrite single 32-bit fields at offsets
 * located in a good encoding, so each case targets one field, and each must make decode throw
 * std::runtime_error.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "fbx/fbx_binary.h"

using fbxfile::Document;
using fbxfile::Node;
using fbxfile::Property;

namespace {

Document sampleDocument() {
    Document doc;
    Node& a = doc.nodes.emplace_back("Alpha");
    // add returns the node, so calls chain; 1LL << 40 does not fit in 32 bits, so the int64 path
    // is exercised.
    a.add(Property::boolean(true)).add(Property::int32(-7)).add(Property::int64(1LL << 40)).add(Property::float32(1.5f));
    // The length-taking string constructor keeps the embedded zero bytes, so raw data must survive
    // byte for byte.
    a.add(Property::float64(-2.25)).add(Property::string(fbxfile::objectName("Head", "Model"))).add(Property::raw(std::string("\0\1\2", 3)));
    Node& child = a.child("Arrays");
    child.add(Property::int32Array({1, -2, 3}));
    std::vector<double> big(1000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = 0.5 * static_cast<double>(i);
    child.add(Property::doubleArray(big));  // large enough to be compressed
    child.add(Property::floatArray({0.25, 4.0}));
    child.add(Property::int64Array({5, 6}));
    // A property-less child with scope set checks that the flag survives on its own; Beta adds a
    // second, entirely empty top-level node.
    a.child("Empty").scope = true;
    doc.nodes.emplace_back("Beta");
    return doc;
}

void expectSameNode(const Node& a, const Node& b) {
    EXPECT_EQ(a.name, b.name);
    ASSERT_EQ(a.properties.size(), b.properties.size()) << a.name;
    for (size_t i = 0; i < a.properties.size(); ++i) {
        const Property& p = a.properties[i];
        const Property& q = b.properties[i];
        EXPECT_EQ(p.type, q.type);
        EXPECT_EQ(p.integer, q.integer);
        EXPECT_EQ(p.real, q.real);
        EXPECT_EQ(p.bytes, q.bytes);
        EXPECT_EQ(p.ints, q.ints);
        EXPECT_EQ(p.longs, q.longs);
        EXPECT_EQ(p.reals, q.reals);
    }
    EXPECT_EQ(a.scope, b.scope) << a.name;
    ASSERT_EQ(a.children.size(), b.children.size()) << a.name;
    for (size_t i = 0; i < a.children.size(); ++i) expectSameNode(a.children[i], b.children[i]);
}

// Offsets of the first record of an encoded document.
constexpr size_t kFirstRecord = 27;

}  // namespace

TEST(FbxContainer, RoundTripKeepsEveryPropertyType) {
    const Document doc = sampleDocument();
    const std::string bytes = fbxfile::encode(doc);
    ASSERT_TRUE(fbxfile::isBinaryFbx(bytes));
    // Passing the length 23 lets the comparison include the header's embedded zero bytes.
    EXPECT_EQ(bytes.compare(0, 23, std::string("Kaydara FBX Binary  \0\x1a\0", 23)), 0);
    const Document back = fbxfile::decode(bytes);
    // The version is the 4 bytes after the 23-byte header, which is why the first record starts at
    // 27.
    EXPECT_EQ(back.version, 7400u);
    ASSERT_EQ(back.nodes.size(), doc.nodes.size());
    for (size_t i = 0; i < doc.nodes.size(); ++i) expectSameNode(doc.nodes[i], back.nodes[i]);
    // Property 5 holds the objectName string; stripClass gives back the plain name.
    EXPECT_EQ(fbxfile::stripClass(back.nodes[0].properties[5].bytes), "Head");
}

TEST(FbxContainer, BadBytesAreRefusedWithAClearError) {
    const std::string good = fbxfile::encode(sampleDocument());
    // Copies the good bytes and overwrites the 4 at the given offset with value in host byte
    // order.
    auto patched = [&good](size_t at, uint32_t value) {
        std::string b = good;
        std::memcpy(&b[at], &value, sizeof(value));
        return b;
    };
    // The first property of "Arrays" is the int32 array; find it by its type byte.
    const size_t arraysName = good.find("Arrays");
    // The name is 6 characters, so the next byte is the first property's type byte.
    const size_t firstArray = arraysName + 6;  // 'i', then count, encoding, stored length
    // The search starts past the int32 array's type byte, 12 header bytes and 12 data bytes, so
    // the next 'd' is the double array's type byte.
    const size_t bigArray = good.find('d', firstArray + 1 + 12 + 12);
    ASSERT_NE(arraysName, std::string::npos);
    ASSERT_EQ(good[firstArray], 'i');
    ASSERT_EQ(good[bigArray], 'd');

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not fbx", std::string("Kaydara FBX ASCII ... not binary at all")},
        {"truncated header", good.substr(0, 20)},
        {"truncated record", good.substr(0, kFirstRecord + 40)},
        {"record end past the file", patched(kFirstRecord, 0x7fffffff)},
        {"record end before its start", patched(kFirstRecord, 3)},
        {"array count larger than its data", patched(firstArray + 1, 1000)},
        {"compressed array claiming a huge size", patched(bigArray + 1, 0x40000000)},
        {"unknown array encoding", patched(firstArray + 5, 7)},
        {"corrupt compressed data", [&] {
             std::string b = good;
             // Compressed data starts 13 bytes after the type byte; skipping 2 more leaves the
             // stream's first bytes intact and scrambles 16 bytes of its body.
             for (size_t i = 0; i < 16; ++i) b[bigArray + 13 + 2 + i] ^= 0x5a;
             return b;
         }()},
        {"unsupported version", patched(23, 6100)},
    };
    for (const auto& [label, bytes] : cases) {
        EXPECT_THROW(fbxfile::decode(bytes), std::runtime_error) << label;
    }
}

TEST(FbxContainer, DeepNestingIsRefused) {
    Document doc;
    Node* n = &doc.nodes.emplace_back("N");
    // 80 children under one top-level node give a chain 81 deep; encoding accepts it, but decoding
    // must refuse.
    for (int i = 0; i < 80; ++i) n = &n->child("N");
    EXPECT_THROW(fbxfile::decode(fbxfile::encode(doc)), std::runtime_error);
}
