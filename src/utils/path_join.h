// Joining path parts with "/".
#pragma once

#include <sstream>
#include <string>

// Writes `first`, then "/" and each further part in turn. Nothing is normalised:
// an empty part gives an empty component and a part that already ends or begins
// with "/" keeps it ("out/" and "m.ply" give "out//m.ply").
template <typename First>
void pathJoinHelper(std::ostringstream& out, const First& first) {
    out << first;
}

template <typename First, typename... Rest>
void pathJoinHelper(std::ostringstream& out, const First& first, Rest... rest) {
    out << first << "/";
    pathJoinHelper(out, rest...);
}

// The parts (each a std::string or a C string) joined with one "/" between
// neighbours: pathJoin("out", "model.ply") is "out/model.ply".
template <typename... Parts>
std::string pathJoin(Parts... parts) {
    std::ostringstream out;
    pathJoinHelper(out, parts...);
    return out.str();
}
