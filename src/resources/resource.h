// Resources: named content that a ResourceManager hands out, read whole or as a stream.
#pragma once

#include <fstream>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace vantor {

// Base of everything a manager returns. A resource is owned by its caller
// (std::unique_ptr<Resource>); a stream returned by getStream() lives as long as
// the resource.
class Resource {
public:
    virtual ~Resource();

    // Whether the content can be read.
    virtual bool good() const = 0;
    // The whole content. A resource that is not good fails a check.
    virtual std::string extractData() = 0;
    // The content as a stream. A resource that is not good fails a check.
    virtual std::istream& getStream() = 0;

    // The requested (unmangled) name; set only by ResourceManagerFilesystem::getResource,
    // empty otherwise. The failed checks of a read add it to their text as
    // " (resource '<name>')" when it is set.
    std::string name;

protected:
    std::string nameForMessages() const;
};

// A resource on one file, opened for binary reading when the object is made and
// kept open until it is destroyed. Construction never fails: a file that cannot be
// opened leaves the resource not good, and its first read fails the check
// "stream.good()" with "Could not open file for reading, file: " and the path.
class ResourceFilesystem : public Resource {
public:
    explicit ResourceFilesystem(const std::string& fullPath);

    // True while the stream has none of its fail, bad and end-of-file flags; so a
    // stream read to its end is no longer good.
    bool good() const override;
    // Reads from the start to the end of the file.
    std::string extractData() override;
    // The file stream itself, at its current position.
    std::istream& getStream() override;

    std::string getFullPath() const { return fullPath; }

private:
    std::string fullPath;
    std::ifstream stream;
};

// A resource over bytes held in memory; a not-good one (a failed decompression or
// host delivery) fails its first read with the check "good()" and "Could not read
// resource".
class ResourceInMemory : public Resource {
public:
    ResourceInMemory(std::string data, bool good);
    // Copies the bytes.
    ResourceInMemory(const std::vector<char>& data, bool good);
    ~ResourceInMemory() override;

    bool good() const override { return isGood; }
    // Moves the content out: a second call returns an empty string. A stream made
    // before keeps reading the content, from a copy it then holds.
    std::string extractData() override;
    // The first call makes a seekable stream over the current content itself (no copy:
    // a network of 500 MB is held once); later calls return that same stream, with its
    // read position.
    std::istream& getStream() override;

private:
    class ViewBuffer;

    std::string data;
    bool isGood;
    std::unique_ptr<ViewBuffer> buffer;
    std::unique_ptr<std::istream> stream;
};

// Throws vantor::Failure "resource '<name>' is damaged or was packed with other keys
// (<why>)": the one message of a resource whose content cannot be used as stored.
// `name` is the plain name the program asked for, never the stored one.
[[noreturn]] void throwDamagedResource(const std::string& name, const std::string& why);

}  // namespace vantor
