// The text of an exception for a log line the user reads.
#pragma once

#include <exception>
#include <string>

namespace vantor {

// what() without trailing line breaks and, for a cv::Exception, without OpenCV's
// "OpenCV(<version>) <source path>:<line>: error: " prefix, which gives the build
// machine's paths. The project's own refusals thrown as cv::Exception (the network
// files' among them) carry their message alone, so for them this is that message.
std::string exceptionText(const std::exception& e);

}  // namespace vantor
