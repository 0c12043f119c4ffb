/*
 * Helpers that let the IO tests check written model files with outside programs. One writes the
 * JSON file the Blender script compares an import against, and one runs that script headless. The
 * other two collect, per role ("diffuse", "normal"), which texture image assimp or Blender found,
 * and return it with the program's exit status and printed output. Each of these runs goes through
 * runProgram with an argument list.
 */
#include "client_checks.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "external_reader.h"

namespace io_test {

bool underCi() {
    return vantor_test::isContinuousIntegration();
}

namespace {

// Returns the point as the JSON array [x, y, z].
Json::Value point(const cv::Point3d& p) {
    Json::Value v(Json::arrayValue);
    v.append(p.x);
    v.append(p.y);
    v.append(p.z);
    return v;
}

}  // namespace

void writeBlenderExpectation(const std::string& path, const HeadModel& head,
                             const std::vector<std::vector<size_t>>& faces,
                             const std::vector<std::vector<cv::Point2d>>& uvs, double tolerance, bool animated) {
    Json::Value root;
    root["tolerance"] = tolerance;
    root["animated"] = animated;
    for (const cv::Point3f& p : head.vertices) root["vertices"].append(point(p));
    for (const auto& links : head.weights) {
        Json::Value w(Json::objectValue);
        // Links to the same joint are summed: two links of 0.3 and 0.2 to one joint give 0.5.
        for (const auto& l : links) w[head.jointNames[l.first]] = w.get(head.jointNames[l.first], 0.0).asDouble() + l.second;
        root["weights"].append(w);
    }
    const std::vector<cv::Point3d> positions = head.jointPositions();
    for (size_t j = 0; j < head.jointNames.size(); ++j) {
        root["joints"][head.jointNames[j]] = point(positions[j]);
        // A negative parent index marks a root joint, which is written with an empty parent name.
        root["parents"][head.jointNames[j]] = head.jointParents[j] >= 0 ? head.jointNames[head.jointParents[j]] : "";
    }
    for (const auto& shape : head.blendshapes) {
        Json::Value& offsets = root["shapes"][shape.first];
        // Setting the value to an array first means a shape with no offsets is written as []
        // rather than null.
        offsets = Json::Value(Json::arrayValue);
        for (const cv::Point3f& p : shape.second) offsets.append(point(p));
    }
    for (size_t f = 0; f < faces.size(); ++f) {
        Json::Value face(Json::arrayValue);
        for (size_t k = 0; k < faces[f].size(); ++k) {
            // Each corner holds five numbers: x, y, z, u, v.
            Json::Value corner = point(head.vertices[faces[f][k]]);
            corner.append(uvs[f][k].x);
            corner.append(uvs[f][k].y);
            face.append(corner);
        }
        root["faces"].append(face);
    }
    // The texture size is written as [width, height].
    root["texture_size"].append(head.texture.cols);
    root["texture_size"].append(head.texture.rows);
    Json::StreamWriterBuilder builder;
    // An empty indentation writes the JSON compactly rather than spread over indented lines.
    builder["indentation"] = "";
    // The temporary stream writes the file and closes it at the end of this statement.
    std::ofstream(path) << Json::writeString(builder, root);
}

std::string runBlenderCheck(const std::string& kind, const std::string& model, const std::string& expectation,
                            int& status) {
    // With "--python-exit-code 3", Blender exits with 3 when the script raises an exception. The
    // arguments after "--" are passed to the script.
    return runProgram({"blender", "-b", "--factory-startup", "--python-exit-code", "3", "--python",
                       VANTOR_IO_TEST_SOURCE_DIR "/blender_check.py", "--", kind, model, expectation},
                      status);
}

ClientTextures assimpTextures(const std::string& model, const std::string& folder) {
    ClientTextures result;
    // assimp's extract takes everything after the first dot of its output path as the
    // file type, so the folder's path must hold none.
    if (folder.find('.') != std::string::npos) {
        result.output = "the folder's path holds a '.': " + folder;
        return result;
    }
    const std::string dump = folder + "/assimp-textures.json";
    result.output = runProgram({"assimp", "export", model, dump, "-fassjson"}, result.status);
    // A failed export returns assimp's own status and output.
    if (result.status != 0) return result;
    Json::Value root;
    std::ifstream in(dump);
    std::string errors;
    // A dump that cannot be parsed is reported as status -1, with the parser errors appended to
    // the output.
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &root, &errors)) {
        result.status = -1;
        result.output += "\nunreadable dump: " + errors;
        return result;
    }
    // aiTextureType: 1 diffuse, 6 normals. The raw property names the embedded image
    // ("*<index>") that the texture of that role reads.
    const std::map<int, std::pair<std::string, std::string>> roles = {{1, {"diffuse", "$raw.DiffuseColor|file"}},
                                                                      {6, {"normal", "$raw.NormalMap|file"}}};
    std::map<std::string, std::string> embedded;  // role -> "*<index>"
    for (const Json::Value& material : root["materials"]) {
        for (const Json::Value& property : material["properties"]) {
            const std::string key = property["key"].asString();
            for (const auto& [semantic, role] : roles) {
                // For each role, the first "$tex.file" with the matching semantic names the image;
                // later ones are ignored.
                if (key == "$tex.file" && property["semantic"].asInt() == semantic && !result.byRole.count(role.first)) {
                    result.byRole[role.first].name = property["value"].asString();
                }
                // The first raw reference for each role is kept, whether or not that role has a
                // name yet.
                if (key == role.second && !embedded.count(role.first)) embedded[role.first] = property["value"].asString();
            }
        }
        // Stops after the first material that gave any role a name, so later materials are not
        // read.
        if (!result.byRole.empty()) break;
    }
    int status = -1;
    const std::string prefix = "assimp-image";
    // The extract output is appended to the export output; a failure returns extract's status.
    result.output += runProgram({"assimp", "extract", model, folder + "/" + prefix}, status);
    if (status != 0) {
        result.status = status;
        return result;
    }
    // Each embedded image is written as <prefix>_img<index>.<its format>.
    for (const auto& [role, reference] : embedded) {
        // A reference that is not "*" followed by something, or a role that has no name, is
        // skipped.
        if (reference.size() < 2 || reference[0] != '*' || !result.byRole.count(role)) continue;
        // The stem ends with ".", so the stem for image 1, "assimp-image_img1.", does not match
        // "assimp-image_img10.png".
        const std::string stem = prefix + "_img" + reference.substr(1) + ".";
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            // rfind(stem, 0) == 0 is a prefix test; if more than one file matches, the last one
            // listed wins.
            if (entry.path().filename().string().rfind(stem, 0) == 0) result.byRole[role].file = entry.path().string();
        }
    }
    return result;
}

ClientTextures blenderTextures(const std::string& kind, const std::string& model, const std::string& folder) {
    ClientTextures result;
    result.output = runProgram({"blender", "-b", "--factory-startup", "--python-exit-code", "3", "--python",
                                VANTOR_IO_TEST_SOURCE_DIR "/blender_check.py", "--", "textures", kind, model, folder},
                               result.status);
    // The script reports its findings as one line starting with "TEXTURES " followed by JSON; the
    // last such line that starts a line is used.
    const std::string marker = "TEXTURES ";
    const size_t at = result.output.rfind("\n" + marker);
    if (at == std::string::npos) {
        // A run without that line counts as a failure even when it exited with 0; a nonzero status
        // is kept as it is.
        if (result.status == 0) result.status = -1;
        return result;
    }
    const size_t from = at + 1 + marker.size();
    // If the line is the last in the output, find returns npos and substr takes the rest of the
    // output.
    const std::string line = result.output.substr(from, result.output.find('\n', from) - from);
    Json::Value found;
    std::istringstream text(line);
    std::string errors;
    if (!Json::parseFromStream(Json::CharReaderBuilder(), text, &found, &errors)) {
        result.status = -1;
        return result;
    }
    for (const std::string& role : found.getMemberNames()) {
        // Each member of the JSON object gives one role's name and file.
        result.byRole[role] = {found[role]["name"].asString(), found[role]["file"].asString()};
    }
    return result;
}

}  // namespace io_test
