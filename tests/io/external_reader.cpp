#include "external_reader.h"

#include "test_support.h"

#include <cstdlib>
#include <sstream>

namespace io_test {

bool hasProgram(const std::string& program) { return vantor_test::hasProgram(program); }

std::string runProgram(const std::vector<std::string>& args, int& status) {
    return vantor_test::runProgram(args, status);
}

namespace {

long numberAfter(const std::string& output, const std::string& label) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, label.size(), label) == 0) {
            return std::strtol(line.c_str() + label.size(), nullptr, 10);
        }
    }
    return -1;
}

}  // namespace

ImportCounts assimpInfo(const std::string& file, bool raw) {
    ImportCounts counts;
    std::vector<std::string> args{"assimp", "info", file};
    if (raw) args.push_back("-r");
    counts.output = runProgram(args, counts.status);
    counts.vertices = numberAfter(counts.output, "Vertices:");
    counts.faces = numberAfter(counts.output, "Faces:");
    return counts;
}

}  // namespace io_test
