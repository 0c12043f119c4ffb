// Log lines meant for the user of the program.
//
// Without -log the minimum level is ERROR, so a plain LOG(WARNING) is seen by
// developers only. USER_LOG(WARNING) << ... is for what a user can act on: an option
// value or a file that was ignored (say what is used instead), a photo that will give a
// poor result. The line goes through glog like any other when the minimum level lets it
// through (with -log), and straight to standard error in glog's line format otherwise
// and before glog is set up: either way it is written once. ERROR lines are always
// shown, so USER_LOG(ERROR) is LOG(ERROR) under a name that says the line is meant to
// be read.
//
// note: with a log path (log files instead of standard error) a WARNING below the
// minimum level still goes to standard error; the program itself gives no log path.
#pragma once

#include <glog/logging.h>

#include <sstream>

namespace vantor {
namespace detail {

// Collects one user line; its destructor writes it.
class UserLogMessage {
public:
    UserLogMessage(const char* file, int line, google::LogSeverity severity)
        : file_(file), line_(line), severity_(severity) {}
    UserLogMessage(const UserLogMessage&) = delete;
    UserLogMessage& operator=(const UserLogMessage&) = delete;
    ~UserLogMessage();

    std::ostream& stream() { return stream_; }

private:
    const char* file_;
    int line_;
    google::LogSeverity severity_;
    std::ostringstream stream_;
};

}  // namespace detail
}  // namespace vantor

// USER_LOG(WARNING) << "..."; USER_LOG(ERROR) << "...". FATAL is not accepted: use a check.
#define USER_LOG(severity) ::vantor::detail::UserLogMessage(__FILE__, __LINE__, ::google::GLOG_##severity).stream()
