// Once-only process initialisation: logging destination, colour and minimum level
// (OpenCV's own logger silenced), failed checks turned into exceptions, and the
// start-up report.
#pragma once

#include <string>

// The entry point for callers. Runs initVantor under a mutex the first time it
// succeeds; later calls (from any thread) return at once and ignore their arguments.
// programPath: argv[0]; copied, so a temporary is fine. logPath: empty sends every line
// to standard error, in colour only when standard error is a terminal; otherwise glog
// writes its INFO log files with this base name. verbose: INFO and WARNING lines are
// shown only when true (the minimum level is ERROR otherwise); lines written with
// USER_LOG (core/user_log.h) are shown either way. OpenCV's own log lines are never
// written (they carry the library's source paths; the program's lines give the cause).
void ensureVantorInitialized(const std::string& programPath, const std::string& logPath, bool verbose);

// Does the set-up itself; call it only through ensureVantorInitialized.
void initVantor(const std::string& programPath, const std::string& logPath, bool verbose);

// glog's failure function, installed by initVantor: throws a default-constructed
// std::exception. The project's own checks (core/check.h) never reach it.
[[noreturn]] void failWithException();

// Directory of the running executable with its trailing "/" (from /proc/self/exe).
// Throws cv::Exception (code -215) when the link cannot be read.
std::string getAbsoluteExecutableDirectory();

// The 40-hex-digit identifier of this build, as logged after "Vantor version: ".
const char* vantorBuildIdentifier();
