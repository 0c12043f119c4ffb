// The binary FBX container: a tree of named records, each with a list of typed
// properties. This layer knows nothing of scenes; fbx_scene_io.cpp maps scenes onto it.
//
// Files are written as version 7400 (32-bit record offsets). The reader accepts
// 7100 to 7700 and checks every offset, length and array size against the bytes
// present before it allocates or reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fbxfile {

// One typed property value of a record.
struct Property {
    enum class Type : char {
        Bool = 'C',
        Int16 = 'Y',
        Int32 = 'I',
        Int64 = 'L',
        Float = 'F',
        Double = 'D',
        String = 'S',
        Raw = 'R',
        BoolArray = 'b',
        Int32Array = 'i',
        Int64Array = 'l',
        FloatArray = 'f',
        DoubleArray = 'd',
    };

    Type type = Type::Int32;
    int64_t integer = 0;             // Bool, Int16, Int32, Int64
    double real = 0.0;               // Float, Double
    std::string bytes;               // String, Raw
    std::vector<int32_t> ints;       // Int32Array, BoolArray (0 or 1)
    std::vector<int64_t> longs;      // Int64Array
    std::vector<double> reals;       // FloatArray, DoubleArray

    static Property boolean(bool v);
    static Property int32(int32_t v);
    static Property int64(int64_t v);
    static Property float32(float v);
    static Property float64(double v);
    static Property string(const std::string& v);
    static Property raw(const std::string& v);
    static Property int32Array(std::vector<int32_t> v);
    static Property int64Array(std::vector<int64_t> v);
    static Property floatArray(std::vector<double> v);
    static Property doubleArray(std::vector<double> v);

    bool isArray() const;
    // Numeric value of a scalar property (any integer or real type).
    double number() const;
};

struct Node {
    std::string name;
    std::vector<Property> properties;
    std::vector<Node> children;
    // Write an (empty) nested list even without children: readers expect a scope on
    // some records ("{ }" in the text form).
    bool scope = false;

    Node() = default;
    explicit Node(std::string n) : name(std::move(n)) {}

    Node& add(Property p) {
        properties.push_back(std::move(p));
        return *this;
    }
    Node& child(const std::string& childName) {
        children.emplace_back(childName);
        return children.back();
    }
    // First child with this name, or null.
    const Node* find(const std::string& childName) const;
};

// The whole file: its version and top-level records.
struct Document {
    uint32_t version = 7400;
    std::vector<Node> nodes;

    const Node* find(const std::string& name) const;
};

// Encodes a document; large arrays are zlib-compressed.
std::string encode(const Document& document);
// Decodes a binary FBX file. Throws std::runtime_error with a clear message on a
// file that is not binary FBX or whose structure does not fit its bytes.
Document decode(const std::string& bytes);
// Whether the bytes start with the binary FBX magic.
bool isBinaryFbx(const std::string& bytes);

// FBX writes object names as "Name\0\1Class".
std::string objectName(const std::string& name, const std::string& className);
// The name part of "Name\0\1Class" (the whole text when there is no class part).
std::string stripClass(const std::string& fullName);

}  // namespace fbxfile
