#include "resources/resource.h"

#include <cstddef>
#include <streambuf>
#include <utility>

#include "core/check.h"
#include "resources/file_bytes.h"

namespace vantor {

Resource::~Resource() = default;

// note: the stored name means nothing to a user, and the key is never shown.
void throwDamagedResource(const std::string& name, const std::string& why) {
    throw Failure("resource '" + name + "' is damaged or was packed with other keys (" + why + ")");
}

std::string Resource::nameForMessages() const {
    return name.empty() ? std::string() : " (resource '" + name + "')";
}

ResourceFilesystem::ResourceFilesystem(const std::string& fullPath)
    : fullPath(fullPath), stream(fullPath, std::ios::in | std::ios::binary) {}

bool ResourceFilesystem::good() const { return stream.good(); }

std::istream& ResourceFilesystem::getStream() {
    CHECK(stream.good()) << "Could not open file for reading, file: " << fullPath << nameForMessages();
    return stream;
}

std::string ResourceFilesystem::extractData() {
    CHECK(stream.good()) << "Could not open file for reading, file: " << fullPath << nameForMessages();
    // note: the content is read until the file ends rather than by a size taken from
    // the end position, which means nothing for a directory or a device.
    stream.seekg(0, std::ios::beg);
    std::string data;
    const bool read = detail::readRemainingBytes(stream, data);
    CHECK(read && stream.good()) << "Could not read file: " << fullPath << nameForMessages();
    return data;
}

// A read-only stream buffer over bytes owned elsewhere (or, once they are moved away, by
// a copy of its own), seekable inside them.
class ResourceInMemory::ViewBuffer : public std::streambuf {
public:
    explicit ViewBuffer(const std::string& bytes) { view(bytes, 0); }

    // Copies the bytes into the buffer's own storage, at the same read position.
    void keepCopy() {
        if (eback() == kept.data()) return;
        const std::ptrdiff_t position = gptr() - eback();
        kept.assign(eback(), egptr());
        view(kept, position);
    }

protected:
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override {
        const off_type size = egptr() - eback();
        const off_type here = gptr() - eback();
        const off_type base = direction == std::ios_base::beg ? 0 : direction == std::ios_base::cur ? here : size;
        // note: the offset comes from a caller; compared without overflow.
        const bool inside = offset < 0 ? offset >= -base : offset <= size - base;
        if ((which & std::ios_base::in) == 0 || !inside) {
            return pos_type(off_type(-1));
        }
        setg(eback(), eback() + base + offset, egptr());
        return pos_type(base + offset);
    }

    pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
        return seekoff(off_type(position), std::ios_base::beg, which);
    }

private:
    void view(const std::string& bytes, std::ptrdiff_t position) {
        // note: only read through; the stream buffer interface takes non-const pointers.
        char* begin = const_cast<char*>(bytes.data());
        setg(begin, begin + position, begin + bytes.size());
    }

    std::string kept;
};

ResourceInMemory::ResourceInMemory(std::string data, bool good) : data(std::move(data)), isGood(good) {}

ResourceInMemory::ResourceInMemory(const std::vector<char>& data, bool good)
    : data(data.begin(), data.end()), isGood(good) {}

ResourceInMemory::~ResourceInMemory() = default;

std::string ResourceInMemory::extractData() {
    CHECK(good()) << "Could not read resource" << nameForMessages();
    if (buffer) buffer->keepCopy();
    std::string out = std::move(data);
    data.clear();
    return out;
}

std::istream& ResourceInMemory::getStream() {
    CHECK(good()) << "Could not read resource" << nameForMessages();
    if (!stream) {
        buffer = std::make_unique<ViewBuffer>(data);
        stream = std::make_unique<std::istream>(buffer.get());
    }
    return *stream;
}

}  // namespace vantor
