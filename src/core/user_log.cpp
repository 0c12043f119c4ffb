#include "core/user_log.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace vantor {
namespace detail {

namespace {

// glog names the source file without its folders.
const char* baseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

UserLogMessage::~UserLogMessage() {
    const std::string text = stream_.str();
    // note: before glog is set up (the program's restart runs first) the line goes
    // straight to standard error too, without glog's notice of early logging.
    if (severity_ >= FLAGS_minloglevel && google::IsGoogleLoggingInitialized()) {
        google::LogMessage(file_, line_, severity_).stream() << text;
        return;
    }
    const auto now = std::chrono::system_clock::now();
    const double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    const google::LogMessageTime time(std::chrono::system_clock::to_time_t(now), seconds);
    std::string line = google::LogSink::ToString(severity_, baseName(file_), line_, time, text.data(), text.size());
    line += '\n';
    // The colours glog gives its own lines, under the same switch (set only for a terminal).
    if (FLAGS_colorlogtostderr) {
        line = std::string(severity_ >= google::GLOG_ERROR ? "\033[0;31m" : "\033[0;33m") + line + "\033[m";
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace detail
}  // namespace vantor
