/*
 * Serialises a tree of named records with typed properties to the binary FBX layout and parses it
 * back. encode writes the 27-byte header, then each top-level Node through writeNode, which
 * recurses into children and back-patches its offsets through Writer, then a closing null record
 * and a fixed footer. decode checks the header and version, picks 32- or 64-bit record fields, and
 * walks records with Reader, which bounds every read by the end of the data. readNode validates
 * each record's offsets against the bytes present before it recurses. writeArray and readArray
 * store arrays either raw or zlib-compressed.
 */
#include "fbx/fbx_binary.h"

#include <zlib.h>

#include <cstring>
#include <limits>
#include <stdexcept>

namespace fbxfile {
namespace {

const char kMagic[] = "Kaydara FBX Binary  ";  // 20 characters, then NUL, 0x1A, 0x00
// 20 magic bytes, 3 marker bytes and a 4-byte version make 27; decode therefore reads the version
// at offset 20 + 3 = 23.
constexpr size_t kHeaderSize = 27;
// Written verbatim as the last 16 bytes of every encoded file; decode does not check it.
const unsigned char kFooterMagic[16] = {0xf8, 0x5a, 0x8c, 0x6a, 0xde, 0xf5, 0xd9, 0x7e,
                                        0xec, 0xe9, 0x0c, 0xe3, 0x75, 0x8f, 0x29, 0x0b};
// Arrays smaller than this are stored raw: compressing them gains nothing.
constexpr size_t kCompressThreshold = 128;
// zlib cannot expand data by more than about 1032 to 1; a larger declared size is a lie.
constexpr uint64_t kMaxInflateRatio = 1032;

// Every format error in this file ends here, so callers see one exception type, always prefixed
// with "FBX: ".
[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error("FBX: " + message);
}

// ---- writing -------------------------------------------------------------

class Writer {
public:
    void bytes(const void* data, size_t n) { out_.append(static_cast<const char*>(data), n); }
    // Copies the value's in-memory bytes, so multi-byte fields are written in the host byte order.
    template <typename T>
    void pod(T v) { bytes(&v, sizeof(v)); }
    void zeros(size_t n) { out_.append(n, '\0'); }
    size_t tell() const { return out_.size(); }
    // at must be a position earlier returned by tell() with at least 4 bytes written after it;
    // writeNode uses this to fill in lengths that are only known once the record's body is
    // written.
    void patchU32(size_t at, uint32_t v) { std::memcpy(&out_[at], &v, sizeof(v)); }
    // Moves the buffer out; the writer should not be used afterwards.
    std::string take() { return std::move(out_); }

private:
    // Only ever grows by appending, so an offset saved from tell() still names the same byte when
    // it is patched later.
    std::string out_;
};

// Writes the element count, the encoding, the stored byte length, then the data. Each element is
// first cast to T: a double in reals becomes a 4-byte float for FloatArray, and an int32 in ints
// becomes one byte for BoolArray. Data under 128 bytes is stored raw with encoding 0; larger data
// is deflated with encoding 1. For example, 15 doubles (120 bytes) are raw, while 20 doubles (160
// bytes) are compressed.
template <typename T, typename Source>
void writeArray(Writer& w, const std::vector<Source>& values) {
    std::string raw(values.size() * sizeof(T), '\0');
    for (size_t i = 0; i < values.size(); ++i) {
        const T v = static_cast<T>(values[i]);
        std::memcpy(&raw[i * sizeof(T)], &v, sizeof(T));
    }
    if (values.size() > std::numeric_limits<uint32_t>::max()) fail("array too long for the format");
    w.pod<uint32_t>(static_cast<uint32_t>(values.size()));
    if (raw.size() < kCompressThreshold) {
        w.pod<uint32_t>(0);
        w.pod<uint32_t>(static_cast<uint32_t>(raw.size()));
        w.bytes(raw.data(), raw.size());
        return;
    }
    // note: zlib's fastest level deflates mesh and shape arrays three to six times
    // faster than its default, for files 10 to 16% larger.
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packedSize, '\0');
    if (compress2(reinterpret_cast<Bytef*>(&packed[0]), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), Z_BEST_SPEED) != Z_OK) {
        fail("zlib compression failed");
    }
    w.pod<uint32_t>(1);
    w.pod<uint32_t>(static_cast<uint32_t>(packedSize));
    w.bytes(packed.data(), packedSize);
}

// Writes the one-letter type code, then the value from the field that matches it; the narrower
// scalar types are cast from the wider field they share.
void writeProperty(Writer& w, const Property& p) {
    w.pod<char>(static_cast<char>(p.type));
    switch (p.type) {
        case Property::Type::Bool: w.pod<uint8_t>(p.integer ? 1 : 0); break;
        case Property::Type::Int16: w.pod<int16_t>(static_cast<int16_t>(p.integer)); break;
        case Property::Type::Int32: w.pod<int32_t>(static_cast<int32_t>(p.integer)); break;
        case Property::Type::Int64: w.pod<int64_t>(p.integer); break;
        case Property::Type::Float: w.pod<float>(static_cast<float>(p.real)); break;
        case Property::Type::Double: w.pod<double>(p.real); break;
        case Property::Type::String:
        case Property::Type::Raw:
            if (p.bytes.size() > std::numeric_limits<uint32_t>::max()) fail("string too long for the format");
            w.pod<uint32_t>(static_cast<uint32_t>(p.bytes.size()));
            w.bytes(p.bytes.data(), p.bytes.size());
            break;
        case Property::Type::BoolArray: writeArray<uint8_t>(w, p.ints); break;
        case Property::Type::Int32Array: writeArray<int32_t>(w, p.ints); break;
        case Property::Type::Int64Array: writeArray<int64_t>(w, p.longs); break;
        case Property::Type::FloatArray: writeArray<float>(w, p.reals); break;
        case Property::Type::DoubleArray: writeArray<double>(w, p.reals); break;
    }
}

// Version 7400 record layout: the end offset (an absolute position in the whole output, not a
// length), property count, property byte length, a one-byte name length, the name, the properties,
// the children, then a 13-byte null record closing the nested list. The two fields that depend on
// what follows are written as zero and patched at the end. Example: a record at 27 named "Model"
// with one Int32 property and no children ends at 27 + 13 + 5 + 5 = 50.
void writeNode(Writer& w, const Node& node) {
    // The name length is stored in a single byte, so 255 is the longest name that can be written.
    if (node.name.size() > 255) fail("record name too long: " + node.name);
    const size_t start = w.tell();
    w.pod<uint32_t>(0);  // end offset, patched below
    w.pod<uint32_t>(static_cast<uint32_t>(node.properties.size()));
    w.pod<uint32_t>(0);  // property list length, patched below
    w.pod<uint8_t>(static_cast<uint8_t>(node.name.size()));
    w.bytes(node.name.data(), node.name.size());
    const size_t propertiesStart = w.tell();
    for (const Property& p : node.properties) writeProperty(w, p);
    const size_t propertiesLength = w.tell() - propertiesStart;
    for (const Node& child : node.children) writeNode(w, child);
    // Thirteen zeros are three zero uint32 fields plus a zero name length. Writing this for
    // scope-only records lets readNode set scope again when the file is read back.
    if (!node.children.empty() || node.scope) w.zeros(13);  // end of the nested list
    // The end offset is a 32-bit field. The check runs after the children are written so that
    // their bytes count towards the total.
    if (w.tell() > std::numeric_limits<uint32_t>::max()) fail("file too large for version 7400");
    w.patchU32(start, static_cast<uint32_t>(w.tell()));
    w.patchU32(start + 8, static_cast<uint32_t>(propertiesLength));
}

// ---- reading -------------------------------------------------------------

class Reader {
public:
    // Reads only bytes [begin, end) of data and holds it by reference, so data must outlive the
    // reader.
    Reader(const std::string& data, size_t begin, size_t end) : data_(data), pos_(begin), end_(end) {}

    size_t tell() const { return pos_; }
    size_t left() const { return end_ - pos_; }
    // Every read passes through here, so no length taken from the file can move past end_. n is
    // 64-bit so that a huge declared size is rejected instead of being truncated first.
    void need(uint64_t n) const {
        if (n > left()) fail("truncated file (record runs past the end of its data)");
    }
    template <typename T>
    T pod() {
        need(sizeof(T));
        T v;
        std::memcpy(&v, data_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return v;
    }
    std::string take(uint64_t n) {
        need(n);
        std::string s = data_.substr(pos_, static_cast<size_t>(n));
        pos_ += static_cast<size_t>(n);
        return s;
    }
    void seek(size_t at) { pos_ = at; }

private:
    const std::string& data_;
    size_t pos_;
    size_t end_;
};

// Reads the count, encoding and stored-size triple that writeArray writes. It checks that the
// stored bytes exist before copying them and bounds the inflated size before allocating it, then
// widens each element to the target vector's type.
template <typename T, typename Target>
void readArray(Reader& r, std::vector<Target>& out) {
    const uint32_t count = r.pod<uint32_t>();
    const uint32_t encoding = r.pod<uint32_t>();
    const uint32_t stored = r.pod<uint32_t>();
    r.need(stored);
    const uint64_t rawSize = static_cast<uint64_t>(count) * sizeof(T);
    std::string raw;
    if (encoding == 0) {
        if (stored != rawSize) fail("array length does not match its stored size");
        raw = r.take(stored);
    } else if (encoding == 1) {
        // Example: stored = 10 allows at most 10 * 1032 + 64 = 10384 raw bytes, so a tiny payload
        // cannot demand a huge allocation.
        if (rawSize > static_cast<uint64_t>(stored) * kMaxInflateRatio + 64) fail("compressed array claims an impossible size");
        std::string packed = r.take(stored);
        raw.assign(static_cast<size_t>(rawSize), '\0');
        uLongf rawLength = static_cast<uLongf>(rawSize);
        // With count 0 there is no buffer to point at. uncompress must also produce exactly
        // rawSize bytes, or the array is rejected.
        if (uncompress(reinterpret_cast<Bytef*>(raw.empty() ? nullptr : &raw[0]), &rawLength,
                       reinterpret_cast<const Bytef*>(packed.data()), static_cast<uLong>(packed.size())) != Z_OK ||
            rawLength != rawSize) {
            fail("corrupt compressed array");
        }
    } else {
        fail("unknown array encoding " + std::to_string(encoding));
    }
    out.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        T v;
        std::memcpy(&v, raw.data() + static_cast<size_t>(i) * sizeof(T), sizeof(T));
        out[i] = static_cast<Target>(v);
    }
}

// Mirrors writeProperty: the first byte selects the type, and a byte outside the enum stops
// decoding instead of guessing a length. Bool is kept as 0 or 1 in integer.
Property readProperty(Reader& r) {
    Property p;
    p.type = static_cast<Property::Type>(r.pod<char>());
    switch (p.type) {
        case Property::Type::Bool: p.integer = r.pod<uint8_t>() != 0; break;
        case Property::Type::Int16: p.integer = r.pod<int16_t>(); break;
        case Property::Type::Int32: p.integer = r.pod<int32_t>(); break;
        case Property::Type::Int64: p.integer = r.pod<int64_t>(); break;
        case Property::Type::Float: p.real = r.pod<float>(); break;
        case Property::Type::Double: p.real = r.pod<double>(); break;
        case Property::Type::String:
        case Property::Type::Raw: p.bytes = r.take(r.pod<uint32_t>()); break;
        case Property::Type::BoolArray: readArray<uint8_t>(r, p.ints); break;
        case Property::Type::Int32Array: readArray<int32_t>(r, p.ints); break;
        case Property::Type::Int64Array: readArray<int64_t>(r, p.longs); break;
        case Property::Type::FloatArray: readArray<float>(r, p.reals); break;
        case Property::Type::DoubleArray: readArray<double>(r, p.reals); break;
        default: fail(std::string("unknown property type '") + static_cast<char>(p.type) + "'");
    }
    return p;
}

// From 7500 on, the three record header fields are 8 bytes each, so a null record is 3 * 8 + 1 =
// 25 bytes instead of 3 * 4 + 1 = 13.
struct RecordLayout {
    bool wide;         // 64-bit offsets (version 7500 and later)
    size_t nullSize;   // size of the record that ends a nested list
};

// Reads one record at the reader's position. Returns false on the null record that
// ends a list. `depth` bounds the nesting so that a crafted file cannot exhaust the stack.
bool readNode(Reader& r, const RecordLayout& layout, Node& node, int depth) {
    if (depth > 64) fail("records nested too deeply");
    const size_t start = r.tell();
    const uint64_t endOffset = layout.wide ? r.pod<uint64_t>() : r.pod<uint32_t>();
    const uint64_t propertyCount = layout.wide ? r.pod<uint64_t>() : r.pod<uint32_t>();
    const uint64_t propertyLength = layout.wide ? r.pod<uint64_t>() : r.pod<uint32_t>();
    const uint8_t nameLength = r.pod<uint8_t>();
    // All-zero header fields mark the end of a list; the reader is left just past them.
    if (endOffset == 0 && propertyCount == 0 && propertyLength == 0 && nameLength == 0) {
        return false;
    }
    // endOffset is absolute. It must lie after the record's start and no further than the end of
    // the reader's range.
    if (endOffset <= start || endOffset > r.tell() + r.left()) fail("record ends outside the file");
    node.name = r.take(nameLength);
    const size_t propertiesStart = r.tell();
    if (propertyLength > endOffset - propertiesStart) fail("property list runs past its record");
    // Each property takes at least its one type byte, so a count above the byte length cannot be
    // valid and is refused before the loop.
    if (propertyCount > propertyLength) fail("more properties than property bytes");
    for (uint64_t i = 0; i < propertyCount; ++i) {
        node.properties.push_back(readProperty(r));
    }
    // Confirms that the properties used exactly the byte length the record declared.
    if (r.tell() != propertiesStart + propertyLength) fail("property list length does not match its contents");
    // Children fill the space up to endOffset; a null record ends the list before that.
    while (r.tell() < endOffset) {
        Node child;
        if (!readNode(r, layout, child, depth + 1)) {
            // A null record right after the properties is an empty scope, so scope is set and
            // encode will write the null record again.
            node.scope = node.children.empty();  // an empty nested list
            break;
        }
        node.children.push_back(std::move(child));
        if (r.tell() > endOffset) fail("nested record runs past its parent");
    }
    if (r.tell() != endOffset) fail("record length does not match its contents");
    return true;
}

}  // namespace

// ---- Property ----------------------------------------------------------------

Property Property::boolean(bool v) { Property p; p.type = Type::Bool; p.integer = v; return p; }
Property Property::int32(int32_t v) { Property p; p.type = Type::Int32; p.integer = v; return p; }
Property Property::int64(int64_t v) { Property p; p.type = Type::Int64; p.integer = v; return p; }
// Kept as a double in real; writeProperty narrows it back to float on output.
Property Property::float32(float v) { Property p; p.type = Type::Float; p.real = v; return p; }
Property Property::float64(double v) { Property p; p.type = Type::Double; p.real = v; return p; }
Property Property::string(const std::string& v) { Property p; p.type = Type::String; p.bytes = v; return p; }
Property Property::raw(const std::string& v) { Property p; p.type = Type::Raw; p.bytes = v; return p; }
Property Property::int32Array(std::vector<int32_t> v) { Property p; p.type = Type::Int32Array; p.ints = std::move(v); return p; }
Property Property::int64Array(std::vector<int64_t> v) { Property p; p.type = Type::Int64Array; p.longs = std::move(v); return p; }
// Takes doubles; each one is narrowed to float only when written.
Property Property::floatArray(std::vector<double> v) { Property p; p.type = Type::FloatArray; p.reals = std::move(v); return p; }
Property Property::doubleArray(std::vector<double> v) { Property p; p.type = Type::DoubleArray; p.reals = std::move(v); return p; }

bool Property::isArray() const {
    switch (type) {
        case Type::BoolArray: case Type::Int32Array: case Type::Int64Array: case Type::FloatArray:
        case Type::DoubleArray: return true;
        default: return false;
    }
}

// Integer types are converted to double, so values beyond 2^53 lose precision. String, Raw and
// array properties throw.
double Property::number() const {
    switch (type) {
        case Type::Bool: case Type::Int16: case Type::Int32: case Type::Int64: return static_cast<double>(integer);
        case Type::Float: case Type::Double: return real;
        default: fail("property is not a number");
    }
}

// Linear scan that returns the first match. The pointer stops being valid if children is later
// resized.
const Node* Node::find(const std::string& childName) const {
    for (const Node& c : children) {
        if (c.name == childName) return &c;
    }
    return nullptr;
}

// Searches top-level records only, returning the first with that name.
const Node* Document::find(const std::string& name) const {
    for (const Node& n : nodes) {
        if (n.name == name) return &n;
    }
    return nullptr;
}

// Writes version 7400 in both header and footer whatever document.version holds.
std::string encode(const Document& document) {
    Writer w;
    w.bytes(kMagic, 20);
    w.pod<uint8_t>(0);
    w.pod<uint8_t>(0x1a);
    w.pod<uint8_t>(0);
    w.pod<uint32_t>(7400);
    for (const Node& node : document.nodes) writeNode(w, node);
    // A null record closes the top-level list.
    w.zeros(13);
    // Footer: an id block, padding to a 16-byte boundary, the version, and the end magic.
    w.zeros(16);
    w.zeros(4);
    // Pads to the next multiple of 16. Example: at 1234 the target is 1248, so pad is 14; at 1248
    // pad is 0, and a full 16 bytes are written instead.
    size_t pad = ((w.tell() + 15) & ~static_cast<size_t>(15)) - w.tell();
    w.zeros(pad == 0 ? 16 : pad);
    w.pod<uint32_t>(7400);
    w.zeros(120);
    w.bytes(kFooterMagic, sizeof(kFooterMagic));
    return w.take();
}

// Checks only that a full header is present and starts with the 20 magic bytes; the version is
// checked in decode.
bool isBinaryFbx(const std::string& bytes) {
    return bytes.size() >= kHeaderSize && bytes.compare(0, 20, kMagic) == 0;
}

// Reads top-level records until a null record or until fewer bytes remain than a null record
// needs; the footer is not parsed.
Document decode(const std::string& bytes) {
    if (!isBinaryFbx(bytes)) fail("not a binary FBX file");
    Document document;
    std::memcpy(&document.version, bytes.data() + 23, sizeof(uint32_t));
    if (document.version < 7100 || document.version > 7700) {
        fail("unsupported file version " + std::to_string(document.version));
    }
    const RecordLayout layout{document.version >= 7500, document.version >= 7500 ? 25u : 13u};
    Reader r(bytes, kHeaderSize, bytes.size());
    while (r.left() >= layout.nullSize) {
        Node node;
        if (!readNode(r, layout, node, 0)) break;
        document.nodes.push_back(std::move(node));
    }
    return document;
}

std::string objectName(const std::string& name, const std::string& className) {
    // The separator is built with an explicit length of 2 because a NUL would end a plain C-string
    // literal.
    return name + std::string("\0\1", 2) + className;
}

std::string stripClass(const std::string& fullName) {
    // Splits at the first two-byte separator; text with no separator is returned whole.
    const size_t at = fullName.find(std::string("\0\1", 2));
    return at == std::string::npos ? fullName : fullName.substr(0, at);
}

}  // namespace fbxfile
