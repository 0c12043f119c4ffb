/*
 * Reads and writes SMD meshes with their skeleton. loadModelFromSMD walks the sections in a fixed
 * order (header line, nodes, skeleton, triangles), splitting lines with tokens and turning ids
 * into bone indices with shiftedId and boneIndex. The offset that an implicit-root node sets in
 * the nodes section also shifts the bone ids of every later triangle. Triangle corners at equal
 * positions are merged through a position-keyed map, so normals and bone links stay one per stored
 * vertex. saveModelToSMD builds the whole file in a string stream, using restTransform for a
 * one-frame skeleton when no skeleton text is given.
 */
#include "io/smd.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "core/check.h"
#include "io/model_file_utils.h"

// Strict weak order on positions (x, then y, then z; exact comparison) used to
// share the vertices of an SMD file.
struct Point3fComparator {
    // Exact comparison: 0.1f and the next float above it are different keys, while 0.0f and -0.0f
    // compare equal and so share one vertex.
    bool operator()(const cv::Point3f& a, const cv::Point3f& b) const {
        if (a.x != b.x) return a.x < b.x;
        if (a.y != b.y) return a.y < b.y;
        return a.z < b.z;
    }
};

namespace tesmo {

namespace {

// Space-separated tokens of one line (a run of spaces is one separator). With
// `quotedSecond`, a second token that opens a double quote runs to the closing
// quote, spaces included.
std::vector<std::string> tokens(const std::string& line, bool quotedSecond) {
    std::vector<std::string> result;
    size_t p = 0;
    while (true) {
        p = line.find_first_not_of(' ', p);
        if (p == std::string::npos) break;
        size_t end = line.find(' ', p);
        // result.size() == 1 means the token being read is the second one.
        if (quotedSecond && result.size() == 1 && line[p] == '"') {
            const size_t close = line.find('"', p + 1);
            // The token ends at the first space after the closing quote; with no closing quote it
            // ends at the next space like any other token.
            if (close != std::string::npos) end = line.find(' ', close);
        }
        // The last token runs to the end of the line.
        if (end == std::string::npos) end = line.size();
        result.push_back(line.substr(p, end - p));
        p = end;
    }
    return result;
}

// A node, parent or bone id shifted by `offset` (-1 after an implicit-root line that
// the reader drops); an id outside the 32-bit range is refused.
int64_t shiftedId(const std::string& token, int offset) {
    // strtoll gives 0 for a token with no leading number and saturates on overflow, which the
    // range check then refuses.
    const long long value = std::strtoll(token.c_str(), nullptr, 10);
    CHECK(value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max())
        << "SMD id " << token << " is outside the 32-bit range";
    // The sum is kept in 64 bits so that an offset of -1 on the lowest 32-bit id cannot overflow.
    return static_cast<int64_t>(value) + offset;
}

// The id as a bone index: negative ids count as bone 0.
int boneIndex(const std::string& token, int offset) {
    // Example: token 0 with offset -1 gives -1, clamped to bone 0.
    return static_cast<int>(std::max<int64_t>(0, shiftedId(token, offset)));
}

// Reads the next non-comment line without its line ending (LF or CRLF).
bool nextLine(std::ifstream& in, std::string& line) {
    if (!readNextNonCommentedLine(in, line, "//")) return false;
    // Dropping the CR lets section tests such as line == "end" match in CRLF files.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

}  // namespace

// Outputs are only appended to, so face indices are absolute indices into *vertices, counting any
// points it held before the call.
void loadModelFromSMD(const std::string& path, std::vector<cv::Point3f>* vertices, std::vector<cv::Point3f>* normals,
                      std::vector<std::vector<size_t>>* faces, std::vector<std::vector<cv::Point2d>>* uv,
                      vantor::MaterialData* materials, vantor::BonesData* bonesData, std::string* skeleton) {
    static const char* const kName = "loadModelFromSMD";
    std::ifstream in(path);
    if (!in.is_open()) {
        LOG(ERROR) << "Can't load mesh from " << path;
        return;
    }
    std::string line;
    // The first line is the header; it is only logged, not checked.
    if (!nextLine(in, line)) {
        LOG(ERROR) << kName << " incorrect format, header section not found, aborting...";
        return;
    }
    LOG(INFO) << kName << " reading file " << path << " " << line;
    if (!nextLine(in, line) || line != "nodes") {
        LOG(ERROR) << kName << " incorrect format, 'nodes' section not found, aborting...";
        return;
    }

    // Shared by the nodes and triangles sections: set to -1 once an implicit-root line is seen, it
    // shifts only ids read after that line.
    int offset = 0;
    while (nextLine(in, line) && line != "end") {
        // Node lines are still consumed when bonesData is null, so reading resumes at the skeleton
        // section.
        if (bonesData == nullptr) continue;
        // A line containing this text anywhere is dropped.
        if (line.find("blender_implicit") != std::string::npos) {
            LOG(WARNING) << kName << " bone: " << line << " detected! Remove it!";
            offset = -1;
            continue;
        }
        // Quoted-second mode keeps a double-quoted name with spaces as one token.
        const std::vector<std::string> t = tokens(line, true);
        if (t.empty()) {
            LOG(ERROR) << kName << " incorrect format, could not read bone id, aborting...";
            return;
        }
        const int id = boneIndex(t[0], offset);
        if (t.size() < 2) {
            LOG(ERROR) << kName << " incorrect format, could not read bone name, aborting...";
            return;
        }
        // operator[] creates a default bone for a new id; a repeated id overwrites the name and
        // parent of the same entry. Children are not filled in here.
        vantor::Bone& bone = bonesData->bones[id];
        // The name is stored before the parent is checked, so a line without a parent leaves
        // behind a named bone with parent -1.
        bone.name = t[1];
        if (t.size() < 3) {
            LOG(ERROR) << kName << " incorrect format, could not read parent bone, aborting...";
            return;
        }
        const int64_t parent = shiftedId(t[2], offset);
        // Example with offset -1: parent token 0 gives -1, making the bone a root; token -1 gives
        // -2, also a root.
        bone.parent = parent < 0 ? -1 : static_cast<int>(parent);
    }

    if (!nextLine(in, line) || line != "skeleton") {
        LOG(ERROR) << kName << " incorrect format, 'skeleton' section not found, aborting...";
        return;
    }
    // Kept verbatim with CRLF endings, opening with the skeleton line and including the closing
    // end line when present, so saveModelToSMD can write it back unchanged.
    std::string skeletonText = "skeleton\r\n";
    while (nextLine(in, line)) {
        skeletonText += line + "\r\n";
        if (line == "end") break;
    }
    // Set before the triangles section is checked, so it survives a later abort.
    if (skeleton != nullptr) *skeleton = skeletonText;

    if (!nextLine(in, line) || line != "triangles") {
        LOG(ERROR) << kName << " incorrect format, 'triangles' section not found, aborting...";
        return;
    }
    // Maps a position to its index in *vertices. It starts empty on each call, so points already
    // in *vertices are never merged with new ones.
    std::map<cv::Point3f, size_t, Point3fComparator> shared;
    while (nextLine(in, line) && line != "end") {
        // Each triangle starts with its material line; the section ends at a line reading end.
        const std::string material = line;
        // Indices stay 0 when vertices is null.
        std::vector<size_t> face(3, 0);
        std::vector<cv::Point2d> corners(3);
        for (size_t corner = 0; corner < 3; ++corner) {
            if (!nextLine(in, line)) {
                LOG(ERROR) << kName << " could not read vertex, aborting...";
                return;
            }
            const std::vector<std::string> t = tokens(line, false);
            size_t next = 0;
            // Hands out the tokens in order. On a missing token it logs the message and the caller
            // returns, keeping everything appended so far, including vertices of this unfinished
            // triangle.
            const auto take = [&](const char* message, std::string& out) {
                if (next >= t.size()) {
                    LOG(ERROR) << kName << message;
                    return false;
                }
                out = t[next++];
                return true;
            };
            std::string token;
            // The parent bone id is read and discarded.
            if (!take(" incorrect format, could not read parent bone id, aborting...", token)) return;
            float xyz[3];
            for (float& c : xyz) {
                if (!take(" could not read coordinate, aborting...", token)) return;
                // strtof yields 0 for a non-numeric token.
                c = std::strtof(token.c_str(), nullptr);
            }
            const cv::Point3f position(xyz[0], xyz[1], xyz[2]);
            bool isNew = false;
            if (vertices != nullptr) {
                const auto found = shared.find(position);
                if (found != shared.end()) {
                    face[corner] = found->second;
                } else {
                    face[corner] = vertices->size();
                    shared.emplace(position, vertices->size());
                    vertices->push_back(position);
                    isNew = true;
                }
            }
            float normal[3];
            for (float& c : normal) {
                if (!take(" could not read normal, aborting...", token)) return;
                c = std::strtof(token.c_str(), nullptr);
            }
            // Only a new vertex stores its normal, which keeps normals parallel to vertices; a
            // later corner at the same position with another normal is dropped.
            if (isNew && normals != nullptr) normals->emplace_back(normal[0], normal[1], normal[2]);
            double uvValues[2];
            for (double& c : uvValues) {
                if (!take(" could not read uv, aborting...", token)) return;
                c = std::strtod(token.c_str(), nullptr);
            }
            // The file's v grows upward, as in the other formats; in memory it grows downward.
            corners[corner] = cv::Point2d(uvValues[0], 1.0 - uvValues[1]);
            if (!take(" could not read num bone links, aborting...", token)) return;
            // A zero or negative count reads no pairs.
            const long linkCount = std::strtol(token.c_str(), nullptr, 10);
            // Links rely on vertex sharing to know which corner is new, so they are kept only when
            // vertices are given. Example: a position first met in triangle 1 and again in
            // triangle 5 keeps the links from triangle 1.
            const bool keepLinks = bonesData != nullptr && vertices != nullptr && isNew;
            if (keepLinks) bonesData->links.emplace_back();
            for (long l = 0; l < linkCount; ++l) {
                if (!take(" could not read link bone idx, aborting...", token)) return;
                // Bone ids get the same shift as node ids, so links keep naming the bones stored
                // above.
                const int boneId = boneIndex(token, offset);
                if (!take(" could not read bone weight, aborting...", token)) return;
                // Weights are stored as read, not normalised.
                if (keepLinks) bonesData->links.back().push_back({boneId, std::strtof(token.c_str(), nullptr)});
            }
        }
        // A face is appended only once all three corners have been read.
        if (vertices != nullptr && faces != nullptr) {
            faces->push_back(face);
            if (materials != nullptr) {
                std::vector<std::string>& names = materials->materialNames;
                // Linear search: the id is the position of the first equal name, or a new entry at
                // the end; example: materials a, b, a give ids 0, 1, 0.
                const size_t id = std::find(names.begin(), names.end(), material) - names.begin();
                if (id == names.size()) names.push_back(material);
                materials->faceMaterialIds.push_back(static_cast<short>(id));
            }
        }
        // Texture coordinates are appended per face even without vertices.
        if (uv != nullptr) uv->push_back(corners);
    }
}

namespace {

// "x y z rx ry rz": a bone's translation and its rotation as XYZ Euler angles (radians).
std::string restTransform(const vantor::Bone& bone) {
    // A translation or rotation without exactly 3 or 4 elements falls back to zero or the identity
    // quaternion.
    double t[3] = {0, 0, 0};
    for (int i = 0; i < 3 && bone.translation.total() == 3; ++i) t[i] = bone.translation.at<float>(i);
    double q[4] = {0, 0, 0, 1};
    for (int i = 0; i < 4 && bone.rotation.total() == 4; ++i) q[i] = bone.rotation.at<float>(i);
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    // R = Rz * Ry * Rx, the order in which the format applies its angles.
    const double rx = std::atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y));
    // The formulas assume a unit quaternion. Example: q = (0, 0, 0.7071, 0.7071), 90 degrees about
    // z, gives rx = atan2(0, 1) = 0, ry = asin(0) = 0 and rz = atan2(1, 0) = 1.5708. The clamp
    // keeps rounding near a 90 degree pitch from pushing the asin argument past 1, where asin
    // would return NaN.
    const double ry = std::asin(std::max(-1.0, std::min(1.0, 2 * (w * y - z * x))));
    const double rz = std::atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z));
    std::ostringstream out;
    // Six significant digits, matching the triangles section.
    out.precision(6);
    out << t[0] << " " << t[1] << " " << t[2] << " " << rx << " " << ry << " " << rz;
    return out.str();
}

}  // namespace

// The file is built in memory and written at the end by saveStreamToFile, which receives the
// encrypt flag.
void saveModelToSMD(const std::string& path, const std::vector<cv::Point3f>* vertices,
                    const std::vector<cv::Point3f>* normals, const std::vector<std::vector<size_t>>* faces,
                    const std::vector<std::vector<cv::Point2d>>* uv, const vantor::MaterialData* materials,
                    const vantor::BonesData* bonesData, const std::string* skeleton, bool encrypt) {
    // Triangles are written only when both faces and vertices are given.
    const bool geometry = faces != nullptr && vertices != nullptr;
    CHECK(!geometry || bonesData != nullptr)
        << "SMD triangles carry bone links: saving geometry needs bone data";
    std::stringstream s;
    s.precision(6);
    s << "version 1\r\n";
    // Without bone data no nodes section is written, while loadModelFromSMD expects one right
    // after the header line.
    if (bonesData != nullptr) {
        s << "nodes\r\n";
        for (const auto& entry : bonesData->bones) {
            // Bones come out in ascending id order (std::map). Names are written as stored, so a
            // quoted name read by loadModelFromSMD keeps its quotes.
            s << "  " << entry.first << " " << entry.second.name << " " << entry.second.parent << "\r\n";
        }
        s << "end\r\n";
    }
    if (skeleton != nullptr) {
        // The text must carry its own skeleton and end lines, as the text that loadModelFromSMD
        // collects does.
        s << *skeleton;
    } else {
        // Readers want a rest frame: every bone at its own translation and rotation.
        s << "skeleton\r\n";
        // With no bones the section is empty, without a time line.
        if (bonesData != nullptr && !bonesData->bones.empty()) {
            s << "time 0\r\n";
            for (const auto& entry : bonesData->bones) s << "  " << entry.first << " " << restTransform(entry.second) << "\r\n";
        }
        s << "end\r\n";
    }
    if (geometry) {
        // Normals are indexed by vertex; texture coordinates and materials are indexed by face.
        CHECK(normals == nullptr || normals->size() >= vertices->size()) << "SMD needs one normal per vertex";
        CHECK(uv == nullptr || uv->size() >= faces->size()) << "SMD needs texture coordinates for every face";
        CHECK(materials == nullptr || materials->faceMaterialIds.size() >= faces->size())
            << "SMD needs a material for every face";
        s << "triangles\r\n";
        for (size_t f = 0; f < faces->size(); ++f) {
            const std::vector<size_t>& face = (*faces)[f];
            // Only the first three corners of a longer face are written.
            CHECK_GE(face.size(), 3u) << "SMD face " << f << " has fewer than three corners";
            if (materials != nullptr) {
                const short id = materials->faceMaterialIds[f];
                CHECK(id >= 0 && static_cast<size_t>(id) < materials->materialNames.size())
                    << "SMD face " << f << " names a missing material";
                s << materials->materialNames[id] << "\r\n";
            } else {
                s << "stub\r\n";
            }
            CHECK(uv == nullptr || (*uv)[f].size() >= 3) << "SMD face " << f << " needs three texture coordinates";
            for (size_t corner = 0; corner < 3; ++corner) {
                const size_t k = face[corner];
                // Links are indexed by vertex, so they must be parallel to vertices, as
                // loadModelFromSMD builds them when given vertices.
                CHECK(k < vertices->size() && k < bonesData->links.size())
                    << "SMD face " << f << " names vertex " << k << " without position or links";
                const std::vector<vantor::BoneLink>& links = bonesData->links[k];
                const cv::Point3f& p = (*vertices)[k];
                const cv::Point3f n = normals != nullptr ? (*normals)[k] : cv::Point3f();
                // v is flipped back to grow upward: an in-memory 0.25 is written as 0.75, which
                // the reader turns back into 0.25.
                const cv::Point2d t = uv != nullptr ? cv::Point2d((*uv)[f][corner].x, 1.0 - (*uv)[f][corner].y)
                                                    : cv::Point2d();
                // The parent bone field is the first link's bone, or 0 for a vertex without links.
                s << "  " << (links.empty() ? 0 : links[0].boneIndex) << " " << p.x << " " << p.y << " " << p.z << " "
                  << n.x << " " << n.y << " " << n.z << " " << t.x << " " << t.y << " " << links.size() << " ";
                for (size_t l = 0; l < links.size(); ++l) {
                    if (l > 0) s << " ";
                    s << links[l].boneIndex << " " << links[l].weight;
                }
                s << "\r\n";
            }
        }
        s << "end\r\n";
    }
    saveStreamToFile(s, path, encrypt);
}

}  // namespace tesmo
