#include "resources/resource.h"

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

ResourceInMemory::ResourceInMemory(std::string data, bool good) : data(std::move(data)), isGood(good) {}

ResourceInMemory::ResourceInMemory(const std::vector<char>& data, bool good)
    : data(data.begin(), data.end()), isGood(good) {}

std::string ResourceInMemory::extractData() {
    CHECK(good()) << "Could not read resource" << nameForMessages();
    std::string out = std::move(data);
    data.clear();
    return out;
}

std::istream& ResourceInMemory::getStream() {
    CHECK(good()) << "Could not read resource" << nameForMessages();
    if (!stream) {
        stream = std::make_unique<std::istringstream>(data);
    }
    return *stream;
}

}  // namespace vantor
