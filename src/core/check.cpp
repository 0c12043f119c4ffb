#include "core/check.h"
#include "core/exception_text.h"

#include <exception>

#include <opencv2/core.hpp>

namespace google {
namespace base {
namespace internal {
// Defined by glog and exported only from its static library. With the switch off,
// a FATAL line is written like any other line instead of aborting the process.
void SetExitOnDFatal(bool value);
}  // namespace internal
}  // namespace base
}  // namespace google

namespace vantor {
namespace detail {

void keepGlogFromAbortingOnFatal() {
    google::base::internal::SetExitOnDFatal(false);
}

FatalMessage::FatalMessage(const char* file, int line) : file_(file), line_(line) {}

FatalMessage::FatalMessage(const char* file, int line, const std::string& prefix)
    : file_(file), line_(line) {
    stream_ << prefix;
}

FatalMessage::~FatalMessage() noexcept(false) {
    // Set on every failure rather than once: a check may fail before the process
    // initialisation has run (static constructors, tests), and it must not abort then either.
    keepGlogFromAbortingOnFatal();
    const std::string text = stream_.str();
    google::LogMessage(file_, line_, google::GLOG_FATAL).stream() << text;
    throw Failure(text);
}

}  // namespace detail

std::string exceptionText(const std::exception& e) {
    std::string text = e.what();
    if (dynamic_cast<const cv::Exception*>(&e) != nullptr && text.rfind("OpenCV(", 0) == 0) {
        static const std::string kLocationEnd = ": error: ";
        const size_t end = text.find(kLocationEnd);
        if (end != std::string::npos) text.erase(0, end + kLocationEnd.size());
    }
    // cv::Exception ends its text with a line break.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::string currentExceptionText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return exceptionText(e);
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace vantor
