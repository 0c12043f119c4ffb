#include "core/config.h"

#include <unistd.h>

#include <exception>
#include <mutex>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/core/utils/logger.hpp>

#include "core/build_info.h"
#include "core/check.h"

// Exported by OpenCV 4.6 but not declared in its public headers.
namespace cv {
CV_EXPORTS const char* currentParallelFramework();
}

namespace {

// glog's failure-function type carries the GNU noreturn attribute, which clang keeps
// in function types (the standard [[noreturn]] is not part of the type).
__attribute__((noreturn)) void glogFailureFunction() { failWithException(); }

}  // namespace

void ensureVantorInitialized(const std::string& programPath, const std::string& logPath, bool verbose) {
    static std::mutex initMutex;
    static bool isVantorInitialized = false;
    std::lock_guard<std::mutex> lock(initMutex);
    if (isVantorInitialized) {
        return;
    }
    initVantor(programPath, logPath, verbose);
    isVantorInitialized = true;
}

void initVantor(const std::string& programPath, const std::string& logPath, bool verbose) {
    if (!logPath.empty()) {
        FLAGS_logtostderr = false;
        google::SetLogDestination(google::GLOG_INFO, logPath.c_str());
    } else {
        FLAGS_logtostderr = true;
        // Colour codes only for a terminal: a file or a pipe gets plain lines.
        FLAGS_colorlogtostderr = isatty(STDERR_FILENO) != 0;
    }
    FLAGS_minloglevel = verbose ? google::GLOG_INFO : google::GLOG_ERROR;
    // OpenCV's own log lines carry the library's source paths and lines, and come before
    // the program's line about the same failure, which gives its cause (exceptionText):
    // the library's logger writes nothing, with or without -log.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);

    // glog keeps the pointer it is given for the life of the process (log file and
    // symlink names are made from it later), so it gets a copy that is never freed.
    static const std::string* const keptProgramPath = new std::string(programPath);
    google::InitGoogleLogging(keptProgramPath->c_str());
    // After InitGoogleLogging, which installs glog's own abort-on-failure function.
    google::InstallFailureFunction(&glogFailureFunction);
    vantor::detail::keepGlogFromAbortingOnFatal();

    LOG(INFO) << "Vantor version: " << vantorBuildIdentifier();
    LOG(INFO) << "Number of threads: " << cv::getNumThreads();
    LOG(INFO) << "Number of CPUs: " << cv::getNumberOfCPUs();
    const char* framework = cv::currentParallelFramework();
    LOG(INFO) << "Current parallel framework: " << (framework ? framework : "");
}

void failWithException() {
    throw std::exception();
}

std::string getAbsoluteExecutableDirectory() {
    char buffer[4096];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (length < 0) {
        cv::error(cv::Error::StsAssert, "false", "getAbsoluteExecutableDirectory", __FILE__, __LINE__);
    }
    buffer[length] = '\0';
    std::string path(buffer);
    return path.substr(0, path.rfind('/') + 1);
}

const char* vantorBuildIdentifier() {
    return VANTOR_BUILD_IDENTIFIER;
}
