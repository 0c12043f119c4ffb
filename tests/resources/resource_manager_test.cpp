/*
 * Tests resources and the managers that hand them out. ResourceFilesystem reads a file on demand,
 * ResourceInMemory holds bytes it was given, and a manager's policy is either plain (nullptr) or
 * encrypted, where stored names and bytes differ from the plain ones. ResourceManager keeps a
 * process-wide instance with a default fallback; ResourceManagerFilesystem joins a root with
 * names, refuses names that leave the root and copies files in with putResource;
 * ResourceManagerExternal asks a host callback, which answers by calling putResource. Failures
 * show up as glog check messages, log lines or vantor::Failure exceptions that name the resource.
 */
#include <gtest/gtest.h>

#include <glog/logging.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "resources/resource.h"
#include "resources/resource_manager.h"
#include "resources/resource_policy.h"
#include "test_support.h"

namespace {

using vantor::Resource;
using vantor::ResourceManager;
using vantor::ResourceManagerFilesystem;

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Shows INFO and WARNING lines for the object's lifetime.
class VerboseLog {
public:
    // Lowers the global glog threshold so that INFO and WARNING lines reach stderr for hasLogLine,
    // and restores the saved level on destruction.
    VerboseLog() : saved_(FLAGS_minloglevel) { FLAGS_minloglevel = google::GLOG_INFO; }
    ~VerboseLog() { FLAGS_minloglevel = saved_; }

private:
    int saved_;
};

// A fresh policy with its own encryptor, built the same way the packed-folder test reads
// vantor-pack output.
vantor::ResourcePolicy* encryptedPolicy() {
    return new vantor::ResourcePolicyEncrypted(true, new vantor::ResourceEncryptor);
}

TEST(ResourceFilesystem, ReadsWholeAndAsStream) {
    vantor_test::TempDir dir;
    // The explicit length keeps the embedded NUL, so the test shows binary content passes through
    // unchanged.
    const std::string content("line one\nline\0two", 17);
    writeFile(dir.file("a.bin"), content);

    vantor::ResourceFilesystem resource(dir.file("a.bin"));
    EXPECT_TRUE(resource.good());
    EXPECT_EQ(resource.getFullPath(), dir.file("a.bin"));
    EXPECT_EQ(resource.extractData(), content);
    // A second extractData returns the same bytes, so reading a file resource does not use it up.
    EXPECT_EQ(resource.extractData(), content);

    std::istream& stream = resource.getStream();
    stream.seekg(0);
    std::string word;
    stream >> word;
    EXPECT_EQ(word, "line");
    // Read to its end, the stream is no longer good and further reads fail.
    while (stream >> word) {
    }
    // good() follows the stream's state. Once reads hit the end, both getStream and extractData
    // fail their stream.good() check.
    EXPECT_FALSE(resource.good());
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { resource.getStream(); }, "Check failed: stream.good() "));
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { resource.extractData(); }, "Check failed: stream.good() "));
}

TEST(ResourceFilesystem, MissingFileAndDirectory) {
    vantor_test::TempDir dir;
    vantor::ResourceFilesystem missing(dir.file("missing.bin"));
    EXPECT_FALSE(missing.good());
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { missing.extractData(); },
        "Check failed: stream.good() Could not open file for reading, file: " + dir.file("missing.bin")));
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { missing.getStream(); }, "Could not open file for reading, file: "));

    // A folder opens as a stream but has no content to read: a clear failure, never a
    // huge allocation from its end position.
    vantor::ResourceFilesystem folder(dir.path());
    // The folder case fails with "Could not read file", not the missing-file message.
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { folder.extractData(); }, "Could not read file: " + dir.path()));
}

TEST(ResourceInMemory, ExtractMovesTheContentOut) {
    vantor::ResourceInMemory resource("bytes", true);
    std::istream& first = resource.getStream();
    // getStream returns the same stream object on every call.
    EXPECT_EQ(&resource.getStream(), &first);
    std::string word;
    first >> word;
    EXPECT_EQ(word, "bytes");
    EXPECT_EQ(resource.extractData(), "bytes");
    // extractData moves the content out, so a second call gives an empty string.
    EXPECT_EQ(resource.extractData(), "");

    vantor::ResourceInMemory emptied("bytes", true);
    emptied.extractData();
    // A stream first requested after extraction sees nothing.
    std::string rest((std::istreambuf_iterator<char>(emptied.getStream())), std::istreambuf_iterator<char>());
    EXPECT_EQ(rest, "");

    // The false flag makes the resource not good, so both accessors fail their good() check.
    vantor::ResourceInMemory bad("bytes", false);
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { bad.extractData(); }, "Check failed: good() Could not read resource"));
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { bad.getStream(); }, "Check failed: good() Could not read resource"));
}

// The stream reads the content in place and seeks in it as a string stream does; one
// made before the content is moved out keeps reading it.
TEST(ResourceInMemory, StreamSeeksInTheContent) {
    vantor::ResourceInMemory resource(std::string("0123456789"), true);
    std::istream& stream = resource.getStream();
    EXPECT_EQ(stream.tellg(), 0);
    stream.seekg(0, std::ios::end);
    EXPECT_EQ(stream.tellg(), 10);
    stream.seekg(-3, std::ios::cur);
    EXPECT_EQ(stream.get(), '7');
    char three[3] = {};
    stream.seekg(2);
    stream.read(three, 3);
    EXPECT_EQ(std::string(three, 3), "234");
    // Beyond either end, from each origin: refused, the position kept.
    const std::pair<std::streamoff, std::ios::seekdir> outside[] = {
        {11, std::ios::beg}, {-1, std::ios::beg}, {1, std::ios::end}, {-6, std::ios::cur}, {6, std::ios::cur}};
    for (const auto& seek : outside) {
        stream.seekg(seek.first, seek.second);
        EXPECT_TRUE(stream.fail()) << seek.first;
        stream.clear();
        EXPECT_EQ(stream.tellg(), 5);
    }
    stream.seekg(4);
    // The extracted string is complete even though the stream is at 4, and the stream goes on
    // reading and seeking afterwards.
    EXPECT_EQ(resource.extractData(), "0123456789");
    const std::string rest((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rest, "456789");
    stream.seekg(0);
    EXPECT_EQ(stream.get(), '0');
}

TEST(ResourceManager, DefaultInstanceIsPlainOverTheWorkingDirectory) {
    VerboseLog verbose;
    // Clears any installed manager, so getInstance has to create the fallback.
    ResourceManager::cleanResourceManager();
    ResourceManager* fallback = nullptr;
    const std::string log = vantor_test::captureStderr([&] {
        fallback = ResourceManager::getInstance();
        EXPECT_EQ(ResourceManager::getInstance(), fallback);
    });
    EXPECT_EQ(fallback->getRootPath(), "");
    EXPECT_EQ(fallback->getResourcePath("templates/x.ply"), "templates/x.ply");
    const std::string message = "Resource manager not initialized! Using default implementation";
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'I', message));
    // The message appears once even though getInstance was called twice, so the fallback is made
    // only once.
    EXPECT_EQ(log.find(message), log.rfind(message));  // logged once

    ResourceManagerFilesystem installed("res", nullptr);
    ResourceManager::initializeResourceManager(&installed);
    EXPECT_EQ(ResourceManager::getInstance(), &installed);
    // Installing nullptr brings back the same fallback object. The global also stops pointing at
    // the stack-allocated manager before that manager is destroyed.
    ResourceManager::initializeResourceManager(nullptr);
    EXPECT_EQ(ResourceManager::getInstance(), fallback);
}

TEST(ResourceManagerFilesystem, PathsAreJoinedWithoutNormalising) {
    // The root and name are joined with "/" as given, so a trailing or leading slash doubles it.
    EXPECT_EQ(ResourceManagerFilesystem("res", nullptr).getResourcePath("a/b.bin"), "res/a/b.bin");
    EXPECT_EQ(ResourceManagerFilesystem("res/", nullptr).getResourcePath("a/b.bin"), "res//a/b.bin");
    EXPECT_EQ(ResourceManagerFilesystem("res", nullptr).getResourcePath("/a/b.bin"), "res//a/b.bin");
    ResourceManagerFilesystem manager("", nullptr);
    manager.setRootPath("other");
    EXPECT_EQ(manager.getRootPath(), "other");
    EXPECT_EQ(manager.getResourcePath("x"), "other/x");
}

TEST(ResourceManagerFilesystem, NamesThatLeaveTheRootAreRefused) {
    ResourceManagerFilesystem rooted("res", nullptr);
    ResourceManagerFilesystem unrooted("", nullptr);
    struct Case {
        ResourceManagerFilesystem* manager;
        const char* name;
    };
    // Any ".." path component is refused, including one after a backslash and a trailing "a/..".
    // So is an absolute name under an empty root.
    const Case refused[] = {
        {&rooted, "../secret"}, {&rooted, "a/../../secret"}, {&rooted, "a/.."},
        {&rooted, "..\\secret"}, {&unrooted, "/etc/passwd"},  {&unrooted, "../secret"},
    };
    for (const Case& c : refused) {
        EXPECT_TRUE(vantor_test::failsWithCheck([&] { c.manager->getResource(c.name); },
                                                "Resource name must stay inside the resources folder"))
            << c.name;
        // putResource refuses the same names, and its message contains the offending name.
        EXPECT_TRUE(vantor_test::failsWithCheck([&] { c.manager->putResource(c.name, "source"); }, c.name)) << c.name;
    }
    // Dots inside names are fine, and under the encrypted policy every stored name is
    // a flat file name.
    EXPECT_EQ(rooted.getResourcePath("a/..b/c..d"), "res/a/..b/c..d");
    ResourceManagerFilesystem encrypted("res", encryptedPolicy());
    // The encrypted policy maps every name to a flat stored name, so no ".." reaches the path.
    EXPECT_EQ(encrypted.getResourcePath("../x").find(".."), std::string::npos);
}

TEST(ResourceManagerFilesystem, PlainPolicyReadsAndStores) {
    vantor_test::TempDir dir;
    writeFile(dir.file("source.txt"), "content");
    ResourceManagerFilesystem manager(dir.file("root"), nullptr);

    // Missing folders under the root, including the root itself, are created.
    manager.putResource("deep/folder/x.txt", dir.file("source.txt"));
    EXPECT_EQ(readFile(dir.file("root/deep/folder/x.txt")), "content");
    std::unique_ptr<Resource> resource = manager.getResource("deep/folder/x.txt");
    EXPECT_EQ(resource->name, "deep/folder/x.txt");
    EXPECT_EQ(resource->extractData(), "content");

    EXPECT_EQ(manager.getResource("any", "given bytes")->extractData(), "given bytes");
    // The byte form wraps the given bytes directly and leaves the name empty.
    EXPECT_EQ(manager.getResource("any", "given bytes")->name, "");
    // The byte-vector forms a host may use; bytes pass through unchanged, zeros included.
    const std::vector<char> bytes = {'a', '\0', 'b'};
    EXPECT_EQ(manager.getResource("any", bytes)->extractData(), std::string("a\0b", 3));
    vantor::ResourceInMemory fromVector(bytes, true);
    EXPECT_EQ(fromVector.extractData(), std::string("a\0b", 3));
    EXPECT_FALSE(vantor::ResourceInMemory(bytes, false).good());

    // A missing file gives a resource that is not good instead of failing at once; the failure
    // comes only on reading.
    std::unique_ptr<Resource> missing = manager.getResource("missing.txt");
    EXPECT_FALSE(missing->good());
    EXPECT_EQ(missing->name, "missing.txt");
}

TEST(ResourceManagerFilesystem, PutResourceFailures) {
    vantor_test::TempDir dir;
    writeFile(dir.file("source.txt"), "content");
    writeFile(dir.file("blocker"), "a file where a folder is needed");
    std::filesystem::create_directory(dir.file("folder"));
    ResourceManagerFilesystem manager(dir.path(), nullptr);

    // A source that cannot be read logs and writes nothing.
    VerboseLog verbose;
    // An unreadable source is logged as an error and no target file appears.
    const std::string log = vantor_test::captureStderr([&] { manager.putResource("x.txt", dir.file("missing")); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'E', "Unable create resource: x.txt, from file: " + dir.file("missing")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("x.txt")));

    // A target that cannot be written, or whose folder cannot be made, is reported to
    // the caller.
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { manager.putResource("folder", dir.file("source.txt")); },
                                            "Could not open file for writing, file: " + dir.file("folder")));
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { manager.putResource("blocker/x.txt", dir.file("source.txt")); },
                                            dir.file("blocker")));
}

TEST(ResourceManagerFilesystem, PutResourceWithoutRootWritesIntoTheWorkingDirectory) {
    vantor_test::TempDir dir;
    writeFile(dir.file("source.txt"), "content");
    const std::string saved = std::filesystem::current_path().string();
    // The working directory is restored before any EXPECT runs, and the results are captured
    // first, so a failing expectation cannot leave later tests in the temp folder.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ResourceManagerFilesystem manager("", nullptr);
    // With an empty root the name alone is the path, so the copy lands in the current directory.
    manager.putResource("copy.txt", "source.txt");
    const std::string copied = readFile("copy.txt");
    const bool isFile = std::filesystem::is_regular_file("copy.txt");
    ASSERT_EQ(chdir(saved.c_str()), 0);
    EXPECT_TRUE(isFile);
    EXPECT_EQ(copied, "content");
}

TEST(ResourceManagerFilesystem, EncryptedMissingAndCorruptResources) {
    vantor_test::TempDir dir;
    ResourceManagerFilesystem manager(dir.path(), encryptedPolicy());
    // The stored path is under the mangled name, not "data.json".
    const std::string storedPath = manager.getResourcePath("data.json");

    // Missing: not good; the read's check names the stored file and the plain name.
    std::unique_ptr<Resource> missing = manager.getResource("data.json");
    EXPECT_FALSE(missing->good());
    // The missing case fails only when read, and its message names both the stored path and the
    // plain name.
    EXPECT_TRUE(vantor_test::failsWithCheck(
        [&] { missing->extractData(); },
        "Could not open file for reading, file: " + storedPath + " (resource 'data.json')"));

    // Damaged: the read itself fails, naming the resource and keeping the cause. A byte
    // flipped in the middle still decrypts but no longer inflates; the cipher library
    // refuses the others.
    std::string flipped;
    {
        std::unique_ptr<Resource> plain = std::make_unique<vantor::ResourceInMemory>(std::string(5000, 'j'), true);
        // Builds a valid stored form in memory via convertToDeformResource; flipping one bit in
        // the middle keeps the block structure and padding but spoils the compressed data.
        vantor::ResourcePolicyEncrypted(true, new vantor::ResourceEncryptor).convertToDeformResource("data.json", plain);
        flipped = plain->extractData();
        flipped[flipped.size() / 2] ^= 0x20;
    }
    const struct {
        std::string bytes;
        std::string cause;
    } damaged[] = {
        {std::string(32, 'x'), "invalid PKCS #7 block padding found"},
        {std::string(17, 'x'), "ciphertext length is not a multiple of block size"},
        {"", "ciphertext length is not a multiple of block size"},
        {flipped, "does not inflate"},
    };
    for (const auto& c : damaged) {
        SCOPED_TRACE(c.bytes.size());
        writeFile(storedPath, c.bytes);
        try {
            // A damaged resource fails inside getResource itself, unlike a missing one.
            manager.getResource("data.json");
            ADD_FAILURE() << "a damaged resource was read";
        } catch (const vantor::Failure& e) {
            const std::string text = e.what();
            // rfind at position 0 checks that the message starts with this prefix.
            EXPECT_EQ(text.rfind("resource 'data.json' is damaged or was packed with other keys (", 0), 0u) << text;
            EXPECT_NE(text.find(c.cause), std::string::npos) << text;
        }
    }
}

TEST(ResourceManagerExternal, HostDeliveries) {
    VerboseLog verbose;
    vantor::ResourceManagerExternal* self = nullptr;
    std::vector<std::string> requested;
    struct Delivery {
        bool answer;
        std::string bytes;
        bool ok;
    } next{true, "", true};
    // The callback gets the stored name and answers by calling putResource on the same manager
    // during getResource; self is set after construction because the manager must exist first.
    vantor::ResourceManagerExternal manager(
        [&](const char* storedName) {
            requested.push_back(storedName);
            if (next.answer) self->putResource(next.bytes.data(), next.bytes.size(), next.ok);
        },
        nullptr);
    self = &manager;

    next = {true, "delivered", true};
    std::unique_ptr<Resource> good = manager.getResource("nets/a.bin");
    EXPECT_EQ(requested.back(), "nets/a.bin");
    EXPECT_EQ(good->extractData(), "delivered");

    // A delivery flagged not ok gives a resource that is not good even though it carries bytes,
    // and a warning is logged.
    next = {true, "delivered anyway", false};
    std::string log = vantor_test::captureStderr([&] { EXPECT_FALSE(manager.getResource("x")->good()); });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'W', "putResource status bad, could not load resource"));

    // An unanswered request is empty and not good, whatever an earlier delivery said.
    next = {true, "first", true};
    // A good delivery first, so the next check shows that an earlier answer does not carry over to
    // an unanswered request.
    manager.getResource("y");
    next = {false, "", true};
    log = vantor_test::captureStderr([&] {
        std::unique_ptr<Resource> unanswered = manager.getResource("z");
        EXPECT_FALSE(unanswered->good());
    });
    EXPECT_TRUE(vantor_test::hasLogLine(log, 'W', "Resource z is empty!"));

    // Without a policy, names pass through unchanged and there is no root.
    EXPECT_EQ(manager.getResourcePath("a/b"), "a/b");
    EXPECT_EQ(manager.getRootPath(), "");
}

TEST(ResourceManagerExternal, EncryptedDelivery) {
    vantor::ResourceEncryptor encryptor;
    vantor::ResourceManagerExternal* self = nullptr;
    std::string stored;
    std::string requested;
    vantor::ResourceManagerExternal manager(
        [&](const char* storedName) {
            requested = storedName;
            self->putResource(stored.data(), stored.size(), true);
        },
        new vantor::ResourcePolicyEncrypted(false, new vantor::ResourceEncryptor));
    self = &manager;
    // stored must be set before getResource, because the callback delivers whatever it holds at
    // that moment.
    stored = encryptor.encryptResource("masks/eye.bin", "eye mask");
    EXPECT_EQ(manager.getResource("masks/eye.bin")->extractData(), "eye mask");
    // With the encrypted policy the host is asked for the mangled name, and the delivered bytes
    // are decrypted back to the plain content.
    EXPECT_EQ(requested, encryptor.mangleResourceName("masks/eye.bin"));
}

}  // namespace
